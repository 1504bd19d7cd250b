// The plan file format in one place: how a line splits into fields, how a field
// is quoted, what a name, a path, a link's target and a number may be. plangen
// reads plan files through it; a program that writes plan files writes them
// through it, so that what it writes reads back as the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plangen/planlimits.h"

namespace planformat {

struct field {
    std::string text;  // the value: quotes and escapes removed
    bool quoted;       // a quoted field is never a mark ("=", "-", "<") and may hold any byte
};

// The operations of both plans, each with the fields that follow its name.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields in the table's order
struct operation {
    const char *name;
    char plan;          // 'a' or 'b'
    bool giveshandle;   // written "HANDLE = name ..."
    const char *usage;  // the fields after the name (and after "HANDLE =")
    std::size_t fields;
    bool source;  // may end in "< SOURCE", and then in "size=N sha256=HEX"
    bool config;  // may end in the mark "config": a file the site may edit
};

// clang-format off
constexpr operation operations[] = {
    {"opendir",      'a', true,  "PATH",                                     1, false, false},
    {"opensubdir",   'a', true,  "HANDLE NAME",                              2, false, false},
    {"makedir",      'a', false, "HANDLE NAME UID GID MODE",                 5, false, false},
    {"owndir",       'a', false, "HANDLE SUBDIR",                            2, false, false},
    {"copyfile",     'a', false, "HANDLE SUBDIR FILE UID GID MODE",          6, true,  true},
    {"makelink",     'a', false, "HANDLE SUBDIR NAME TARGET",                4, false, false},
    {"linkfile",     'a', false, "HANDLE SUBDIR NAME HANDLE2 SUBDIR2 NAME2", 6, false, false},
    {"makehome",     'b', false, "UID GID MODE",                             3, false, false},
    {"makesubdir",   'b', false, "SUBDIR UID GID MODE",                      4, false, false},
    {"ownhome",      'b', false, "",                                         0, false, false},
    {"ownsubdir",    'b', false, "SUBDIR",                                   1, false, false},
    {"copyinto",     'b', false, "SUBDIR FILE UID GID MODE",                 5, true,  true},
    {"zerofill",     'b', false, "SUBDIR FILE LEN UID GID MODE",             6, false, true},
    {"linkinto",     'b', false, "SUBDIR NAME TARGET",                       3, false, false},
    {"hardlinkinto", 'b', false, "SUBDIR NAME SUBDIR2 NAME2",                4, false, false},
};
// clang-format on

// The operation of that name, or null.
const operation *findop(const std::string &name);

// The home rule, of HOMEDIR and of every tool that takes a home: "/" or "/" and
// plain names joined by "/", no ".", "..", "//" or "/" at the end. "" when home
// is one, otherwise what is wrong, the words that follow "home 'HOME'".
std::string homepath(const std::string &home);

// A home that other packages share, /, /usr or /usr/local, holds what is not
// the plan's: it is never declared the plan's own. Any other home is.
bool sharedhome(const std::string &home);

// The size and SHA-256 of a copy, as a plan may write them after its source and
// its mark config: "size=N sha256=HEX", N decimal, HEX 64 lowercase digits.
constexpr std::size_t sha256size = 32;
struct digest {
    std::uint64_t size;
    std::uint8_t sha256[sha256size];
};
std::string digestfields(const digest &d);
// Whether f is written as the field key=..., unquoted.
bool digestfield(const field &f, const char *key);
// The two fields read into d: "" when they are sound, otherwise the fault.
std::string readdigest(const field &size, const field &sha256, digest &d);

// The lines of a plan: rows of fields, each written as written() writes it,
// aligned in columns among the rows of one kind. A row's fields from aligned on
// follow with one blank each and widen no column (by default its last field).
struct row {
    std::string kind;
    std::vector<std::string> fields;
    std::size_t aligned = SIZE_MAX;
};
std::string rendered(const std::vector<row> &rows);

// Splits one line, its line end removed, into fields: blanks (spaces and tabs)
// between them, a comment from an unquoted field that starts with "#". Returns
// what is wrong with the line, or "" (fields then holds them all).
std::string split(const std::string &line, std::vector<field> &fields);

// Whether an unquoted field may hold c: no control character, DEL, blank or "#".
bool plainbyte(unsigned char c);

// The field as a plan file writes value: as it stands when it reads back so and
// cannot be taken for a mark, otherwise quoted. Only NUL and newline cannot be
// written (writable is false for them).
bool writable(const std::string &value);
std::string written(const std::string &value);

// The checks of a field's value: "" when it is sound, otherwise what is wrong,
// the words that follow "WHAT 'VALUE'" in a message.
std::string plainname(const field &f);     // one name: not empty, ".", ".." nor holding "/"
std::string relativepath(const field &f);  // plain names joined by "/"
std::string absolutepath(const field &f);  // "/" and plain names joined by "/"
std::string linktarget(const field &f);    // anything not empty

// Numbers: owner and group are -1 or decimal, a length decimal, with no leading
// zeros; a mode is 0 and up to four octal digits. Same results as the checks;
// value is set when the result is "". A mode is written in one spelling, 0 or
// 0 and the digits without leading zeros.
std::string readid(const std::string &s, std::int32_t &value);
std::string readmode(const std::string &s, std::int32_t &value);
std::string readlength(const std::string &s, std::int32_t &value);
std::string writtenmode(std::uint32_t mode);

// s as a message shows it: in single quotes, each byte that would not show (a
// control character, C1, invalid UTF-8, a byte-order mark) as \xNN, and only its
// first bytes when it is long, the whole length said after it.
std::string shown(const std::string &s);

}  // namespace planformat
