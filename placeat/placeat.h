// placeat's operations, each a whole run: its status (0, or 1 with its line written).
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdint>

// Owner and mode of what write and mkdir make.
struct options {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

// A directory reached and kept open, and its path as the lines show it.
struct reached {
    std::int32_t fd;
    char shown[2 * PATH_MAX];
};

// to becomes dir "/" name, cut to fit.
void placeat_join(char (&to)[2 * PATH_MAX], const char *dir, const char *name);

// DIR from "/" by the standing rule, held still (see place_openfixedpath): 0,
// or 1 with the line of its refusal or failure written.
std::int32_t placeat_reachdir(const char *dir, reached *top);

// The directory of the last name of name beneath top, entered a name at a time
// without following any link, and *last that name: 0, or 1 with its line
// written; -1 unwritten when a directory on the way is missing and missingok.
std::int32_t placeat_below(const reached &top, const char *name, reached *at, const char **last,
                           bool missingok);

// Whether name is a relative path of plain names (no ".", "..", empty name or
// trailing "/").
bool placeat_plainpath(const char *name);

std::int32_t placeat_write(const options &o, const char *dir, const char *name);
std::int32_t placeat_link(const char *dir, const char *name, const char *target);
std::int32_t placeat_mkdir(const options &o, const char *dir, const char *name);
std::int32_t placeat_remove(const char *dir, const char *name, bool directory);
std::int32_t placeat_rename(const char *dir, const char *from, const char *to);
