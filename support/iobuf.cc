/*
 * Puts caller-supplied memory between callers and a transfer function on one descriptor, with one
 * record layout for input and output. Input lands at the start of the memory and slides to its
 * end, so taking bytes only moves the front, and an emptied stream has its whole capacity back in
 * bound. Output gathers from the start and leaves through writeall, which carries on after short
 * writes. Transfers pass through retryop, so interruptions do not reach callers. Output still
 * waiting needs a final flush.
 */
#include "support/iobuf.h"

#include <cerrno>
#include <unistd.h>

#include "support/errtext.h"

std::int32_t sysread(std::int32_t fd, char *area, std::uint32_t len)
{
    return static_cast<std::int32_t>(read(fd, area, len));
}

std::int32_t syswrite(std::int32_t fd, char *area, std::uint32_t len)
{
    return static_cast<std::int32_t>(write(fd, area, len));
}

// The record keeps the pointer to mem, which must outlive it. Pending 0 with bound at the capacity
// is the empty state in both directions.
void iobuf_init(iobuf *stream, transferfn op, std::int32_t fd, char *mem, std::uint32_t capacity)
{
    stream->mem = mem;
    stream->pending = 0;
    stream->bound = capacity;
    stream->fd = fd;
    stream->op = op;
}

std::int32_t retryop(transferfn op, std::int32_t fd, char *area, std::uint32_t len)
{
    std::int32_t r;
    // errno is read only after -1, since a call that succeeds may leave an old value there.
    do
        r = op(fd, area, len);
    while (r == -1 && errno == errconst.eintr);
    return r;
}

std::int32_t writeall(transferfn op, std::int32_t fd, const char *data, std::uint32_t len)
{
    char *area = const_cast<char *>(data);  // a write-shaped op only reads its area
    // A length of 0 succeeds without calling op.
    while (len != 0) {
        const std::int32_t r = retryop(op, fd, area, len);
        if (r < 0)
            return -1;
        if (r == 0) {  // no progress: asking again could go on for ever
            errno = errconst.eio;
            return -1;
        }
        area += r;
        len -= static_cast<std::uint32_t>(r);
    }
    return 0;
}

std::int32_t iobuf_refill(iobuf *in)
{
    if (in->pending != 0)
        return static_cast<std::int32_t>(in->pending);
    // With nothing pending, bound is the whole capacity, so this one transfer may fill all the
    // memory.
    const std::int32_t r = retryop(in->op, in->fd, in->mem, in->bound);
    if (r <= 0)
        return r;
    in->pending = static_cast<std::uint32_t>(r);
    // With a capacity of 256 and 100 bytes read, bound becomes 156 and the bytes move to offsets
    // 156 to 255.
    in->bound -= in->pending;
    // unread bytes live at the end; back to front because the areas may overlap
    if (in->bound != 0)
        bytecopyback(in->mem + in->bound, in->pending, in->mem);
    return r;
}

char *iobuf_front(iobuf *in) { return in->mem + in->bound; }

void iobuf_consume(iobuf *in, std::uint32_t n)
{
    // n must not exceed pending: the subtraction is unsigned and would wrap.
    in->bound += n;
    in->pending -= n;
}

std::int32_t iobuf_read(iobuf *in, char *to, std::uint32_t len)
{
    if (in->pending == 0) {
        // a request of a whole capacity or more skips the memory
        if (len >= in->bound)
            return retryop(in->op, in->fd, to, len);
        const std::int32_t r = iobuf_refill(in);
        if (r <= 0)
            return r;
    }
    // Only bytes already held are handed over, so a short count does not mean end of input.
    const std::uint32_t take = len < in->pending ? len : in->pending;
    bytecopy(to, take, in->mem + in->bound);
    in->pending -= take;
    in->bound += take;
    return static_cast<std::int32_t>(take);
}

std::int32_t iobuf_readblock(iobuf *in, char *to, std::uint32_t len)
{
    // the direct transfer asks for one capacity, however large the request
    if (in->pending == 0 && len >= in->bound)
        return retryop(in->op, in->fd, to, in->bound);
    return iobuf_read(in, to, len);
}

