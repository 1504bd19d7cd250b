// placeat's operations, each a whole run: its status (0, or 1 with its line written).
#pragma once

#include <sys/types.h>

#include "support/place.h"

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

// One line on standard error of the pieces s1 to s6 (nulls skipped), each byte of a name that a
// line cannot show (a control byte, DEL, a backslash) written \ooo: another user's name with a
// newline cannot make a line of its own.
void placeat_say(const char *s1, const char *s2, const char *s3, const char *s4, const char *s5,
                 const char *s6, const void *none);

// "placeat: WHAT: TEXT" for the errno left by a failed call; status 1.
std::int32_t placeat_fail(const char *what);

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
std::int32_t placeat_read(const char *path);
std::int32_t placeat_copytree(const char *src, const char *dest);

// Who reads what another user decided: that user's ids and groups.
constexpr int maxgroups = 1024;
struct reader {
    bool decided;  // false: root reads, nothing on the way being another user's
    uid_t uid;
    gid_t gid;
    int ngroups;
    gid_t groups[maxgroups];
};

// place_openjudged with the line of its refusal or failure written: -1.
std::int32_t placeat_openjudged(const char *path, bool directory, place_decider *decider);
// The reader of what d decided; false with errno when there can be none.
bool placeat_readerof(const place_decider &d, reader *r);
bool placeat_ingroup(const reader &r, gid_t gid);
// In a child: becomes the reader for good.
bool placeat_becomereader(const reader &r);
// As the reader: path judged again, the same user deciding it, or -1 with its line written.
std::int32_t placeat_openasreader(const char *path, bool directory, const place_decider &d);
// The reader's status: 0, or 1 (its line written by it, or here when it died by a signal).
std::int32_t placeat_waitreader(pid_t child);
