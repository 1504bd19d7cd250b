#include "support/fatal.h"

#include <cerrno>
#include <unistd.h>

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

// A failed write does not stop the report; only the final flush's result is returned.
static void writepiece(const char *piece)
{
    if (piece != nullptr)
        iobuf_writestr(reportstream, piece);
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
