// The plan file format in one place: how a line splits into fields, how a field
// is quoted, what a name, a path, a link's target and a number may be. plangen
// reads plan files through it; a program that writes plan files writes them
// through it, so that what it writes reads back as the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace planformat {

constexpr std::size_t maxname = 255;   // the system's limit for one name
constexpr std::size_t maxpath = 4095;  // the system's limit for a path, less its NUL

struct field {
    std::string text;  // the value: quotes and escapes removed
    bool quoted;       // a quoted field is never a mark ("=", "-", "<") and may hold any byte
};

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
