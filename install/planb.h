// Plan B as data: the steps that runplan walks, and the four operations it
// calls with them. install links the operations that do the work; homeview
// links operations that print, so its listing shows what install does.
#pragma once

#include <cstddef>
#include <cstdint>

extern char homedir[];

void makehome(const char *home, std::int32_t uid, std::int32_t gid, std::int32_t mode);
void makesubdir(const char *home, const char *subdir, std::int32_t uid, std::int32_t gid,
                std::int32_t mode);
void copyinto(const char *home, const char *subdir, const char *file, std::int32_t uid,
              std::int32_t gid, std::int32_t mode);
// source: the input's path below the source directory, plain names joined by "/".
void copyinto(const char *home, const char *subdir, const char *file, const char *source,
              std::int32_t uid, std::int32_t gid, std::int32_t mode);
void zerofill(const char *home, const char *subdir, const char *file, std::int32_t len,
              std::int32_t uid, std::int32_t gid, std::int32_t mode);
// A symbolic link name holding target, owned by the user running the tool.
void linkinto(const char *home, const char *subdir, const char *name, const char *target);
// A further name, home/subdir/name, of the file that an earlier step put at
// home/subdir2/name2; uid, gid and mode are that step's.
void hardlinkinto(const char *home, const char *subdir, const char *name, const char *subdir2,
                  const char *name2, std::int32_t uid, std::int32_t gid, std::int32_t mode);
// home/subdir (subdir null: home) is the plan's own: it holds nothing but the
// count names, in byte order, that the plan gives in it.
void owndir(const char *home, const char *subdir, const char *const *names, std::size_t count);

void runplan();

namespace planb {

enum class op : std::uint8_t {
    makehome,
    makesubdir,
    copyinto,
    zerofill,
    linkinto,
    hardlinkinto,
    owndir
};

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields in the plan file's order
struct step {
    op operation;
    const char *subdir;  // null for makehome
    const char *file;    // null for makehome and makesubdir; a link's name
    std::int32_t len;    // zerofill only
    std::int32_t uid;
    std::int32_t gid;
    std::int32_t mode;
    const char *source = nullptr;        // copyinto: null when it is file
    const char *target = nullptr;        // linkinto: the link's contents; file is its name
    const char *subdir2 = nullptr;       // hardlinkinto: where the first name is
    const char *file2 = nullptr;         // hardlinkinto: the first name; file is the further one
    const char *const *names = nullptr;  // owndir: the names the plan gives there
    std::size_t namecount = 0;
};

// Generated from the plan file by plangen.
extern const step steps[];
extern const std::size_t stepcount;

// What install left at each file it put in place, so that a hard link can tell
// the file it installed from one put in its place since. The table of a plan
// with hard links comes with a slot for every copy and zerofill; otherwise
// installedslots is 0 and nothing is kept.
struct installedfile {
    const char *subdir;
    const char *file;
    std::uint64_t dev;
    std::uint64_t ino;
};
extern installedfile installed[];
extern const std::size_t installedslots;

}  // namespace planb
