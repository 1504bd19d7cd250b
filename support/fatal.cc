#include "support/fatal.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "planview/showbytes.h"
#include "support/errtext.h"

constinit errlink syslink = {};

static char errmem[256];

constinit iobuf errstream = {errmem, 0, sizeof errmem, 2, syswrite};
constinit iobuf *reportstream = &errstream;

void syslink_capture()
{
    syslink.next = nullptr;
    syslink.s1 = errtext(errno);
    syslink.s2 = "";
    syslink.s3 = "";
}

// A failed write does not stop the report; only the final flush's result is returned. The
// bytes of a name are shown as the listings show them: a control character, a bidirectional
// one or what is not UTF-8 as \ooo, a backslash as two; the tool's own texts hold none of
// these. What shows as it is goes out in runs, so that such a piece is written whole.
static void writepiece(const char *piece)
{
    if (piece == nullptr)
        return;
    const char *run = piece;
    for (std::size_t left = std::strlen(piece); left > 0;) {
        std::uint32_t point = 0;
        const std::size_t n = planview::utf8sequence(piece, left, point);
        const std::size_t bytes = n == 0 ? 1 : n;
        const bool escaped = n == 0 || planview::controlpoint(point) || point == '\\';
        if (escaped) {
            iobuf_write(reportstream, run, static_cast<std::uint32_t>(piece - run));
            for (std::size_t k = 0; k < bytes; ++k) {
                const auto c = static_cast<unsigned char>(piece[k]);
                const char octal[4] = {'\\', static_cast<char>('0' + (c >> 6U)),
                                       static_cast<char>('0' + ((c >> 3U) & 7U)),
                                       static_cast<char>('0' + (c & 7U))};
                if (c == '\\')
                    iobuf_write(reportstream, "\\\\", 2);
                else
                    iobuf_write(reportstream, octal, sizeof octal);
            }
        }
        piece += bytes;
        left -= bytes;
        if (escaped)
            run = piece;
    }
    iobuf_write(reportstream, run, static_cast<std::uint32_t>(piece - run));
}

std::int32_t errout(const char *s1, const char *s2, const char *s3, const char *s4, const char *s5,
                    const char *s6, const errlink *chain)
{
    // first, so that the text is of errno as the caller left it, not of a failed write below
    syslink_capture();
    writepiece(s1);
    writepiece(s2);
    writepiece(s3);
    writepiece(s4);
    writepiece(s5);
    writepiece(s6);
    for (const errlink *link = chain; link != nullptr; link = link->next) {
        writepiece(link->s1);
        writepiece(link->s2);
        writepiece(link->s3);
    }
    iobuf_writestr(reportstream, "\n");
    return iobuf_flush(reportstream);
}

void errexit(std::int32_t code, const char *s1, const char *s2, const char *s3, const char *s4,
             const char *s5, const char *s6, const errlink *chain)
{
    errout(s1, s2, s3, s4, s5, s6, chain);
    _exit(code);
}
