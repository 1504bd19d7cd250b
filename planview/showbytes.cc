#include "planview/showbytes.h"

namespace planview {

void showbytes(std::FILE *out, const char *s)
{
    for (; *s != '\0'; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == '\\')
            std::fputs("\\\\", out);
        else if (c < 0x20 || c == 0x7f)
            std::fprintf(out, "\\%03o", static_cast<unsigned>(c));
        else
            std::fputc(c, out);
    }
}

}  // namespace planview
