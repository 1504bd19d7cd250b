// homeview's side of plan B's four operations: each prints the listing line
// of what install would put in place, in planview's line format.
#include <cstdio>

#include "install/planb.h"
#include "planview/planview.h"
#include "planview/showbytes.h"
#include "plangen/planlimits.h"

char homedir[] = HOMEDIR;
static_assert(planformat::plainhome(HOMEDIR), "HOMEDIR must be / or a plain absolute path");

// The rest of a line after its mode: the home, the subdirectory and the name
// when given, then mark and what (" < " and a source, " -> " and a target).
static void showpath(const char *home, const char *subdir, const char *name,
                     const char *mark = nullptr, const char *what = nullptr)
{
    planview::showbytes(stdout, home);
    if (subdir != nullptr) {
        planview::showslash(stdout, home);
        planview::showbytes(stdout, subdir);
    }
    if (name != nullptr) {
        std::fputc('/', stdout);
        planview::showbytes(stdout, name);
    }
    if (mark != nullptr) {
        std::fputs(mark, stdout);
        planview::showbytes(stdout, what);
    }
    std::fputc('\n', stdout);
}

void makehome(const char *home, std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    planview::showmode('d', uid, gid, static_cast<std::uint32_t>(mode));
    showpath(home, nullptr, nullptr);
}

void makesubdir(const char *home, const char *subdir, std::int32_t uid, std::int32_t gid,
                std::int32_t mode)
{
    planview::showmode('d', uid, gid, static_cast<std::uint32_t>(mode));
    showpath(home, subdir, nullptr);
}

void copyinto(const char *home, const char *subdir, const char *file, std::int32_t uid,
              std::int32_t gid, std::int32_t mode)
{
    planview::showmode('-', uid, gid, static_cast<std::uint32_t>(mode));
    showpath(home, subdir, file);
}

// A source of another name shows after the path.
void copyinto(const char *home, const char *subdir, const char *file, const char *source,
              std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    planview::showmode('-', uid, gid, static_cast<std::uint32_t>(mode));
    showpath(home, subdir, file, " < ", source);
}

void linkinto(const char *home, const char *subdir, const char *name, const char *target)
{
    planview::showmode('l', -1, -1, 0777);
    showpath(home, subdir, name, " -> ", target);
}

// A further name shows as the file it is, with the path of its first name.
void hardlinkinto(const char *home, const char *subdir, const char *name, const char *subdir2,
                  const char *name2, std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    planview::showmode('-', uid, gid, static_cast<std::uint32_t>(mode));
    planview::showbytes(stdout, home);
    planview::showslash(stdout, home);
    planview::showbytes(stdout, subdir);
    std::fputc('/', stdout);
    planview::showbytes(stdout, name);
    std::fputs(" = ", stdout);
    showpath(home, subdir2, name2);
}

// A directory of the plan's own shows its path after "own".
void owndir(const char *home, const char *subdir, const char *const * /*names*/,
            std::size_t /*count*/)
{
    planview::showown();
    showpath(home, subdir, nullptr);
}

// A zero-filled file shows as any other file of the plan.
void zerofill(const char *home, const char *subdir, const char *file, std::int32_t /*len*/,
              std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    copyinto(home, subdir, file, uid, gid, mode);
}
