// A name as a listing shows it: a plan may name a file with any byte but NUL,
// newline and "/", and a control byte printed raw would steer the terminal that
// shows the listing, or pass for a line of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace planview {

// Writes s to out, each byte of a C0 or C1 control character, of DEL, of a
// bidirectional control and of what is not valid UTF-8 as a backslash and three
// octal digits, a backslash as two, so that the text reads back to the bytes;
// every other character as it is.
void showbytes(std::FILE *out, const char *s);

// The same text into out, of size bytes with its NUL; what does not fit is left off whole, a
// character at a time. The text of a path of PATH_MAX bytes fits in 4 * PATH_MAX + 1.
void showbytes(char *out, std::size_t size, const char *s);

// Writes the "/" that joins path to a name after it, none when path ends in one:
// a home of "/" shows its names as "/etc", not "//etc".
void showslash(std::FILE *out, const char *path);

// The length of the UTF-8 sequence at the start of s, of left bytes at most, and
// its code point; 0 when the bytes there are no valid sequence (overlong forms
// and surrogates included).
std::size_t utf8sequence(const char *s, std::size_t left, std::uint32_t &point);

// Whether a character reorders the text around it rather than shows: the
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069), which make
// a name read as another, "txt.exe" as "exe.txt".
constexpr bool bidipoint(std::uint32_t point)
{
    return (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

// Whether a character steers a terminal or the order of what it shows rather
// than shows: C0, DEL, C1 or a bidirectional control.
constexpr bool controlpoint(std::uint32_t point)
{
    return point < 0x20 || (point >= 0x7f && point < 0xa0) || bidipoint(point);
}

}  // namespace planview
