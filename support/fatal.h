// Fatal reports: one line on descriptor 2 through errstream, then the immediate end of the process.
#pragma once

#include <cstdint>

#include "support/iobuf.h"

// A link of a chain of message pieces; a null piece or next is none.
struct errlink {
    const errlink *next;
    const char *s1;
    const char *s2;
    const char *s3;
};

// Carries the text of errno as it was when the current report began.
extern errlink syslink;

// 256 bytes of its own on descriptor 2, written with the system write.
extern iobuf errstream;
// Reports go through this; it designates errstream unless a test points it elsewhere.
extern iobuf *reportstream;

void syslink_capture();

// Writes s1 to s6 (nulls skipped), the pieces of the chain and a line feed, then flushes:
// 0, or -1 when the flush fails.
std::int32_t errout(const char *s1, const char *s2, const char *s3, const char *s4, const char *s5,
                    const char *s6, const errlink *chain);

// errout, then exit at once with code: no exit handlers, no other stream flushed.
[[noreturn]] void errexit(std::int32_t code, const char *s1, const char *s2, const char *s3,
                          const char *s4, const char *s5, const char *s6, const errlink *chain);
