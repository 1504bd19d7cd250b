// homecheck's side of plan B's operations: each checks what install would
// have put in place, in the plan's order, and reports what differs.
#include <fcntl.h>

#include "install/planb.h"
#include "plancheck/check.h"
#include "plangen/planlimits.h"

char homedir[] = HOMEDIR;
static_assert(planformat::plainhome(HOMEDIR), "HOMEDIR must be / or a plain absolute path");

namespace {

// The home, opened once for the steps below it.
check::dir home()
{
    static const check::dir opened = check::opendir({AT_FDCWD, 0}, homedir);
    return opened;
}

}  // namespace

// As install opens it: its parent by the walk from "/", then its own name.
void makehome(const char *home, std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    const char *pieces[] = {home};
    const char *last = nullptr;
    const check::dir parent = check::openparent({AT_FDCWD, 0}, home, &last);
    const char *name = *last == '\0' ? "." : last;  // "/" is its own parent's "."
    check::checkdir(parent, name, check::openname(parent, name), {pieces, 1}, uid, gid,
                    static_cast<std::uint32_t>(mode));
    check::closedir(parent);
}

void makesubdir(const char *home, const char *subdir, std::int32_t uid, std::int32_t gid,
                std::int32_t mode)
{
    const char *pieces[] = {home, subdir};
    const char *last = nullptr;
    const check::dir parent = check::openparent(::home(), subdir, &last);
    check::checkdir(parent, last, check::opendir(::home(), subdir), {pieces, 2}, uid, gid,
                    static_cast<std::uint32_t>(mode));
    check::closedir(parent);
}

void copyinto(const char *home, const char *subdir, const char *file, std::int32_t uid,
              std::int32_t gid, std::int32_t mode)
{
    const char *pieces[] = {home, subdir, file};
    check::checkfile(check::enter(::home(), subdir), file, {pieces, 3}, uid, gid,
                     static_cast<std::uint32_t>(mode), check::nextsum());
}

// The source's name does not matter here: its bytes are in the recorded digest.
void copyinto(const char *home, const char *subdir, const char *file, const char * /*source*/,
              std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    copyinto(home, subdir, file, uid, gid, mode);
}

// Its length and zeros are recorded as a copy's size and digest.
void zerofill(const char *home, const char *subdir, const char *file, std::int32_t /*len*/,
              std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    copyinto(home, subdir, file, uid, gid, mode);
}

void linkinto(const char *home, const char *subdir, const char *name, const char *target)
{
    const char *pieces[] = {home, subdir, name};
    check::checklink(check::enter(::home(), subdir), name, {pieces, 3}, target);
}

void owndir(const char *home, const char *subdir, const char *const *names, std::size_t count)
{
    const char *pieces[] = {home, subdir};
    check::checkown(::home(), subdir, {pieces, subdir == nullptr ? 1U : 2U}, names, count);
}

void hardlinkinto(const char *home, const char *subdir, const char *name, const char *subdir2,
                  const char *name2, std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    const char *pieces[] = {home, subdir, name};
    check::checkfurther(check::enter(::home(), subdir), name, {pieces, 3}, uid, gid,
                        static_cast<std::uint32_t>(mode), ::home(), subdir2, name2);
}
