// planremove's side of the directory-handle operations: each file and link
// that installer put in place is removed in the plan's order while it is still
// what the plan put there; then the directories of the plan's own, deepest
// first, when empty. A handle is a slot of the table of plancheck/handles.h.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "plana/plana.h"
#include "plancheck/check.h"
#include "plancheck/handles.h"
#include "remove/remove.h"
#include "support/place.h"

const char *removal::fatal = "planremove: fatal: ";

namespace {

using handles::pieces;
using handles::slot;
using handles::slots;
using handles::store;
using handles::table;

// The directories of the plan's own, in the order of its owndir steps (the
// byte order of their paths), removed backwards once the walk is done.
struct own {
    plana::dirhandle handle;
    const char *subdir;
};
constexpr std::size_t ownslots = 4096;
own owns[ownslots];
std::size_t ownsused;

// The slots of plana::installed in use: the i-th copy of the plan, whose size
// and digest are the i-th recorded, for its further names.
std::size_t installedcount;

bool samename(const char *a, const char *b)
{
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

const plansums::sum *sumof(plana::dirhandle handle, const char *subdir, const char *name)
{
    for (std::size_t i = installedcount; i-- > 0;) {
        const plana::installedfile &f = plana::installed[i];
        if (f.handle == handle && samename(f.subdir, subdir) && samename(f.name, name))
            return i < plansums::sumcount ? &plansums::sums[i] : nullptr;
    }
    return nullptr;
}

void removecopy(plana::dirhandle handle, const char *subdir, const char *name, std::int32_t uid)
{
    const char *p[slots + 2];
    if (installedcount < plana::installedslots)
        plana::installed[installedcount++] = {handle, subdir, name, 0, 0};
    removal::removefile(
        check::enter(table[handle].at, subdir), name,
        // cppcheck-suppress legacyUninitvar ; the braces take p's address, pieces fills it
        {p, pieces(handle, subdir, name, p)}, uid, check::nextsum());
}

// The directory of handle itself, from the directory that holds it: its
// parent handle's, or the walk from "/" for an opendir ("/" never goes).
void removehandledir(plana::dirhandle handle, const check::path &p)
{
    const slot &s = table[handle];
    const char *last = s.name;  // a walk that fails may leave it so
    check::dir parent {};
    if (s.parent == -1) {
        const std::int32_t fd = place_openfirmparent(AT_FDCWD, s.name, &last);
        parent = {fd, fd == -1 ? errno : 0};
    } else {
        parent = check::openparent(table[s.parent].at, s.name, &last);
    }
    if (*last != '\0')
        removal::removedir(parent, last, p, -1);
    check::closedir(parent);
}

void removeowndirs()
{
    for (std::size_t i = ownsused; i-- > 0;) {
        const own &o = owns[i];
        const char *p[slots + 1];
        // cppcheck-suppress legacyUninitvar ; the braces take p's address, pieces fills it
        const check::path path = {p, pieces(o.handle, o.subdir, nullptr, p)};
        if (o.subdir == nullptr) {
            removehandledir(o.handle, path);
            continue;
        }
        const char *last = nullptr;
        const check::dir parent = check::openparent(table[o.handle].at, o.subdir, &last);
        removal::removedir(parent, last, path, -1);
        check::closedir(parent);
    }
}

}  // namespace

namespace plana {

// A link on the way followed only where no other user could have put or moved
// it, as installer follows one.
dirhandle opendir(const char *path)
{
    const std::int32_t fd = place_openfirmpath(AT_FDCWD, path, true);
    return store({fd, fd == -1 ? errno : 0}, -1, path);
}

dirhandle opensubdir(dirhandle handle, const char *name)
{
    return store(check::opendir(table[handle].at, name), handle, name);
}

// Directories go after the walk, when what they held is gone.
void makedir(dirhandle /*handle*/, const char * /*name*/, std::int32_t /*uid*/,
             std::int32_t /*gid*/, std::uint32_t /*mode*/)
{
}

void copyfile(dirhandle handle, const char *subdir, const char *name, std::int32_t uid,
              std::int32_t /*gid*/, std::uint32_t /*mode*/)
{
    removecopy(handle, subdir, name, uid);
}

// The source's name does not matter here: its bytes are in the recorded digest.
void copyfile(dirhandle handle, const char *subdir, const char *name, const char * /*source*/,
              std::int32_t uid, std::int32_t /*gid*/, std::uint32_t /*mode*/)
{
    removecopy(handle, subdir, name, uid);
}

void makelink(dirhandle handle, const char *subdir, const char *name, const char *target)
{
    const char *p[slots + 2];
    removal::removelink(
        check::enter(table[handle].at, subdir), name,
        // cppcheck-suppress legacyUninitvar ; the braces take p's address, pieces fills it
        {p, pieces(handle, subdir, name, p)}, target);
}

// A further name holds the first name's bytes: it is compared with that
// copy's recorded size and digest, whether the first name is still there or not.
void linkfile(dirhandle handle, const char *subdir, const char *name, dirhandle handle2,
              const char *subdir2, const char *name2, std::int32_t uid, std::int32_t /*gid*/,
              std::uint32_t /*mode*/)
{
    const char *p[slots + 2];
    removal::removefile(
        check::enter(table[handle].at, subdir), name,
        // cppcheck-suppress legacyUninitvar ; the braces take p's address, pieces fills it
        {p, pieces(handle, subdir, name, p)}, uid, sumof(handle2, subdir2, name2));
}

// Beyond the table's slots a directory of the plan's own stays, reported.
void owndir(dirhandle handle, const char *subdir, const char *const * /*names*/,
            std::size_t /*count*/)
{
    if (ownsused < ownslots) {
        owns[ownsused++] = {handle, subdir};
        return;
    }
    const char *p[slots + 1];
    // cppcheck-suppress legacyUninitvar ; the braces take p's address, pieces fills it
    check::note({p, pieces(handle, subdir, nullptr, p)}, "kept (too many directories of its own)");
}

}  // namespace plana

// Arguments are ignored: the removal is of plan A and nothing else.
int main()
{
    plana::runplan();
    removeowndirs();
    return removal::finish("planremove");
}
