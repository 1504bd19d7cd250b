// Putting things in place in trees that other users may write. Directories are
// opened one name at a time, following a symbolic link only when root or the
// running user owns it; new files and links come into being under a fresh
// temporary name, so that nothing that exists is ever opened for writing, and
// are then renamed over their target. Failures come back as -1 with errno.
#pragma once

#include <cstddef>
#include <cstdint>

// A temporary name is the caller's prefix and 12 random characters of
// [a-z2-7]; this holds it with its NUL for any prefix of up to 19 bytes.
constexpr std::size_t place_namesize = 32;

// Opens the directory name inside dirfd (AT_FDCWD: the current directory),
// read-only. A link owned by another user is refused with EACCES.
std::int32_t place_opendir(std::int32_t dirfd, const char *name);

// The same for names joined by "/", relative to dirfd, or absolute from "/";
// every name on the way is checked as place_opendir checks one.
std::int32_t place_openpath(std::int32_t dirfd, const char *path);

// Opens the directory that holds the last name of path, as place_openpath
// does, and points *last at that name inside path.
std::int32_t place_openparent(std::int32_t dirfd, const char *path, const char **last);

// A new file, open write-only with mode 0600 before the mask, under a fresh
// name prefix + random in dirfd; the name is left in tempname.
std::int32_t place_tempfile(std::int32_t dirfd, const char *prefix, char *tempname);

// A new symbolic link holding target, under a fresh name as above.
std::int32_t place_templink(std::int32_t dirfd, const char *target, const char *prefix,
                            char *tempname);

// A further name of the file from in fromfd, under a fresh name as above in
// dirfd. A link at from is not followed: the new name is one of the link.
std::int32_t place_temphardlink(std::int32_t fromfd, const char *from, std::int32_t dirfd,
                                const char *prefix, char *tempname);
