// Plan A and the four directory-handle operations it is performed through.
// runplan is shared; each tool links its own definitions of the operations.
#pragma once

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

void runplan();

}  // namespace plana
