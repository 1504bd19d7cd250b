/*
 * Checks errout and errexit by the writes they cause, not only by their results. errout runs in
 * the test process: the fixture points the global reportstream at a recording stream and
 * afterwards puts errstream back. errexit ends its process, so each of its tests forks a child
 * through runchild, which returns the wait status and the packets that arrived. Both halves set
 * errno just before the call, because the text in syslink comes from errno at entry.
 */
#include "support/fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/errtext.h"

namespace {

// ---- errout in this process, through a stream whose transfer function records every write.

std::vector<std::string> writes;
int failures;  // this many writes fail with ENOSPC before the rest succeed

// Records the bytes before deciding whether to fail, so a refused write still shows up in writes.
std::int32_t recordwrite(std::int32_t, char *area, std::uint32_t len)
{
    writes.emplace_back(area, len);
    if (failures > 0) {
        --failures;
        errno = ENOSPC;
        return -1;
    }
    return static_cast<std::int32_t>(len);
}

std::string joined(const std::vector<std::string> &pieces)
{
    std::string all;
    for (const std::string &p : pieces)
        all += p;
    return all;
}

class reports : public ::testing::Test {
protected:
    void SetUp() override
    {
        writes.clear();
        failures = 0;
        // The same capacity as errstream, 256 bytes, so a report is split here where it would be
        // in real use.
        iobuf_init(&stream, recordwrite, 2, mem, sizeof mem);
        reportstream = &stream;
    }
    // stream dies with the fixture, so leaving reportstream on it would make a later report in
    // this process use a dead object.
    void TearDown() override { reportstream = &errstream; }

