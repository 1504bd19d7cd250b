/*
 * Escapes a string one character at a time: both showbytes loops take a piece from showchar, write
 * its text and step over the input bytes it covers. That count is at least 1, so the loops end.
 */
#include "planview/showbytes.h"

#include <cstring>

namespace planview {

namespace {

// The text that shows one character (or a byte of no character), up to four escaped bytes.
struct shownchar {
    char text[4 * 4];
    std::size_t length;  // of text
    std::size_t bytes;   // of s that it shows
};

shownchar showchar(const char *s, std::size_t left)
{
    std::uint32_t point = 0;
    const std::size_t n = utf8sequence(s, left, point);
    // An invalid sequence gives up just its first byte, and decoding resumes at the next: E2 82
    // before "x" shows as \342, \202, x.
    shownchar c {{}, 0, n == 0 ? 1 : n};
    if (n == 0 || controlpoint(point)) {
        for (std::size_t k = 0; k < c.bytes; ++k, c.length += 4) {
            const auto byte = static_cast<unsigned char>(s[k]);
            c.text[c.length] = '\\';
            // Top two bits, then three and three: 0x9b gives 2, 3, 3, so \233.
            c.text[c.length + 1] = static_cast<char>('0' + (byte >> 6U));
            c.text[c.length + 2] = static_cast<char>('0' + ((byte >> 3U) & 7U));
            c.text[c.length + 3] = static_cast<char>('0' + (byte & 7U));
        }
    } else if (point == '\\') {
        c.length = 2;
        std::memcpy(c.text, "\\\\", c.length);
    } else {
        c.length = c.bytes;
        std::memcpy(c.text, s, c.length);
    }
    return c;
}

}  // namespace

void showbytes(std::FILE *out, const char *s)
{
    for (std::size_t left = std::strlen(s); left > 0;) {
        const shownchar c = showchar(s, left);
        std::fwrite(c.text, 1, c.length, out);
        s += c.bytes;
        left -= c.bytes;
    }
}

void showbytes(char *out, std::size_t size, const char *s)
{
    std::size_t used = 0;
    for (std::size_t left = std::strlen(s); left > 0;) {
        const shownchar c = showchar(s, left);
        // Equality stops too, keeping room for the NUL: "a" and \033 need size 6. Size 0 stops at
        // once.
        if (used + c.length >= size)
            break;
        std::memcpy(out + used, c.text, c.length);
        used += c.length;
        s += c.bytes;
        left -= c.bytes;
    }
    if (size > 0)
        out[used] = '\0';
}

void showslash(std::FILE *out, const char *path)
{
    // The empty test comes first, since length 0 minus 1 would wrap round.
    if (path[0] == '\0' || path[std::strlen(path) - 1] != '/')
        std::fputc('/', out);
}

}  // namespace planview
