// homeremove's side of plan B's operations: each file and link that install
// put in place is removed in the plan's order while it is still what the plan
// put there; then the directories of the plan's own, deepest first, when empty.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "install/planb.h"
#include "plancheck/check.h"
#include "remove/remove.h"
#include "support/place.h"

char homedir[] = HOMEDIR;
static_assert(HOMEDIR[0] == '/', "HOMEDIR must be an absolute path");

const char *removal::fatal = "homeremove: fatal: ";

namespace {

// The home, found as install finds it: a link on the way followed only where
// no other user could have put or moved it.
check::dir home()
{
    static const check::dir opened = [] {
        const std::int32_t fd = place_openfirmpath(AT_FDCWD, homedir, true);
        return check::dir {fd, fd == -1 ? errno : 0};
    }();
    return opened;
}

// The slots of planb::installed in use: the i-th file of the plan, whose size
// and digest are the i-th recorded, for its further names.
std::size_t installedcount;

bool samename(const char *a, const char *b) { return a == b || std::strcmp(a, b) == 0; }

const plansums::sum *sumof(const char *subdir, const char *file)
{
    for (std::size_t i = installedcount; i-- > 0;)
        if (samename(planb::installed[i].subdir, subdir) &&
            samename(planb::installed[i].file, file))
            return i < plansums::sumcount ? &plansums::sums[i] : nullptr;
    return nullptr;
}

void removecopy(const char *home, const char *subdir, const char *file, std::int32_t uid)
{
    const char *pieces[] = {home, subdir, file};
    if (installedcount < planb::installedslots)
        planb::installed[installedcount++] = {subdir, file, 0, 0};
    removal::removefile(check::enter(::home(), subdir), file, {pieces, 3}, uid, check::nextsum());
}

// The owner that the plan gives the directory subdir (null: the home).
std::int32_t dirowner(const char *subdir)
{
    for (std::size_t i = 0; i < planb::stepcount; ++i) {
        const planb::step &s = planb::steps[i];
        if ((s.operation == planb::op::makehome && subdir == nullptr) ||
            (s.operation == planb::op::makesubdir && subdir != nullptr &&
             std::strcmp(s.subdir, subdir) == 0))
            return s.uid;
    }
    return -1;
}

// The home of the plan's own goes last, from its parent; "/" never goes.
void removehome()
{
    const char *last = homedir;  // a walk that fails may leave it so
    const std::int32_t fd = place_openfirmparent(AT_FDCWD, homedir, &last);
    const check::dir parent = {fd, fd == -1 ? errno : 0};
    if (*last != '\0') {
        const char *pieces[] = {homedir};
        removal::removedir(parent, last, {pieces, 1}, dirowner(nullptr));
    }
    check::closedir(parent);
}

// The directories of the plan's own are its last steps, in the byte order of
// their paths: backwards, each comes before its parent.
void removeowndirs()
{
    for (std::size_t i = planb::stepcount; i-- > 0;) {
        const planb::step &s = planb::steps[i];
        if (s.operation != planb::op::owndir)
            continue;
        if (s.subdir == nullptr) {
            removehome();
            continue;
        }
        const char *pieces[] = {homedir, s.subdir};
        const char *last = nullptr;
        const check::dir parent = check::openparent(home(), s.subdir, &last);
        removal::removedir(parent, last, {pieces, 2}, dirowner(s.subdir));
        check::closedir(parent);
    }
}

}  // namespace

// Directories go after the walk, when what they held is gone.
void makehome(const char * /*home*/, std::int32_t /*uid*/, std::int32_t /*gid*/,
              std::int32_t /*mode*/)
{
}

void makesubdir(const char * /*home*/, const char * /*subdir*/, std::int32_t /*uid*/,
                std::int32_t /*gid*/, std::int32_t /*mode*/)
{
}

void copyinto(const char *home, const char *subdir, const char *file, std::int32_t uid,
              std::int32_t /*gid*/, std::int32_t /*mode*/)
{
    removecopy(home, subdir, file, uid);
}

// The source's name does not matter here: its bytes are in the recorded digest.
void copyinto(const char *home, const char *subdir, const char *file, const char * /*source*/,
              std::int32_t uid, std::int32_t /*gid*/, std::int32_t /*mode*/)
{
    removecopy(home, subdir, file, uid);
}

void zerofill(const char *home, const char *subdir, const char *file, std::int32_t /*len*/,
              std::int32_t uid, std::int32_t /*gid*/, std::int32_t /*mode*/)
{
    removecopy(home, subdir, file, uid);
}

void linkinto(const char *home, const char *subdir, const char *name, const char *target)
{
    const char *pieces[] = {home, subdir, name};
    removal::removelink(check::enter(::home(), subdir), name, {pieces, 3}, target);
}

// A further name holds the first name's bytes: it is compared with that
// name's recorded size and digest, whether the first name is still there or not.
void hardlinkinto(const char *home, const char *subdir, const char *name, const char *subdir2,
                  const char *name2, std::int32_t uid, std::int32_t /*gid*/, std::int32_t /*mode*/)
{
    const char *pieces[] = {home, subdir, name};
    removal::removefile(check::enter(::home(), subdir), name, {pieces, 3}, uid,
                        sumof(subdir2, name2));
}

void owndir(const char * /*home*/, const char * /*subdir*/, const char *const * /*names*/,
            std::size_t /*count*/)
{
}

// Arguments are ignored: the removal is of plan B and nothing else.
int main()
{
    runplan();
    removeowndirs();
    return removal::finish("homeremove");
}
