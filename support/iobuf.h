// Buffered streams: one descriptor, one transfer function and caller-supplied memory.
// Failures come back as results (-1 with errno; -2 and -3 from iobuf_copy); nothing is printed.
#pragma once

#include <cstdint>

// Moves up to len bytes between fd and area: the count moved, 0 at end of input,
// or -1 with errno. Write-shaped functions only read the area.
using transferfn = std::int32_t (*)(std::int32_t fd, char *area, std::uint32_t len);

// Input stream: the pending unread bytes lie at mem + bound, at the end of the memory,
//   so bound + pending is the capacity.
// Output stream: the pending waiting bytes lie at mem, and bound is the capacity.
struct iobuf {
    char *mem;
    std::uint32_t pending;
    std::uint32_t bound;
    std::int32_t fd;
    transferfn op;
};

// The system read and write with the transfer-function type.
std::int32_t sysread(std::int32_t fd, char *area, std::uint32_t len);
std::int32_t syswrite(std::int32_t fd, char *area, std::uint32_t len);

void iobuf_init(iobuf *stream, transferfn op, std::int32_t fd, char *mem, std::uint32_t capacity);

std::int32_t iobuf_refill(iobuf *in);
char *iobuf_front(iobuf *in);
void iobuf_consume(iobuf *in, std::uint32_t n);
std::int32_t iobuf_read(iobuf *in, char *to, std::uint32_t len);
std::int32_t iobuf_readblock(iobuf *in, char *to, std::uint32_t len);

std::int32_t iobuf_flush(iobuf *out);
std::int32_t iobuf_write(iobuf *out, const char *data, std::uint32_t len);
std::int32_t iobuf_writestr(iobuf *out, const char *text);
std::int32_t iobuf_writefull(iobuf *out, const char *data, std::uint32_t len);
std::int32_t iobuf_writefullstr(iobuf *out, const char *text);
std::int32_t iobuf_writenow(iobuf *out, const char *data, std::uint32_t len);
std::int32_t iobuf_writenowstr(iobuf *out, const char *text);

// 0 at end of input, -2 when a read fails, -3 when a write fails; the output is not flushed.
std::int32_t iobuf_copy(iobuf *out, iobuf *in);

std::int32_t retryop(transferfn op, std::int32_t fd, char *area, std::uint32_t len);
std::int32_t writeall(transferfn op, std::int32_t fd, const char *data, std::uint32_t len);

// bytecopy is safe when to lies below from, bytecopyback when it lies above.
void bytecopy(char *to, std::uint32_t n, const char *from);
void bytecopyback(char *to, std::uint32_t n, const char *from);
std::uint32_t textlen(const char *text);