    char mem[256];
    iobuf stream;
};

// Defined before first, which takes its address; the chain still prints first's pieces first. The
// empty and null pieces in the two links must both add nothing.
const errlink second = {nullptr, "two", "", "three"};
const errlink first = {&second, "one", nullptr, "-"};

struct reportcase {
    const char *name;
    const char *s[6];
    const errlink *chain;
    int err;
    const char *bytes;
};

// clang-format off
const reportcase reportcases[] = {
    {"no pieces and no chain give a line feed",
     {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, EIO, "\n"},
    {"empty pieces add nothing",
     {"a", "", "b", nullptr, "", nullptr}, nullptr, EIO, "ab\n"},
    {"errno 0 reads no error",
     {"x: ", nullptr, nullptr, nullptr, nullptr, nullptr}, &syslink, 0, "x: no error\n"},
    {"a chain prints its first link before its second",
     {"s1", nullptr, nullptr, nullptr, nullptr, "s6"}, &first, EIO, "s1s6one-twothree\n"},
    {"the quota report of a failed copy",
     {"install: fatal: ", "unable to write .../", "bin", "/", "bollard", ": "}, &syslink, EDQUOT,
     "install: fatal: unable to write .../bin/bollard: disk quota exceeded\n"},
    {"names show as the listings show them: controls, bidirectional ones and what is not UTF-8 "
     "as \\ooo, a backslash as two",
     {"install: fatal: ", "unable to write .../", "bin", "/", "exe\xe2\x80\xaetxt\x1b[2J\xc2\x9b\\\xff\xc3\xa9", ": "},
     &syslink, EDQUOT,
     "install: fatal: unable to write .../bin/exe\\342\\200\\256txt\\033[2J\\302\\233\\\\\\377\xc3\xa9: "
     "disk quota exceeded\n"},
};
// clang-format on

TEST_F(reports, errout_writes_pieces_then_chain_then_line_feed_in_one_write)
{
    for (const reportcase &rc : reportcases) {
        SCOPED_TRACE(rc.name);
        // SetUp runs once for the whole table, so each case has to drop the writes of the one
        // before.
        writes.clear();
        errno = rc.err;
        EXPECT_EQ(errout(rc.s[0], rc.s[1], rc.s[2], rc.s[3], rc.s[4], rc.s[5], rc.chain), 0);
        // Each report fits in 256 bytes, so nothing reaches recordwrite until the final flush.
        EXPECT_EQ(writes, std::vector<std::string> {rc.bytes});
        EXPECT_EQ(stream.pending, 0u);
    }
}

TEST_F(reports, every_report_captures_errno_into_syslink)
{
    // Every field starts out different from what a capture leaves, and the report is given no
    // chain: syslink must be refilled even when nobody prints it.
    const errlink stale = {};
    syslink = {&stale, nullptr, nullptr, nullptr};
    errno = EACCES;
    EXPECT_EQ(errout("no chain", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(syslink.next, nullptr);
    EXPECT_STREQ(syslink.s1, "access denied");
    ASSERT_NE(syslink.s2, nullptr);
    ASSERT_NE(syslink.s3, nullptr);
    EXPECT_STREQ(syslink.s2, "");
    EXPECT_STREQ(syslink.s3, "");
}

TEST_F(reports, a_failed_write_neither_stops_the_report_nor_changes_its_error_text)
{
    // the long first piece goes out on its own and fails, setting errno to ENOSPC
    const std::string longpiece(300, 'x');
    failures = 1;
    errno = EACCES;
    EXPECT_EQ(errout(longpiece.c_str(), "after: ", nullptr, nullptr, nullptr, nullptr, &syslink),
              0);
    // The flush succeeds, hence the result 0 above. Capturing errno after the first piece would
    // have printed the text of ENOSPC instead.
    EXPECT_EQ(writes, (std::vector<std::string> {longpiece, "after: access denied\n"}));
}

TEST_F(reports, errout_returns_the_result_of_the_final_flush)
{
    // "lost" and its line feed are 5 bytes and wait in the buffer, so the single failure hits the
    // flush. The failed bytes are dropped, which is why the next report is "kept" alone.
    failures = 1;
    EXPECT_EQ(errout("lost", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(stream.pending, 0u);
    EXPECT_EQ(errout("kept", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(writes.back(), "kept\n");
}

// ---- errexit in a child whose descriptor 2 is a packet socket: every write is one packet.

struct childrun {
    // As waitpid gives it. The initial -1 does not count as a normal exit, so expectexit also
    // fails when no child was started.
    int status;
    std::vector<std::string> packets;
};

childrun runchild(const std::function<void()> &body)
{
    childrun run = {-1, {}};
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair: " << errno;
        return run;
    }
    // Otherwise the child would inherit unflushed output and could write it a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        dup2(sv[1], 2);
        close(sv[1]);
        body();
        _exit(99);  // body returned: errexit did not end the process
    }
    // recv reports the end only when no write end is open; keeping this copy would leave the loop
    // below waiting forever.
    close(sv[1]);
    // A packet longer than the buffer would be cut short; the longest report here is 9001 bytes.
    char buf[65536];
    ssize_t n;
    while ((n = recv(sv[0], buf, sizeof buf, 0)) > 0)
        run.packets.emplace_back(buf, static_cast<std::size_t>(n));
    close(sv[0]);
    // Only after reading to the end, so that a child blocked on a full socket cannot deadlock with
    // the parent.
    waitpid(pid, &run.status, 0);
    return run;
}

void expectexit(const childrun &run, int code)
{
    // A failed ASSERT leaves this function only; the calling test goes on to compare the packets.
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), code);
}

TEST(errexit, reports_the_quota_failure_in_one_write_and_exits_111)
{
    const childrun run = runchild([] {
        errno = EDQUOT;
        errexit(111, "install: fatal: ", "unable to write .../", "bin", "/", "bollard", ": ",
                &syslink);
    });
    expectexit(run, 111);
    EXPECT_EQ(run.packets,
              std::vector<std::string> {
                  "install: fatal: unable to write .../bin/bollard: disk quota exceeded\n"});
}

TEST(errexit, a_report_of_256_bytes_is_one_write_and_a_longer_one_arrives_whole)
{
    struct lengthcase {
        std::size_t piece;  // the report is this piece and a line feed
        bool onewrite;
    };
    // 255 and the line feed fill the 256-byte buffer exactly and leave in one flush; 256 and the
    // line feed are one byte too many.
    const lengthcase cases[] = {{0, true}, {255, true}, {256, false}, {1000, false}, {9000, false}};
    for (const lengthcase &lc : cases) {
        SCOPED_TRACE(testing::Message() << "report of " << lc.piece + 1 << " bytes");
        std::string piece;
        for (std::size_t i = 0; i < lc.piece; ++i)
            piece += static_cast<char>('a' + i % 26);
        const childrun run = runchild([&piece] {
            errexit(3, piece.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
        expectexit(run, 3);
        EXPECT_EQ(joined(run.packets), piece + "\n");
        EXPECT_EQ(run.packets.size() == 1, lc.onewrite) << run.packets.size() << " writes";
    }
}

TEST(errexit, runs_no_exit_handlers_and_flushes_no_other_stream)
{
    const childrun run = runchild([] {
        // The handler and the stdio stream both lead to the packet socket, so either one running
        // at exit would add a packet. Full buffering keeps fputs from writing by itself.
        std::atexit([] { (void)!write(2, "handler ran\n", 12); });
        static char buf[4096];
        std::FILE *other = fdopen(dup(2), "w");
        setvbuf(other, buf, _IOFBF, sizeof buf);
        std::fputs("still buffered\n", other);
        errno = ENOENT;
        errexit(111, "install: fatal: ", "gone: ", nullptr, nullptr, nullptr, nullptr, &syslink);
    });
    expectexit(run, 111);
    EXPECT_EQ(run.packets,
              std::vector<std::string> {"install: fatal: gone: file does not exist\n"});
}

// Fails the first write with ENOSPC, then writes for real.
std::int32_t failfirst(std::int32_t fd, char *area, std::uint32_t len)
{
    // Set in the child's copy of memory only; the parent's stays false.
    static bool failed;
    if (!failed) {
        failed = true;
        errno = ENOSPC;
        return -1;
    }
    return syswrite(fd, area, len);
}

TEST(errexit, keeps_the_error_text_of_entry_when_a_write_fails)
{
    const childrun run = runchild([] {
        static char mem[256];
        static iobuf failing;
        iobuf_init(&failing, failfirst, 2, mem, sizeof mem);
        // No restore is needed: the change is made in the child and ends with it.
        reportstream = &failing;
        const std::string longpiece(300, 'x');
        errno = EACCES;
        errexit(111, longpiece.c_str(), "install: fatal: ", ": ", nullptr, nullptr, nullptr,
                &syslink);
    });
    expectexit(run, 111);
    // The 300 bytes were refused and are not sent again, so the report starts at its second piece.
    EXPECT_EQ(run.packets, std::vector<std::string> {"install: fatal: : access denied\n"});
}

TEST(errexit, exits_with_its_status_when_descriptor_2_is_closed)
{
    const childrun run = runchild([] {
        // This also closes the last write end, so the parent reads no packets. The report cannot
        // be written, yet errexit ignores errout's result and still exits with 42.
        close(2);
        errno = EIO;
        errexit(42, "install: fatal: ", "unable to report: ", nullptr, nullptr, nullptr, nullptr,
                &syslink);
    });
    expectexit(run, 42);
    EXPECT_TRUE(run.packets.empty());
}

}  // namespace
