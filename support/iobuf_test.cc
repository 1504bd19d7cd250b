/*
 * Tests the streams against a scripted reader and writer that stand in for descriptors, so that
 * short transfers, interruptions and failures come exactly when a test wants them. Tables drive
 * the ordinary input and output cases: a row gives the state before, the transfers expected and
 * the state after. Separate tests cover failures, copying and the byte routines, and random runs
 * then push whole sources through two streams. The two fakes are shared globals, so they are reset
 * before each fixture test and again between cases. Content is judged by comparing the source with
 * the sink plus whatever still waits.
 */
#include "support/iobuf.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// ---- A fake descriptor on each side: every call logged, results scripted.

struct call {
    std::int32_t fd;
    // Kept to compare addresses: it tells whether a transfer used the stream's memory or the
    // caller's area. The buffer may be gone by the time a later test step looks at the log.
    const char *area;
    std::uint32_t len;
    std::string bytes;  // a write: the bytes offered; a read: the bytes delivered
};

// What one transfer returns: a positive number caps the count moved, 0 returns 0,
// -1 fails with err.
struct step {
    // The cap may exceed what is asked for or what the source still holds; the fakes then move the
    // smaller count.
    std::int32_t result;
    int err;
};

// State of one side. Assigning an empty value clears the log, script, chooser, source and sink
// together, which is how tests start afresh.
struct fakeside {
    std::vector<call> calls;
    std::deque<step> script;                     // used first, one entry a call
    std::function<step(std::uint32_t)> chooser;  // then this; without it, move everything
    std::string source;                          // what reads deliver
    // Offset of the next source byte to deliver. Once it reaches the end of source, a read returns
    // 0, which the streams take as end of input.
    std::size_t sourcepos = 0;
    std::string sink;  // what writes accepted
};

// These are globals because a transfer function receives only a descriptor, an area and a length,
// with no place for a context pointer.
fakeside reader;
fakeside writer;

// The two descriptors differ, so a stream that passed on the wrong one would show up in the log.
constexpr std::int32_t infd = 7;
constexpr std::int32_t outfd = 9;

step nextstep(fakeside &side, std::uint32_t len)
{
    if (!side.script.empty()) {
        // The step is copied, not referenced, because the pop destroys the entry.
        const step s = side.script.front();
        side.script.pop_front();
        return s;
    }
    if (side.chooser)
        return side.chooser(len);
    // A test can therefore script just the first few transfers and let the rest complete in full.
    return {static_cast<std::int32_t>(len), 0};
}

std::int32_t fakeread(std::int32_t fd, char *area, std::uint32_t len)
{
    const step s = nextstep(reader, len);
    // The call is logged before its result is applied, so interrupted and failed transfers count
    // in calls too.
    reader.calls.push_back({fd, area, len, ""});
    if (s.result <= 0) {
        // errno is set for a result of 0 as well, normally to 0, so a test can tell an errno set
        // by the stream code from one left by the fake.
        errno = s.err;
        return s.result;
    }
    std::size_t n = std::min<std::size_t>(len, static_cast<std::size_t>(s.result));
    // The count is the least of the length asked for, the scripted cap and the source left. With 3
    // bytes left and 8 asked for, an uncapped read delivers 3.
    n = std::min(n, reader.source.size() - reader.sourcepos);
    std::memcpy(area, reader.source.data() + reader.sourcepos, n);
    reader.sourcepos += n;
    reader.calls.back().bytes.assign(area, n);
    return static_cast<std::int32_t>(n);
}

std::int32_t fakewrite(std::int32_t fd, char *area, std::uint32_t len)
{
    const step s = nextstep(writer, len);
    // The whole offered area is copied even when fewer bytes, or none, are accepted; only accepted
    // bytes reach the sink.
    writer.calls.push_back({fd, area, len, std::string(area, len)});
    if (s.result <= 0) {
        errno = s.err;
        return s.result;
    }
    const std::uint32_t n = std::min(len, static_cast<std::uint32_t>(s.result));
    writer.sink.append(area, n);
    return static_cast<std::int32_t>(n);
}

