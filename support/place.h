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

// The same three ways by the standing rule, for the way to a tool's own
// directories: a link is followed only when root or the running user owns it
// and it stands in a directory that no one else may write (owned by root or
// the running user, no write bit for group or others), or in a sticky one and
// it is root's. A link that another user could have put or moved there is
// refused with EACCES. place_openfirmpath opens every name O_PATH unless
// readable, for a directory that is entered and not read.
std::int32_t place_openfirmdir(std::int32_t dirfd, const char *name);
std::int32_t place_openfirmpath(std::int32_t dirfd, const char *path, bool readable);
std::int32_t place_openfirmparent(std::int32_t dirfd, const char *path, const char **last);

// The directory at the absolute path, reached by the standing rule as
// place_openfirmpath reaches it, and held still: a directory on the way (the
// last one included) that another user could rename, because it stands in a
// directory that user may write (a sticky one: unless it is root's or the
// running user's), is refused with EACCES, and so is a link that another user
// could have put there. On EACCES the way to the refused directory or link,
// links resolved, is left in refused (PATH_MAX bytes); otherwise it is empty.
std::int32_t place_openfixedpath(const char *path, char *refused);

// Who decides what a way leads to: the first user other than root and the
// running user who owns an entry on it, or owns the directory that holds a
// root's entry and so could have put it there. Reading as that user shows only
// what that user may read, however the rest of the way is changed.
struct place_decider {
    bool decided;  // false: the way is root's and the running user's alone
    std::uint32_t uid;
    std::uint32_t gid;
};

// The entry at the absolute path, open read-only: a directory when directory,
// else a regular file (another kind: EINVAL; the other one: EISDIR or
// ENOTDIR). Every name on the way is judged: a link of any owner is followed,
// and the decider taken from it and the directory that holds it, as from every
// directory on the way and the entry. Refused with EACCES, its way in refused
// (PATH_MAX bytes, else empty): a root's entry in a directory of root's that
// others may write and that is not sticky, where anyone could have put it;
// refused with EXDEV, the same way: anything on /proc, whose links lead where
// their names do not.
// The running user trusted beside root is self: a reader that has become the
// deciding user judges the way as root's walk did.
std::int32_t place_openjudged(const char *path, bool directory, std::uint32_t self,
                              place_decider *decider, char *refused);

// The directory path inside dirfd, never leaving it: every name is opened as
// place_opendir opens one, and a link is followed only when it also resolves
// beneath dirfd. An absolute link, or a ".." that climbs out of dirfd, is
// refused with EACCES; so is a directory moved out of dirfd during the walk.
std::int32_t place_openbeneath(std::int32_t dirfd, const char *path);

// A new file, open write-only with mode 0600 before the mask, under a fresh
// name prefix + random in dirfd; the name is left in tempname.
std::int32_t place_tempfile(std::int32_t dirfd, const char *prefix, char *tempname);

// A new directory, mode 0700 before the mask, under a fresh name as above,
// open read-only. Refused with EACCES when what is opened there is not the
// running user's (another user who may write dirfd put hers in its place);
// then tempname is left empty, as on any failure.
std::int32_t place_tempdir(std::int32_t dirfd, const char *prefix, char *tempname);

// A new symbolic link holding target, under a fresh name as above.
std::int32_t place_templink(std::int32_t dirfd, const char *target, const char *prefix,
                            char *tempname);

// A further name of the file from in fromfd, under a fresh name as above in
// dirfd. A link at from is not followed: the new name is one of the link.
std::int32_t place_temphardlink(std::int32_t fromfd, const char *from, std::int32_t dirfd,
                                const char *prefix, char *tempname);

// Renames the hard link tempname over name in dirfd. When name is that very
// file already (the first name's directory reached by another way), the
// temporary name is removed instead.
std::int32_t place_renamelink(std::int32_t dirfd, const char *tempname, const char *name);

// The directories a tool puts entries in, kept open so that the next step into
// the same one need not walk again (a descriptor cannot be swapped for a
// link). A tool names a place by a base of its own choosing (a handle, or a
// constant for its home) and a path below it ("" for the base itself).
//
// A directory is one directory however a plan reaches it: its changes are
// known by its device and inode, and it is forced to disk once, after its last
// change, with the words of that change. Its descriptor stays open for that
// until the tool ends; only when a run changes more directories than it can
// hold open (4096, or fewer where the limit of open files, raised to its hard
// limit, is lower) is the one changed longest ago forced to disk at once, and
// again after a later change.
//
// A step that makes, renames or links an entry gets the directory from
// place_kept, or walks to it and hands it to place_keep, and after its change
// calls place_changed with the words of its report. Before success the tool
// calls place_syncall.

// What a tool reports when the fsync of a directory fails: the pieces of the
// report of the step that changed it last (unused ones null).
struct place_words {
    const char *s[5];
};

// The kept directory of base and path, or -1.
std::int32_t place_kept(std::int32_t base, const char *path);

// Keeps dir, a directory descriptor, for base and path; when owned it is closed
// once let go. When every place is taken, the one used longest ago is let go.
// -1 when dir cannot be examined, closed if owned.
std::int32_t place_keep(std::int32_t base, const char *path, std::int32_t dir, bool owned);

// The kept directory dir becomes a base of its own, kept for path "" and
// never closed: a handle that a tool holds to its end.
void place_handle(std::int32_t dir);

// The kept directory dir has been changed by a step reported with words. -1
// when the directory changed longest ago had to be forced to disk to make room
// and that failed, or dir cannot be examined: with the words to report in
// *failed.
std::int32_t place_changed(std::int32_t dir, const place_words &words, place_words *failed);

// Forces every changed directory to disk, each once; -1 when an fsync fails,
// with the words of its last change in *failed.
std::int32_t place_syncall(place_words *failed);
