// homeview's side of plan B's four operations: each prints the listing line
// of what install would put in place, in planview's line format.
#include <cstdio>

#include "install/planb.h"
#include "planview/planview.h"

char homedir[] = HOMEDIR;
static_assert(HOMEDIR[0] == '/', "HOMEDIR must be an absolute path");

void makehome(const char *home, std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    planview::showmode('d', uid, gid, static_cast<std::uint32_t>(mode));
    std::printf("%s\n", home);
}

void makesubdir(const char *home, const char *subdir, std::int32_t uid, std::int32_t gid,
                std::int32_t mode)
{
    planview::showmode('d', uid, gid, static_cast<std::uint32_t>(mode));
    std::printf("%s/%s\n", home, subdir);
}

void copyinto(const char *home, const char *subdir, const char *file, std::int32_t uid,
              std::int32_t gid, std::int32_t mode)
{
    planview::showmode('-', uid, gid, static_cast<std::uint32_t>(mode));
    std::printf("%s/%s/%s\n", home, subdir, file);
}

// A source of another name shows after the path.
void copyinto(const char *home, const char *subdir, const char *file, const char *source,
              std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    planview::showmode('-', uid, gid, static_cast<std::uint32_t>(mode));
    std::printf("%s/%s/%s < %s\n", home, subdir, file, source);
}

void linkinto(const char *home, const char *subdir, const char *name, const char *target)
{
    planview::showmode('l', -1, -1, 0777);
    std::printf("%s/%s/%s -> %s\n", home, subdir, name, target);
}

// A further name shows as the file it is, with the path of its first name.
void hardlinkinto(const char *home, const char *subdir, const char *name, const char *subdir2,
                  const char *name2, std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    planview::showmode('-', uid, gid, static_cast<std::uint32_t>(mode));
    std::printf("%s/%s/%s = %s/%s/%s\n", home, subdir, name, home, subdir2, name2);
}

// A zero-filled file shows as any other file of the plan.
void zerofill(const char *home, const char *subdir, const char *file, std::int32_t /*len*/,
              std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    copyinto(home, subdir, file, uid, gid, mode);
}