// Bytes that differ from their neighbours and are never NUL, so the text forms can use them.
std::string pattern(std::size_t n, unsigned salt = 0)
{
    std::string s(n, '\0');
    // The remainder is 0 to 254, so adding 1 gives 1 to 255. Neighbours differ by 37 modulo 255
    // and the sequence repeats only after 255 bytes, so a small shift or a lost byte changes the
    // comparison.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(1 + (i * 37 + salt) % 255);
    return s;
}

// Reduces a log to the lengths asked for, so that a whole run of transfers compares with one list.
// A short write shows as a smaller length in the next entry.
std::vector<std::uint32_t> lengths(const std::vector<call> &calls)
{
    std::vector<std::uint32_t> v;
    for (const call &c : calls)
        v.push_back(c.len);
    return v;
}

std::uint32_t size32(const std::string &s) { return static_cast<std::uint32_t>(s.size()); }

class streams : public ::testing::Test {
protected:
    // Without this, script entries or a chooser left by one test would steer the transfers of the
    // next.
    void SetUp() override
    {
        reader = {};
        writer = {};
    }
};

// ---- Input streams: each scenario a run of steps on one stream, checked after every step.

enum class inop { refill, read, readblock, consume };

// One operation with its expected outcome. The last three fields describe the stream after the
// step, and pending and bound add up to the scenario's capacity in each row.
struct instep {
    inop op;
    std::uint32_t len;   // read length, or consume count
    // No row expects more than one transfer, because a read or refill makes one request unless it
    // is interrupted, and these rows script no interruptions.
    std::uint32_t asks;  // length of the one transfer expected; 0 when none is
    step gives;          // what that transfer returns
    bool direct;         // the transfer goes into the caller's area, not the memory
    std::int32_t result;
    std::uint32_t pending;
    std::uint32_t bound;
};

// The steps share one stream, so each row starts from the state the row before it left. In the
// worked example, 100 bytes refilled into 256 give bound 156, and a read of 30 then leaves 70
// pending at bound 186.
struct inscenario {
    const char *name;
    std::uint32_t capacity;
    std::vector<instep> steps;
};

// clang-format off
const inscenario inscenarios[] = {
    {"worked example: refill, short reads, direct read and readblock", 256, {
        {inop::refill,    0,   256, {100, 0}, false, 100, 100, 156},
        {inop::read,      30,  0,   {},       false, 30,  70,  186},
        {inop::read,      500, 0,   {},       false, 70,  0,   256},
        {inop::read,      100, 256, {100, 0}, false, 100, 0,   256},
        {inop::read,      500, 500, {500, 0}, true,  500, 0,   256},
        {inop::readblock, 500, 256, {500, 0}, true,  256, 0,   256},
    }},
    {"read of the capacity on an empty stream reads directly", 64, {
        {inop::read, 64, 64, {64, 0}, true, 64, 0, 64},
    }},
    {"read of one less than the capacity refills first", 64, {
        {inop::read, 63, 64, {64, 0}, false, 63, 1, 63},
        {inop::read, 63, 0,  {},      false, 1,  0, 64},
    }},
    {"read of 0 refills and keeps the bytes for the next call", 64, {
        {inop::read, 0,   64, {40, 0}, false, 0,  40, 24},
        {inop::read, 100, 0,  {},      false, 40, 0,  64},
    }},
    {"read of 0 passes on end of input and failure", 64, {
        {inop::read, 0, 64, {0, 0},    false, 0,  0, 64},
        {inop::read, 0, 64, {-1, EIO}, false, -1, 0, 64},
    }},
    {"refill that fills the memory leaves bound 0", 64, {
        {inop::refill, 0,  64, {64, 0}, false, 64, 64, 0},
        {inop::read,   64, 0,  {},      false, 64, 0,  64},
    }},
    {"refill moves overlapping bytes to the end intact", 11, {
        {inop::refill,  0, 11, {9, 0}, false, 9, 9, 2},
        {inop::consume, 9, 0,  {},     false, 0, 0, 11},
        {inop::refill,  0, 11, {6, 0}, false, 6, 6, 5},
        {inop::consume, 6, 0,  {},     false, 0, 0, 11},
        {inop::refill,  0, 11, {1, 0}, false, 1, 1, 10},
    }},
    {"refill at end or after a failure leaves the stream empty", 16, {
        {inop::refill, 0, 16, {0, 0},       false, 0,  0, 16},
        {inop::refill, 0, 16, {-1, ENOSPC}, false, -1, 0, 16},
        {inop::refill, 0, 16, {5, 0},       false, 5,  5, 11},
    }},
    {"refill with bytes unread reads nothing; consume moves the front", 16, {
        {inop::refill,    0,   16, {5, 0}, false, 5, 5, 11},
        {inop::refill,    0,   0,  {},     false, 5, 5, 11},
        {inop::consume,   3,   0,  {},     false, 0, 2, 14},
        {inop::readblock, 500, 0,  {},     false, 2, 0, 16},
    }},
};
// clang-format on