std::int32_t iobuf_flush(iobuf *out)
{
    if (out->pending == 0)
        return 0;
    // emptied before writing: a failed flush drops its bytes rather than resending them
    const std::uint32_t p = out->pending;
    out->pending = 0;
    return writeall(out->op, out->fd, out->mem, p);
}

std::int32_t iobuf_write(iobuf *out, const char *data, std::uint32_t len)
{
    // Comparing len with the room left, rather than adding it to pending, keeps a huge len from
    // overflowing.
    if (len <= out->bound - out->pending) {
        bytecopy(out->mem + out->pending, len, data);
        out->pending += len;
        return 0;
    }
    if (iobuf_flush(out) == -1)
        return -1;
    // even a small stream sends large data in pieces of at least 8192 bytes
    const std::uint32_t chunk = out->bound > 8192 ? out->bound : 8192;
    // On a capacity of 256, 20000 bytes go out as 8192, 8192 and 3616, leaving nothing to store.
    while (len > out->bound) {
        const std::uint32_t n = chunk < len ? chunk : len;
        if (writeall(out->op, out->fd, data, n) == -1)
            return -1;
        data += n;
        len -= n;
    }
    bytecopy(out->mem, len, data);
    out->pending = len;
    return 0;
}

std::int32_t iobuf_writestr(iobuf *out, const char *text)
{
    return iobuf_write(out, text, textlen(text));
}

std::int32_t iobuf_writefull(iobuf *out, const char *data, std::uint32_t len)
{
    for (;;) {
        const std::uint32_t room = out->bound - out->pending;
        if (len <= room) {
            bytecopy(out->mem + out->pending, len, data);
            out->pending += len;
            return 0;
        }
        // Topping up the memory first makes each flush in this loop a whole capacity.
        bytecopy(out->mem + out->pending, room, data);
        out->pending = out->bound;
        if (iobuf_flush(out) == -1)
            return -1;
        data += room;
        len -= room;
    }
}

std::int32_t iobuf_writefullstr(iobuf *out, const char *text)
{
    return iobuf_writefull(out, text, textlen(text));
}

std::int32_t iobuf_writenow(iobuf *out, const char *data, std::uint32_t len)
{
    // Waiting bytes were written earlier, so they go out first to keep the order.
    if (iobuf_flush(out) == -1)
        return -1;
    return writeall(out->op, out->fd, data, len);
}

std::int32_t iobuf_writenowstr(iobuf *out, const char *text)
{
    return iobuf_writenow(out, text, textlen(text));
}

std::int32_t iobuf_copy(iobuf *out, iobuf *in)
{
    for (;;) {
        // Bytes kept by an earlier failed write come back here without a new read.
        const std::int32_t n = iobuf_refill(in);
        if (n < 0)
            return -2;
        if (n == 0)
            return 0;
        // on failure the bytes stay unread in the input
        if (iobuf_write(out, iobuf_front(in), static_cast<std::uint32_t>(n)) == -1)
            return -3;
        iobuf_consume(in, static_cast<std::uint32_t>(n));
    }
}

void bytecopy(char *to, std::uint32_t n, const char *from)
{
    for (; n >= 4; n -= 4, to += 4, from += 4) {
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
        to[3] = from[3];
    }
    for (; n != 0; --n)
        *to++ = *from++;
}

void bytecopyback(char *to, std::uint32_t n, const char *from)
{
    // Starting past both ends and moving down reads each source byte before an overlapping write
    // can reach it.
    to += n;
    from += n;
    for (; n >= 4; n -= 4) {
        to -= 4;
        from -= 4;
        to[3] = from[3];
        to[2] = from[2];
        to[1] = from[1];
        to[0] = from[0];
    }
    for (; n != 0; --n)
        *--to = *--from;
}

std::uint32_t textlen(const char *text)
{
    std::uint32_t n = 0;
    // Bytes are tested in order, so nothing past the NUL is read.
    for (;; n += 4) {
        if (text[n] == 0)
            return n;
        if (text[n + 1] == 0)
            return n + 1;
        if (text[n + 2] == 0)
            return n + 2;
        if (text[n + 3] == 0)
            return n + 3;
    }
}
