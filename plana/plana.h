// Plan A and the four directory-handle operations it is performed through.
// runplan is shared; each tool links its own definitions of the operations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plana {

// A registered directory: a table slot in planview, an open descriptor in installer.
using dirhandle = std::int32_t;

dirhandle opendir(const char *path);
dirhandle opensubdir(dirhandle handle, const char *name);
void makedir(dirhandle handle, const char *name, std::int32_t uid, std::int32_t gid,
             std::uint32_t mode);
// subdir may be null: the file then goes straight into the directory of handle.
void copyfile(dirhandle handle, const char *subdir, const char *name, std::int32_t uid,
              std::int32_t gid, std::uint32_t mode);

// source: the input's path below the start directory, plain names joined by "/".
void copyfile(dirhandle handle, const char *subdir, const char *name, const char *source,
              std::int32_t uid, std::int32_t gid, std::uint32_t mode);
// A symbolic link name holding target, in the directory of handle or its subdir (null: none).
void makelink(dirhandle handle, const char *subdir, const char *name, const char *target);
// A further name, name in the directory of handle or its subdir, of the file that an
// earlier copy put at name2 in handle2 and subdir2; uid, gid and mode are that copy's.
void linkfile(dirhandle handle, const char *subdir, const char *name, dirhandle handle2,
              const char *subdir2, const char *name2, std::int32_t uid, std::int32_t gid,
              std::uint32_t mode);

// What the installer left at each file it copied, so that a hard link can tell
// the file it installed from one put in its place since. The code of a plan
// with hard links holds a slot for every copy; otherwise installedslots is 0
// and nothing is kept.
struct installedfile {
    dirhandle handle;
    const char *subdir;
    const char *name;
    std::uint64_t dev;
    std::uint64_t ino;
};
extern installedfile installed[];
extern const std::size_t installedslots;

// The directory of handle, or its subdir (null: none), is the plan's own: it
// holds nothing but the count names, in byte order, that the plan gives in it.
void owndir(dirhandle handle, const char *subdir, const char *const *names, std::size_t count);

void runplan();

}  // namespace plana