TEST_F(streams, input_scenarios)
{
    for (const inscenario &sc : inscenarios) {
        SCOPED_TRACE(sc.name);
        reader = {};
        // 4000 bytes exceed what any scenario reads, so a result of 0 comes only from a scripted
        // step and never from running out.
        reader.source = pattern(4000);
        std::vector<char> mem(sc.capacity);
        iobuf in;
        iobuf_init(&in, fakeread, infd, mem.data(), sc.capacity);
        // Tracks what the caller has taken, not what the fake has delivered; the difference is
        // what lies unread in the stream.
        std::size_t pos = 0;  // source bytes delivered or consumed so far
        int n = 0;
        for (const instep &st : sc.steps) {
            SCOPED_TRACE(testing::Message() << "step " << ++n);
            const std::size_t before = reader.calls.size();
            // An entry is queued only when a transfer is expected. An unexpected one would still
            // be served in full and then fail the call count below.
            if (st.asks != 0)
                reader.script.push_back(st.gives);
            // The extra byte keeps the vector from being empty when the length is 0, so its data
            // pointer is usable.
            std::vector<char> to(st.len + 1);
            std::int32_t r = 0;
            // clang-format off
            switch (st.op) {
            case inop::refill: r = iobuf_refill(&in); break;
            case inop::read: r = iobuf_read(&in, to.data(), st.len); break;
            case inop::readblock: r = iobuf_readblock(&in, to.data(), st.len); break;
            // Consuming returns nothing, so r stays 0 and the rows list 0 as the result; the
            // position moves by the count instead.
            case inop::consume: iobuf_consume(&in, st.len); pos += st.len; break;
            }
            // clang-format on
            ASSERT_EQ(reader.calls.size(), before + (st.asks != 0 ? 1 : 0));
            if (st.asks != 0) {
                const call &c = reader.calls.back();
                EXPECT_EQ(c.fd, infd);
                EXPECT_EQ(c.len, st.asks);
                // Here a direct read is told apart from a buffered one: the bytes delivered would
                // be the same either way.
                EXPECT_EQ(c.area, st.direct ? to.data() : mem.data());
            }
            EXPECT_EQ(r, st.result);
            // errno means something only after a failure, so other results leave it unchecked.
            if (r == -1) {
                EXPECT_EQ(errno, st.gives.err);
            }
            EXPECT_EQ(in.pending, st.pending);
            EXPECT_EQ(in.bound, st.bound);
            EXPECT_EQ(iobuf_front(&in), mem.data() + in.bound);
            // A positive refill result counts bytes that are still unread, so it must not advance
            // the position.
            if (r > 0 && st.op != inop::refill) {
                EXPECT_EQ(std::string(to.data(), static_cast<std::size_t>(r)),
                          reader.source.substr(pos, static_cast<std::size_t>(r)));
                pos += static_cast<std::size_t>(r);
            }
            // Checks that the unread bytes are the next ones in the source, which also proves that
            // the move to the end of the memory kept them intact.
            EXPECT_EQ(std::string(iobuf_front(&in), in.pending),
                      reader.source.substr(pos, in.pending));
        }
    }
}

// ---- Output streams: one write operation on a stream with bytes already waiting.

enum class outop { write, writestr, writefull, writefullstr, writenow, writenowstr };

// One write and the transfers it should cause. With capacity 4, 1 byte waiting and 6 more through
// writefullstr, 3 bytes fill the memory, one transfer of 4 goes out and 3 bytes are left pending.
struct outcase {
    const char *name;
    std::uint32_t capacity;
    // Must not exceed the capacity, because these bytes are put in place by an ordinary write that
    // has to make no transfer.
    std::uint32_t waiting;
    outop op;
    std::uint32_t len;
    // Lengths asked for, in order, including the flush of waiting bytes. The fake accepts
    // everything here, so no length is a repeat after a short write.
    std::vector<std::uint32_t> transfers;
    std::uint32_t pending;
};

