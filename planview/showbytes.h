// A name as a listing shows it: a plan may name a file with any byte but NUL,
// newline and "/", and a control byte printed raw would steer the terminal that
// shows the listing, or pass for a line of its own.
#pragma once

#include <cstdio>

namespace planview {

// Writes s to out, a byte below 0x20 and DEL as a backslash and three octal
// digits, a backslash as two, so that the text reads back to the bytes; every
// other byte, those above 0x7f too, as it is.
void showbytes(std::FILE *out, const char *s);

}  // namespace planview
