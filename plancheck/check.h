// The checks of plancheck and homecheck: each compares one path of the plan
// with what is on the disk, read-only, and prints a line for each difference.
// Directories are entered as the installing tools enter them (support/place),
// and no link on the way is followed that another user could have put there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plancheck/sums.h"

namespace check {

// A path as the listings show it: its pieces joined by "/".
struct path {
    const char *const *pieces;
    std::size_t count;
};

// A directory to look in: an open descriptor, or -1 and the error that
// kept it from being opened.
struct dir {
    std::int32_t fd;
    std::int32_t error;
};

// base/subdir (subdir null: base itself), kept open while the next steps use it.
// Below a base, a walk never leaves it, as the installing tools' walk beneath.
dir enter(dir base, const char *subdir);
// base/p on a descriptor of its own: from the current directory or from "/"
// when base is AT_FDCWD, else beneath base.
dir opendir(dir base, const char *p);
// One name in parent, a link followed as the walk from "/" follows one.
dir openname(dir parent, const char *name);
// The directory that holds the last name of p, on a descriptor of its own,
// and that name in *last.
dir openparent(dir base, const char *p, const char **last);
// Closes a descriptor of its own.
void closedir(dir d);

// The checks of one step. uid and gid -1: not given by the plan. sum null:
// no size or digest recorded.
// A directory of the plan: opened is its descriptor, open as the installing
// tools open it (closed here), or its error; name in parent tells why.
void checkdir(dir parent, const char *name, dir opened, const path &p, std::int32_t uid,
              std::int32_t gid, std::uint32_t mode);
void checkfile(dir at, const char *name, const path &p, std::int32_t uid, std::int32_t gid,
               std::uint32_t mode, const plansums::sum *sum);
void checklink(dir at, const char *name, const path &p, const char *target);
// A further name of the file that base2/subdir2/name2 names (subdir2 null:
// none): a file of its owner, group and mode, and the same inode.
void checkfurther(dir at, const char *name, const path &p, std::int32_t uid, std::int32_t gid,
                  std::uint32_t mode, dir base2, const char *subdir2, const char *name2);

// What base/subdir (subdir null: base itself), a directory of the plan's own,
// holds that the plan does not name: each reported as an extra, a directory
// once and not walked. names: the count names that the plan gives there, in
// byte order.
void checkown(dir base, const char *subdir, const path &p, const char *const *names,
              std::size_t count);

// A line of the report, "PATH: what", counted as a difference (1).
void note(const path &p, const char *what);
// "PATH: cannot examine: ERROR", counted as a path not examined (2).
void cannotexamine(const path &p, std::int32_t error);
// The same with a text of its own, for what errtext has no number for.
void cannotexamine(const path &p, const char *why);

// The recorded size and digest of the next file of the plan, or null.
const plansums::sum *nextsum();

// The exit status: 2 when a path could not be examined, 1 when one differs,
// 0 when all match; also 2, reported, when the report could not be written.
int status(const char *tool);

}  // namespace check