// clang-format off
const outcase outcases[] = {
    {"write: waiting bytes flushed, then two direct pieces", 8192, 100, outop::write, 2 * 8192 + 50, {100, 8192, 8192}, 50},
    {"writefull: every flush a whole capacity", 8192, 100, outop::writefull, 2 * 8192 + 50, {8192, 8192}, 150},
    {"write past a small empty stream goes out in one piece", 256, 0, outop::write, 300, {300}, 0},
    {"write of 8192 + 100 on 4096: one piece, the rest waits", 4096, 0, outop::write, 8192 + 100, {8192}, 100},
    {"a small stream writes large data in 8192-byte pieces", 256, 0, outop::write, 20000, {8192, 8192, 3616}, 0},
    {"a stream above 8192 writes pieces of its capacity", 10000, 0, outop::write, 25000, {10000, 10000}, 5000},
    {"write of exactly room fills the memory without a transfer", 256, 100, outop::write, 156, {}, 256},
    {"write into a full stream flushes it first", 256, 256, outop::write, 1, {256}, 1},
    {"write of the capacity with bytes waiting flushes them and buffers all", 256, 100, outop::write, 256, {100}, 256},
    {"write of one more than the capacity goes out directly", 256, 0, outop::write, 257, {257}, 0},
    {"write of 0 changes nothing", 256, 100, outop::write, 0, {}, 100},
    {"writefull of exactly room makes no transfer", 256, 100, outop::writefull, 156, {}, 256},
    {"writefull into a full stream flushes it, then buffers", 256, 256, outop::writefull, 1, {256}, 1},
    {"writenow flushes, then sends the data past the memory", 256, 100, outop::writenow, 50, {100, 50}, 0},
    {"writenow of 0 bytes only flushes", 256, 100, outop::writenow, 0, {100}, 0},
    {"writestr writes the text without its NUL", 4, 0, outop::writestr, 6, {6}, 0},
    {"writefullstr writes the text without its NUL", 4, 1, outop::writefullstr, 6, {4}, 3},
    {"writenowstr writes the text without its NUL", 4, 1, outop::writenowstr, 6, {1, 6}, 0},
};
// clang-format on

TEST_F(streams, output_cases)
{
    for (const outcase &oc : outcases) {
        SCOPED_TRACE(oc.name);
        writer = {};
        std::vector<char> mem(oc.capacity);
        iobuf out;
        iobuf_init(&out, fakewrite, outfd, mem.data(), oc.capacity);
        // Different salts give the waiting bytes and the new data different values at the same
        // index, so mixing them up is noticed.
        const std::string waiting = pattern(oc.waiting, 1);
        const std::string data = pattern(oc.len, 2);
        ASSERT_EQ(iobuf_write(&out, waiting.data(), oc.waiting), 0);
        // Confirms that the setup only buffered; otherwise its transfers would be counted against
        // the operation under test.
        ASSERT_TRUE(writer.calls.empty());
        std::int32_t r = -1;
        // clang-format off
        switch (oc.op) {
        case outop::write: r = iobuf_write(&out, data.data(), oc.len); break;
        case outop::writestr: r = iobuf_writestr(&out, data.c_str()); break;
        case outop::writefull: r = iobuf_writefull(&out, data.data(), oc.len); break;
        case outop::writefullstr: r = iobuf_writefullstr(&out, data.c_str()); break;
        case outop::writenow: r = iobuf_writenow(&out, data.data(), oc.len); break;
        case outop::writenowstr: r = iobuf_writenowstr(&out, data.c_str()); break;
        }
        // clang-format on
        EXPECT_EQ(r, 0);
        EXPECT_EQ(lengths(writer.calls), oc.transfers);
        for (const call &c : writer.calls)
            EXPECT_EQ(c.fd, outfd);
        EXPECT_EQ(out.pending, oc.pending);
        EXPECT_EQ(out.bound, oc.capacity);
        // What was sent followed by what still waits must be everything written, in order. This
        // holds for each form, however it splits the data.
        EXPECT_EQ(writer.sink + std::string(mem.data(), out.pending), waiting + data);
    }
}

