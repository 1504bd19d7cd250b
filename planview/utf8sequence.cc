// utf8sequence in a unit of its own: install's reports escape names with it, and take no stdio
// with it from showbytes.
#include "planview/showbytes.h"

namespace planview {

std::size_t utf8sequence(const char *s, std::size_t left, std::uint32_t &point)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(0);
    std::size_t n = 0;
    std::uint32_t least = 0;
    if (c < 0x80) {
        point = c;
        return 1;
    }
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2, point = c & 0x1fU, least = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, point = c & 0x0fU, least = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, point = c & 0x07U, least = 0x10000;
    } else {
        return 0;
    }
    if (n > left)
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(k) & 0xc0U) != 0x80)
            return 0;
        point = point << 6U | (byte(k) & 0x3fU);
    }
    const bool surrogate = point >= 0xd800 && point <= 0xdfff;
    return point < least || point > 0x10ffff || surrogate ? 0 : n;
}

}  // namespace planview
