// libFuzzer target of the streams: the fuzzer's bytes choose two capacities, then a run of
// stream operations with their lengths, and the result of every transfer (all of it, a short
// count, EINTR, a failure or 0). After each operation the streams' invariants hold and the
// bytes moved match a simple model: the caller reads the source in order, and the sink takes
// what was written in order, losing only what a failed operation drops.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/errtext.h"
#include "support/iobuf.h"

namespace {

constexpr std::int32_t infd = 10;
constexpr std::int32_t outfd = 11;

// The fuzzer's bytes, taken in order; 0 once they are used up.
struct input {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at;
};
input script;

std::uint8_t next() { return script.at < script.size ? script.data[script.at++] : 0; }

bool more() { return script.at < script.size; }

[[noreturn]] void mismatch(const char *what)
{
    std::fprintf(stderr, "iobuf_fuzz: %s\n", what);
    std::abort();
}

void check(bool ok, const char *what)
{
    if (!ok)
        mismatch(what);
}

// Byte i of the source and of the written data: never NUL, so the text forms can use it.
char sourcebyte(std::size_t i) { return static_cast<char>(1 + (i * 131 + 7) % 255); }
char databyte(std::size_t i) { return static_cast<char>(1 + (i * 89 + 3) % 255); }

// What the last failing transfer left in errno; -1 when there was no failure.
int failerrno = -1;

// The result of one transfer asking for len bytes, from the next script byte.
std::int32_t scripted(std::uint32_t len, bool reading)
{
    if (!more())  // the end of the script ends the input and lets every write through
        return reading ? 0 : static_cast<std::int32_t>(len);
    const std::uint8_t b = next();
    switch (b % 8) {
    case 0:
    case 1:
    case 2:
        return static_cast<std::int32_t>(len);
    case 3:
    case 4:
        return len == 0 ? 0 : static_cast<std::int32_t>(1 + next() % len);
    case 5:
        errno = errconst.eintr;
        return -1;
    case 6:
        failerrno = (b & 8) != 0 ? ENOSPC : EIO;
        errno = failerrno;
        return -1;
    default:
        if (!reading)
            failerrno = errconst.eio;  // writeall turns a write of no progress into EIO
        return 0;
    }
}

// The reader delivers the source in order; produced counts what it handed out.
std::size_t produced = 0;
std::uint32_t lastask = 0;  // the length of the last read

std::int32_t fuzzread(std::int32_t fd, char *area, std::uint32_t len)
{
    check(fd == infd, "read on the wrong descriptor");
    lastask = len;
    const std::int32_t r = scripted(len, true);
    for (std::int32_t i = 0; i < r; ++i)
        area[i] = sourcebyte(produced++);
    return r;
}

// The writer reads the whole area it is offered, and keeps what it accepts.
std::string sink;

std::int32_t fuzzwrite(std::int32_t fd, char *area, std::uint32_t len)
{
    check(fd == outfd, "write on the wrong descriptor");
    const std::string offered(area, len);
    const std::int32_t r = scripted(len, false);
    if (r > 0)
        sink.append(offered, 0, static_cast<std::size_t>(r));
    return r;
}

std::uint32_t capacity()
{
    const std::uint8_t b = next();
    switch (b >> 6) {
    case 0:
        return 1 + (b & 63U);
    case 1:
        return 250 + (b & 15U);
    case 2:
        return 8188 + (b & 7U);
    default:
        return 1 + (b & 63U) * 150;
    }
}

// A length near the interesting sizes: small, about the capacity, about 8192, or large.
std::uint32_t length(std::uint32_t cap)
{
    const std::uint8_t b = next();
    switch (b >> 6) {
    case 0:
        return b & 63U;
    case 1:
        return cap + (b & 7U) > 4 ? cap + (b & 7U) - 4 : 0;
    case 2:
        return 8188 + (b & 7U);
    default:
        return (b & 63U) * 400;
    }
}

struct side {
    iobuf stream;
    std::vector<char> mem;  // exactly the capacity, so that a stray byte is an overflow
    std::uint32_t cap;
};
side in;
side out;

std::size_t got = 0;  // source bytes the caller has taken from the input stream

// Output epoch: since the last failed write operation, the data given and the bytes that the
// sink accepted. After a success the sink's part and the waiting bytes are the data given; a
// failure may drop bytes, but what reached the sink is still a prefix of it.
std::string given;
std::size_t epochstart = 0;  // offset in sink where the epoch began
std::size_t datacount = 0;   // bytes of data made so far

void checkinput()
{
    const iobuf &s = in.stream;
    check(s.mem == in.mem.data() && s.fd == infd && s.op == fuzzread, "input record changed");
    check(s.bound + s.pending == in.cap, "input: bound + pending is not the capacity");
    check(got + s.pending == produced, "input: bytes lost or invented");
    for (std::uint32_t i = 0; i < s.pending; ++i)
        check(s.mem[s.bound + i] == sourcebyte(got + i), "input: unread bytes out of order");
}

void checkoutput(bool failed)
{
    const iobuf &s = out.stream;
    check(s.mem == out.mem.data() && s.fd == outfd && s.op == fuzzwrite, "output record changed");
    check(s.bound == out.cap, "output: bound is not the capacity");
    check(s.pending <= s.bound, "output: more waiting than the capacity");
    const std::string arrived = sink.substr(epochstart);
    if (failed) {
        check(s.pending == 0, "output: bytes still waiting after a failure");
        check(errno == failerrno, "output: errno is not the failed transfer's");
        check(given.compare(0, arrived.size(), arrived) == 0 && arrived.size() <= given.size(),
              "output: the sink holds what was not written");
        given.clear();
        epochstart = sink.size();
        return;
    }
    check(arrived + std::string(s.mem, s.pending) == given,
          "output: sink and waiting bytes differ");
}

std::vector<char> makedata(std::uint32_t len, bool text)
{
    std::vector<char> data(len + (text ? 1 : 0));
    for (std::uint32_t i = 0; i < len; ++i)
        data[i] = databyte(datacount + i);
    if (text)
        data[len] = '\0';
    return data;
}

void refillop()
{
    const std::uint32_t before = in.stream.pending;
    const std::int32_t r = iobuf_refill(&in.stream);
    check(before == 0 || r == static_cast<std::int32_t>(before), "refill read with bytes unread");
    check(r <= 0 || r == static_cast<std::int32_t>(in.stream.pending),
          "refill: result is not pending");
    check(r > 0 || in.stream.pending == 0, "refill: a failed or empty read changed the stream");
    check(r != -1 || errno == failerrno, "refill: errno is not the failed read's");
}

void consumeop()
{
    if (in.stream.pending == 0)
        return;
    const std::uint32_t n = next() % (in.stream.pending + 1);
    const char *front = iobuf_front(&in.stream);
    for (std::uint32_t i = 0; i < n; ++i)
        check(front[i] == sourcebyte(got + i), "front: wrong bytes");
    iobuf_consume(&in.stream, n);
    got += n;
}

// iobuf_read, or iobuf_readblock when block is set.
void readop(bool block)
{
    const std::uint32_t before = in.stream.pending;
    const std::uint32_t len = length(in.cap);
    std::vector<char> to(len);
    const bool direct = before == 0 && len >= in.cap;
    lastask = 0;
    const std::int32_t r = block ? iobuf_readblock(&in.stream, to.data(), len)
                                 : iobuf_read(&in.stream, to.data(), len);
    if (direct)
        check(lastask == (block ? in.cap : len), "read: direct transfer of the wrong length");
    if (before != 0)
        check(r == static_cast<std::int32_t>(len < before ? len : before),
              "read: not what the stream held");
    check(r <= static_cast<std::int32_t>(len), "read: more than asked");
    check(r != -1 || errno == failerrno, "read: errno is not the failed read's");
    for (std::int32_t i = 0; i < r; ++i)
        check(to[static_cast<std::size_t>(i)] == sourcebyte(got + static_cast<std::size_t>(i)),
              "read: wrong bytes delivered");
    if (r > 0)
        got += static_cast<std::size_t>(r);
}

// One read-side operation: refill, take from the front, read or readblock.
void inputop(std::uint8_t op)
{
    failerrno = -1;
    if (op == 0)
        refillop();
    else if (op == 1)
        consumeop();
    else
        readop(op == 3);
    checkinput();
}

// How many bytes wait after a successful write of len bytes with before waiting: write and
// writefull (form 0 and 1) keep data that fits; writefull flushes whole capacities only, write
// sends what exceeds the capacity in pieces of at least 8192; writenow (form 2) keeps nothing.
std::uint32_t waiting(int form, std::uint32_t before, std::uint32_t len, std::uint32_t cap)
{
    if (form == 2)
        return 0;
    if (len <= cap - before)
        return before + len;
    if (form == 1)
        return (before + len - 1) % cap + 1;
    const std::uint32_t chunk = cap > 8192 ? cap : 8192;
    while (len > cap)
        len -= chunk < len ? chunk : len;
    return len;
}

// One write-side operation: a flush, or one of the three forms with data or with a text.
void outputop(std::uint8_t op)
{
    iobuf *s = &out.stream;
    failerrno = -1;
    if (op == 6) {
        checkoutput(iobuf_flush(s) == -1);
        return;
    }
    const int form = op % 3;
    const bool text = op >= 3;
    const std::uint32_t len = length(out.cap);
    const std::vector<char> data = makedata(len, text);
    datacount += len;
    given.append(data.data(), len);
    const std::uint32_t before = s->pending;
    std::int32_t r = 0;
    if (form == 0)
        r = text ? iobuf_writestr(s, data.data()) : iobuf_write(s, data.data(), len);
    else if (form == 1)
        r = text ? iobuf_writefullstr(s, data.data()) : iobuf_writefull(s, data.data(), len);
    else
        r = text ? iobuf_writenowstr(s, data.data()) : iobuf_writenow(s, data.data(), len);
    check(r == 0 || r == -1, "write: result is neither 0 nor -1");
    check(r == -1 || s->pending == waiting(form, before, len, out.cap),
          "write: the wrong number of bytes left waiting");
    checkoutput(r == -1);
}

// iobuf_copy: what it consumed from the input, and on a failed write the bytes it offered,
// were given to the output.
void copyop()
{
    failerrno = -1;
    const std::size_t from = got;
    const std::int32_t r = iobuf_copy(&out.stream, &in.stream);
    check(r == 0 || r == -2 || r == -3, "copy: unknown result");
    check(r != -2 || in.stream.pending == 0, "copy: bytes unread after a failed read");
    got = produced - in.stream.pending;
    const std::size_t offered = got + (r == -3 ? in.stream.pending : 0);
    for (std::size_t i = from; i < offered; ++i)
        given += sourcebyte(i);
    if (r == -2)
        check(errno == failerrno, "copy: errno is not the failed read's");
    checkinput();
    checkoutput(r == -3);
}

void setup(side &s, transferfn op, std::int32_t fd)
{
    s.cap = capacity();
    s.mem.assign(s.cap, '\0');
    iobuf_init(&s.stream, op, fd, s.mem.data(), s.cap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    script = {data, size, 0};
    produced = got = datacount = epochstart = 0;
    sink.clear();
    given.clear();
    setup(in, fuzzread, infd);
    setup(out, fuzzwrite, outfd);
    checkinput();
    checkoutput(false);
    for (int ops = 0; ops < 64 && more(); ++ops) {
        const std::uint8_t op = next() % 12;
        if (op < 4)
            inputop(op);
        else if (op < 11)
            outputop(static_cast<std::uint8_t>(op - 4));
        else
            copyop();
    }
    return 0;
}