TEST_F(streams, flush_of_an_empty_stream_makes_no_transfer)
{
    char mem[16];
    iobuf out;
    iobuf_init(&out, fakewrite, outfd, mem, sizeof mem);
    EXPECT_EQ(iobuf_flush(&out), 0);
    EXPECT_TRUE(writer.calls.empty());
}

TEST_F(streams, failed_flush_drops_the_waiting_bytes_and_leaves_the_stream_usable)
{
    char mem[16];
    iobuf out;
    iobuf_init(&out, fakewrite, outfd, mem, sizeof mem);
    ASSERT_EQ(iobuf_write(&out, "lost", 4), 0);
    // The flush asks for 4 bytes and 2 are accepted, then the request for the other 2 fails. So
    // \"lo\" has reached the sink and \"st\" is dropped.
    writer.script = {{2, 0}, {-1, ENOSPC}};
    EXPECT_EQ(iobuf_flush(&out), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(out.pending, 0u);
    EXPECT_EQ(out.bound, 16u);
    EXPECT_EQ(lengths(writer.calls), (std::vector<std::uint32_t> {4, 2}));
    ASSERT_EQ(iobuf_write(&out, "kept", 4), 0);
    EXPECT_EQ(iobuf_flush(&out), 0);
    // A failed flush that kept its bytes would send \"lost\" or \"st\" again before the new text.
    EXPECT_EQ(writer.sink, "lokept");
}

TEST_F(streams, failed_writes_leave_nothing_of_the_data_waiting)
{
    char mem[16];
    iobuf out;
    const std::string big = pattern(40);

    // the flush before the data fails: the data is not stored
    iobuf_init(&out, fakewrite, outfd, mem, sizeof mem);
    // These 10 bytes leave room for 6, so the next 10 cannot be stored without a flush.
    ASSERT_EQ(iobuf_write(&out, "0123456789", 10), 0);
    writer.script = {{-1, EPIPE}};
    EXPECT_EQ(iobuf_write(&out, "abcdefghij", 10), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(out.pending, 0u);
    // One transfer of 10 shows that only the old bytes were offered and that the failure ended the
    // write.
    EXPECT_EQ(lengths(writer.calls), (std::vector<std::uint32_t> {10}));

    // the direct piece fails
    writer = {};
    // 40 bytes exceed the 16 of the memory and nothing waits, so the first transfer comes straight
    // from the caller's data.
    writer.script = {{-1, EIO}};
    EXPECT_EQ(iobuf_write(&out, big.data(), size32(big)), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(out.pending, 0u);

    // writefull: the bytes copied on the failing pass are dropped
    writer = {};
    // The first pass copies 16 of the 40 bytes and flushes them, and that flush fails.
    writer.script = {{-1, ENOSPC}};
    EXPECT_EQ(iobuf_writefull(&out, big.data(), size32(big)), -1);
    EXPECT_EQ(out.pending, 0u);
    EXPECT_EQ(lengths(writer.calls), (std::vector<std::uint32_t> {16}));

    // writenow: a failed flush writes none of the data
    writer = {};
    ASSERT_EQ(iobuf_write(&out, "0123", 4), 0);
    writer.script = {{-1, ENOSPC}};
    EXPECT_EQ(iobuf_writenow(&out, big.data(), size32(big)), -1);
    // Only the flush of 4 was tried; sending the data after losing earlier bytes would leave a gap
    // in the output.
    EXPECT_EQ(lengths(writer.calls), (std::vector<std::uint32_t> {4}));
}

// ---- retryop and writeall.

TEST_F(streams, writeall_continues_after_short_writes_and_interruptions)
{
    const std::string data = pattern(10);
    // The first call moves 3 of 10. The next is interrupted and repeated at 7, moving 4, and the
    // last 3 bytes go through after two more interruptions, once the script is empty.
    writer.script = {{3, 0}, {-1, EINTR}, {4, 0}, {-1, EINTR}, {-1, EINTR}};
    EXPECT_EQ(writeall(fakewrite, outfd, data.data(), 10), 0);
    EXPECT_EQ(lengths(writer.calls), (std::vector<std::uint32_t> {10, 7, 7, 3, 3, 3}));
    // The fourth call starts after the 3 and 4 bytes already accepted, so an interruption neither
    // skips nor resends data.
    EXPECT_EQ(writer.calls[3].area, data.data() + 7);
    EXPECT_EQ(writer.sink, data);
}

TEST_F(streams, interruptions_are_repeated_without_limit)
{
    // Large enough that a retry limit of any ordinary size would show as a failure.
    const std::deque<step> storm(100000, step {-1, EINTR});

    writer.script = storm;
    EXPECT_EQ(writeall(fakewrite, outfd, "abc", 3), 0);
    // The extra call is the one that finds the script empty and moves the data.
    EXPECT_EQ(writer.calls.size(), storm.size() + 1);
    EXPECT_EQ(writer.sink, "abc");

    reader.source = "xyz";
    reader.script = storm;
    char mem[8];
    iobuf in;
    iobuf_init(&in, fakeread, infd, mem, sizeof mem);
    // The refill asks for 8 bytes but the source holds 3, so a short count still ends the retries.
    EXPECT_EQ(iobuf_refill(&in), 3);
    EXPECT_EQ(reader.calls.size(), storm.size() + 1);
}

TEST_F(streams, other_errors_end_the_transfer_at_once)
{
    writer.script = {{-1, ENOSPC}};
    // The one scripted failure is followed by a writer that would accept everything, so a wrong
    // retry would return 0 here.
    EXPECT_EQ(writeall(fakewrite, outfd, "abc", 3), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(writer.calls.size(), 1u);

    char area[4];
    reader.script = {{-1, EBADF}};
    EXPECT_EQ(retryop(fakeread, infd, area, sizeof area), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(reader.calls.size(), 1u);
}

TEST_F(streams, a_write_that_moves_nothing_fails_with_eio)
{
    writer.script = {{0, 0}};
    // The fake also sets errno to 0 with its result of 0, so the EIO below can only come from
    // writeall.
    errno = 0;
    EXPECT_EQ(writeall(fakewrite, outfd, "abc", 3), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(writer.calls.size(), 1u);

    // after some progress, and through a flush
    writer = {};
    // Of the 6 bytes 2 are accepted, then the request for the other 4 moves nothing and ends the
    // flush.
    writer.script = {{2, 0}, {0, 0}};
    char mem[16];
    iobuf out;
    iobuf_init(&out, fakewrite, outfd, mem, sizeof mem);
    ASSERT_EQ(iobuf_write(&out, "abcdef", 6), 0);
    EXPECT_EQ(iobuf_flush(&out), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(lengths(writer.calls), (std::vector<std::uint32_t> {6, 4}));
}

// ---- iobuf_copy.

TEST_F(streams, copy_moves_every_byte_and_leaves_the_last_part_waiting)
{
    reader.source = pattern(20000);
    // The reads deliver 100, 5000, 8192 and 6708 bytes, with one interruption between the first
    // two. The output flushes 5100 and then 8192, so 6708 bytes are waiting when the input ends.
    reader.script = {{100, 0}, {-1, EINTR}, {5000, 0}};
    char inmem[8192];
    char outmem[8192];
    iobuf in;
    iobuf out;
    iobuf_init(&in, fakeread, infd, inmem, sizeof inmem);
    iobuf_init(&out, fakewrite, outfd, outmem, sizeof outmem);
    EXPECT_EQ(iobuf_copy(&out, &in), 0);
    // The copy does not flush its output, so the caller has to do it before the sink is complete.
    EXPECT_NE(out.pending, 0u);
    EXPECT_EQ(iobuf_flush(&out), 0);
    EXPECT_EQ(writer.sink, reader.source);
}

TEST_F(streams, copy_at_end_of_input_leaves_the_output_as_it_was)
{
    char inmem[16];
    char outmem[16];
    iobuf in;
    iobuf out;
    iobuf_init(&in, fakeread, infd, inmem, sizeof inmem);
    iobuf_init(&out, fakewrite, outfd, outmem, sizeof outmem);
    // The source is empty, so the first read already ends the copy, and these 4 bytes must stay
    // where they are.
    ASSERT_EQ(iobuf_write(&out, "wait", 4), 0);
    EXPECT_EQ(iobuf_copy(&out, &in), 0);
    EXPECT_EQ(out.pending, 4u);
    EXPECT_TRUE(writer.calls.empty());
}

TEST_F(streams, copy_tells_read_failures_from_write_failures)
{
    char inmem[16];
    char outmem[4];
    iobuf in;
    iobuf out;
    iobuf_init(&in, fakeread, infd, inmem, sizeof inmem);
    iobuf_init(&out, fakewrite, outfd, outmem, sizeof outmem);
    reader.source = pattern(100);

    // The script has this one entry, so later reads in this test succeed and the same input stream
    // can be used again.
    reader.script = {{-1, EIO}};
    EXPECT_EQ(iobuf_copy(&out, &in), -2);
    EXPECT_EQ(errno, EIO);

    // 16 bytes do not fit in 4, so the write goes out directly and fails
    writer.script = {{-1, ENOSPC}};
    EXPECT_EQ(iobuf_copy(&out, &in), -3);
    EXPECT_EQ(errno, ENOSPC);
    // The input was filled by the read and is consumed only after a successful write, so all 16
    // bytes are still there for a retry.
    EXPECT_EQ(in.pending, 16u);
    EXPECT_EQ(std::string(iobuf_front(&in), in.pending), reader.source.substr(0, 16));

    // the kept bytes go out first when the copy is tried again
    EXPECT_EQ(iobuf_copy(&out, &in), 0);
    EXPECT_EQ(iobuf_flush(&out), 0);
    // Equality over all 100 bytes shows that the failed attempt neither lost nor repeated
    // anything.
    EXPECT_EQ(writer.sink, reader.source);
}

// ---- Byte routines: every length through the four-byte passes and the tail.

TEST(bytes, copy_forward_and_back_handle_every_tail_and_overlap)
{
    // Lengths up to 13 give zero to three four-byte passes with each tail of 0 to 3 bytes. Shifts
    // up to 5 cover overlaps within one pass and beyond it, and the furthest byte touched, at
    // offset 25, stays inside the 32.
    for (std::uint32_t n = 0; n <= 13; ++n) {
        for (std::uint32_t shift = 0; shift <= 5; ++shift) {
            SCOPED_TRACE(testing::Message() << "n " << n << " shift " << shift);
            const std::string start = pattern(32);

            // bytecopy: destination below the source, or apart
            std::string got = start;
            std::string want = start;
            bytecopy(got.data() + 8, n, got.data() + 8 + shift);
            // memmove allows overlap in either direction, so it gives the expected result for both
            // routines.
            std::memmove(want.data() + 8, want.data() + 8 + shift, n);
            // Comparing the whole string also catches bytes written before or after the target
            // range.
            EXPECT_EQ(got, want);

            // bytecopyback: destination above the source, or apart
            got = start;
            want = start;
            bytecopyback(got.data() + 8 + shift, n, got.data() + 8);
            std::memmove(want.data() + 8 + shift, want.data() + 8, n);
            EXPECT_EQ(got, want);
        }
    }
}

TEST(bytes, textlen_counts_up_to_the_first_nul)
{
    for (std::size_t n = 0; n <= 13; ++n) {
        // The pattern holds no NUL, so the first one is at offset n. The bytes after it would
        // lengthen the result if the scan missed it.
        std::string text = pattern(n) + '\0' + pattern(8);
        EXPECT_EQ(textlen(text.c_str()), n);
    }
}

// ---- Random runs: bytes read from one stream are written to another in random pieces.

TEST_F(streams, random_runs_deliver_every_byte_in_order)
{
    // The seed fixes the generator's sequence, so a failing run can be repeated from the number in
    // the trace.
    for (unsigned seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        // Gives 0 to n - 1; n must not be 0, since it is the divisor.
        auto below = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
        // short transfers of any size, and an interruption one time in four
        auto chooser = [&below](std::uint32_t len) {
            if (below(4) == 0)
                return step {-1, EINTR};
            if (below(2) == 0)
                return step {static_cast<std::int32_t>(len), 0};
            // At least 1 byte moves, so a write never looks stuck and a read gives 0 only when the
            // source is used up.
            return step {static_cast<std::int32_t>(1 + below(len)), 0};
        };
        reader = {};
        writer = {};
        reader.chooser = chooser;
        writer.chooser = chooser;
        reader.source.resize(below(6000));
        // Unlike pattern, these bytes may be NUL, which is why the text forms below need a test
        // before use.
        for (char &c : reader.source)
            c = static_cast<char>(rng());

        // Capacities from 1 to 300 make full and empty streams frequent, while 8192 lets many
        // pieces stay buffered.
        const std::uint32_t incap = below(4) == 0 ? 8192 : 1 + below(300);
        const std::uint32_t outcap = below(4) == 0 ? 8192 : 1 + below(300);
        std::vector<char> inmem(incap);
        std::vector<char> outmem(outcap);
        iobuf in;
        iobuf out;
        iobuf_init(&in, fakeread, infd, inmem.data(), incap);
        iobuf_init(&out, fakewrite, outfd, outmem.data(), outcap);

        // The longest request is three times the input capacity, at most 3 * 8192 bytes, so it
        // fits.
        std::vector<char> buf(3 * 8192 + 1);
        bool atend = false;
        while (!atend) {
            const std::uint32_t len = below(3 * incap + 1);
            std::int32_t r = 0;
            const char *got = buf.data();
            // A read of length 0 returns 0 without the input being at its end, so that result must
            // not stop the loop.
            bool asked = len != 0;  // whether a result of 0 means end of input
            switch (below(7)) {
            case 0:
            case 1:
                r = iobuf_read(&in, buf.data(), len);
                break;
            case 2:
                r = iobuf_readblock(&in, buf.data(), len);
                break;
            case 3:
            case 4:
                // take some of the refilled bytes, perhaps none
                r = iobuf_refill(&in);
                got = iobuf_front(&in);
                // Settled before r is replaced by a random count, which may itself be 0 while
                // bytes remain.
                asked = r == 0;
                if (r > 0)
                    r = static_cast<std::int32_t>(below(static_cast<std::uint32_t>(r) + 1));
                break;
            case 5:
                asked = false;
                // A successful flush leaves r at 0, so the write step below gets an empty piece.
                r = iobuf_flush(&out);
                break;
            case 6:
                asked = false;
                if (below(20) == 0) {
                    ASSERT_EQ(iobuf_copy(&out, &in), 0);
                    // A copy returns 0 only at end of input, so there is nothing left to read
                    // afterwards.
                    atend = true;
                }
                break;
            }
            ASSERT_GE(r, 0);
            const std::string piece(got, static_cast<std::size_t>(r));
            // A pointer other than buf marks the refill case, where the bytes were only looked at
            // and still have to be taken. The read functions have already advanced the stream.
            if (got != buf.data())
                iobuf_consume(&in, static_cast<std::uint32_t>(r));
            ASSERT_EQ(in.bound + in.pending, incap);
            if (asked && r == 0) {
                // An end reported early would lose data, so the source must be fully delivered by
                // now.
                ASSERT_EQ(reader.sourcepos, reader.source.size());
                atend = true;
            }

            const std::uint32_t n = size32(piece);
            // A text form stops at the first NUL and would cut such a piece short, so pieces that
            // contain one use the length-based form.
            const bool text = piece.find('\0') == std::string::npos;
            switch (below(4)) {
            case 0:
                r = text ? iobuf_writestr(&out, piece.c_str()) : iobuf_write(&out, piece.data(), n);
                break;
            case 1:
                r = iobuf_write(&out, piece.data(), n);
                break;
            case 2:
                r = text ? iobuf_writefullstr(&out, piece.c_str())
                         : iobuf_writefull(&out, piece.data(), n);
                break;
            case 3:
                r = text ? iobuf_writenowstr(&out, piece.c_str())
                         : iobuf_writenow(&out, piece.data(), n);
                break;
            }
            ASSERT_EQ(r, 0);
            ASSERT_EQ(out.bound, outcap);
            ASSERT_LE(out.pending, out.bound);
        }
        // The last pieces may still be waiting in the output memory when the loop ends.
        ASSERT_EQ(iobuf_flush(&out), 0);
        EXPECT_EQ(writer.sink, reader.source);
        // A zero-length read could return 0 and pass for end of input, and a zero-length write
        // would count as no progress, so neither may be requested.
        for (const call &c : reader.calls)
            EXPECT_NE(c.len, 0u);
        for (const call &c : writer.calls)
            EXPECT_NE(c.len, 0u);
    }
}

}  // namespace
