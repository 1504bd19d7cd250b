// zerofill, which plan B never calls, through a driver that links the
// operations of install; /usr/local is the sandbox's tmpfs.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/sandbox.h"

namespace {

// Runs the driver once in the sandbox. args holds the five words the driver expects; any other
// count makes it exit with 2 before zerofill is called. opts is taken by value, so a caller's own
// copy is left as it was, and any opts.args set by the caller is overwritten.
sandbox::Result zerofill(const std::string &args, sandbox::Options opts)
{
    opts.args = args;
    // sub has to exist before the test's own setup runs, since some setups put a file, directory
    // or link at sub/f. The newline keeps the two as separate shell commands.
    opts.setup = "mkdir /usr/local/sub\n" + opts.setup;
    return sandbox::run(sandbox::bin("../tests/zerofill_driver"), sandbox::sample(), opts,
                        {"bollard"});
}

TEST(Zerofill, WritesLenZeroBytes)
{
    REQUIRE_SANDBOX();
    // len goes to the driver as text and through atoi; size is the number of zero bytes the file
    // must then hold. A negative length counts as nothing to write, so "-5" gives an empty file
    // rather than an error.
    struct Case {
        const char *len;
        std::size_t size;
    };
    for (const Case &c : {Case {"0", 0}, Case {"-5", 0}, Case {"1", 1}, Case {"16484", 16484}}) {
        SCOPED_TRACE(c.len);
        sandbox::Options opts;
        // The target already holds four bytes, so lengths 0 and 1 also show that no old content is
        // left behind the new end.
        opts.setup = "echo old > /usr/local/sub/f";
        const auto r = zerofill(std::string("/usr/local sub f ") + c.len + " 0640", opts);
        EXPECT_EQ(r.last().err, "");
        EXPECT_EQ(r.last().status, 0);
        // The listing covers the whole tree, so a leftover temporary file would show up here. Mode
        // 0640 also shows that the driver's umask of 077 does not limit the final mode.
        EXPECT_EQ(sandbox::describe(r.last().tree), "d 0755 .\nd 0755 sub\nf 0640 sub/f\n");
        EXPECT_TRUE(sandbox::samebytes(r.content("sub/f"), std::string(c.size, '\0')));
    }
}

// 16484 is 2 * 8192 + 100, so the fill takes two full buffers and a rest of 100 bytes.
TEST(Zerofill, HandsOverFullBuffersThenTheRest)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    // With -s 0 strace prints the data as ""..., so the expected lines depend on descriptor and
    // count alone.
    opts.strace = "-e trace=write,fsync,close -s 0";
    const auto r = zerofill("/usr/local sub f 16484 0644", opts);
    ASSERT_EQ(r.last().status, 0);
    std::string io;
    std::istringstream lines(r.last().trace);
    std::string line;
    // Each kept line is cut after its first closing parenthesis, which drops the return value:
    // "write(5, ""..., 100) = 100" becomes "write(5, ""..., 100)".
    while (std::getline(lines, line))
        if (line.starts_with("write") || line.starts_with("fsync"))
            io += line.substr(0, line.find(')') + 1) + "\n";
    // the file, and then once sub, which holds its new name
    EXPECT_EQ(io,
              "write(5, \"\"..., 8192)\nwrite(5, \"\"..., 8192)\nwrite(5, \"\"..., 100)\nfsync(5)\n"
              "fsync(4)\n");
    EXPECT_EQ(sandbox::describe(r.last().tree), "d 0755 .\nd 0755 sub\nf 0644 sub/f\n");
}

// A change of owner clears the set-id bits of a file, even root's change to
// the same owner: the mode comes after it, and the set-id bits stay.
TEST(Zerofill, TheModeIsTheLastChange)
{
    REQUIRE_SANDBOX();
    // The driver reads the mode as octal. If the mode were set before the owner, the set-id bits
    // would be lost and the tree would show 0755 instead of 6755.
    const auto r = zerofill("/usr/local sub f 10 06755", {});
    EXPECT_EQ(r.last().err, "");
    EXPECT_EQ(r.last().status, 0);
    EXPECT_EQ(sandbox::describe(r.last().tree), "d 0755 .\nd 0755 sub\nf 6755 sub/f\n");
}

TEST(Zerofill, EveryFailurePointReportsAndStops)
{
    REQUIRE_SANDBOX();
    const std::string ok = "/usr/local sub f 20000 0644";
    // One run without failures supplies the trace in which the calls to fail are looked up. It is
    // static so that it is made once, and so that the lambda below can read it without a capture.
    static const std::string reference = [&] {
        sandbox::Options opts;
        opts.strace = "-s 0";
        return zerofill(ok, opts).last().trace;
    }();
    // strace arguments that fail the occurrence-th call matching pattern (-1: the last)
    const auto at = [](const char *call, const char *pattern, const char *error,
                       int occurrence = 1) {
        return sandbox::inject(reference, call, pattern, occurrence, error);
    };
    // A row fails either by real conditions (args, setup, a file size limit in fsize, another
    // user) or by an error injected through strace. err is the exact message and tree the exact
    // state left behind.
    struct Failure {
        const char *row;
        std::string args;
        std::string setup;
        std::string fsize;
        std::string strace;
        std::string user;
        const char *err;
        const char *tree;
    };
    // The tree as setup leaves it: neither the target nor a partly written temporary file remains.
    // Rows that fail before the rename and add nothing in setup expect this.
    const char *const bare = "d 0755 .\nd 0755 sub\n";
    // clang-format off
    const Failure cases[] = {
        {"Z1", "/usr/local/nohome sub f 1 0644", "", "", "", "",
         "install: fatal: unable to switch to /usr/local/nohome: file does not exist\n", bare},
        {"Z1 open /", ok, "", "", at("openat", R"(^openat\(AT_FDCWD, "/",)", "EACCES"), "",
         "install: fatal: unable to switch to /usr/local: access denied\n", bare},
        {"Z1 open local", ok, "", "", at("openat", R"(^openat\(\d+, "local",)", "EIO"), "",
         "install: fatal: unable to switch to /usr/local: input/output error\n", bare},
        {"Z2", "/usr/local man f 1 0644", "touch /usr/local/man", "", "", "",
         "install: fatal: unable to switch to /usr/local/man: not a directory\n",
         "d 0755 .\nf 0644 man\nd 0755 sub\n"},
        {"Z2 open sub", ok, "", "", at("openat2", R"(^openat2\(\d+, "sub",)", "EACCES"), "",
         "install: fatal: unable to switch to /usr/local/sub: access denied\n", bare},
        {"Z2 fchdir", ok, "", "", at("fchdir", R"(^fchdir\()", "EIO"), "",
         "install: fatal: unable to switch to /usr/local/sub: input/output error\n", bare},
        {"Z3 getrandom", ok, "", "", at("getrandom", R"(^getrandom\(""\.\.\., 8, 0\))", "EIO"), "",
         "install: fatal: unable to write .../sub/f: input/output error\n", bare},
        {"Z3", ok, "", "", "", "65534", "install: fatal: unable to write .../sub/f: access denied\n", bare},
        {"Z3 directory at the target", ok, "mkdir /usr/local/sub/f", "", "", "",
         "install: fatal: unable to write .../sub/f: is a directory\n", "d 0755 .\nd 0755 sub\nd 0755 sub/f\n"},
        {"Z4", ok, "", "8", "", "", "install: fatal: unable to write .../sub/f: file too big\n", bare},
        {"Z5", "/usr/local sub f 2000 0644", "", "1", "", "",
         "install: fatal: unable to write .../sub/f: file too big\n", bare},
        {"Z6", ok, "", "", at("fsync", R"(^fsync\()", "EIO"), "",
         "install: fatal: unable to write .../sub/f: input/output error\n", bare},
        {"Z7", ok, "", "", at("close", R"(^close\()", "EIO", -1), "",
         "install: fatal: unable to write .../sub/f: input/output error\n", bare},
        {"Z8", ok, "", "", at("fchown", R"(^fchown\()", "EPERM"), "",
         "install: fatal: unable to chown .../sub/f: permission denied\n", bare},
        {"Z9", ok, "", "", at("fchmod", R"(^fchmod\()", "EPERM"), "",
         "install: fatal: unable to chmod .../sub/f: permission denied\n", bare},
        {"Z rename", ok, "", "", at("rename", R"(^rename\()", "EROFS"), "",
         "install: fatal: unable to write .../sub/f: read-only file system\n", bare},
        {"Z sub", ok, "", "", at("fsync", R"(^fsync\()", "EIO", 2), "",
         "install: fatal: unable to write .../sub/f: input/output error\n", "d 0755 .\nd 0755 sub\nf 0644 sub/f\n"},
    };
    // clang-format on
    for (const Failure &c : cases) {
        SCOPED_TRACE(c.row);
        sandbox::Options opts;
        opts.setup = c.setup;
        opts.fsize = c.fsize;
        opts.strace = c.strace;
        opts.user = c.user;
        const auto r = zerofill(c.args, opts);
        EXPECT_EQ(r.last().err, c.err);
        // Every row must end with 111, whichever step failed; the message alone tells them apart.
        EXPECT_EQ(r.last().status, 111);
        EXPECT_EQ(sandbox::describe(r.last().tree), c.tree);
    }
}

// A symbolic link at the target is replaced by the new file; the file it
// pointed to, outside the tree, keeps its bytes.
TEST(Zerofill, ReplacesALinkAtTheTarget)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    // The link holds an absolute path because a relative one would be resolved from sub, where the
    // link lies, and not from the directory the setup runs in.
    opts.setup = "echo victim > ../victim && ln -s \"$(cd .. && pwd)/victim\" /usr/local/sub/f";
    const auto r = zerofill("/usr/local sub f 100 0644", opts);
    EXPECT_EQ(r.last().err, "");
    EXPECT_EQ(r.last().status, 0);
    EXPECT_EQ(sandbox::describe(r.last().tree), "d 0755 .\nd 0755 sub\nf 0644 sub/f\n");
    EXPECT_TRUE(sandbox::samebytes(r.content("sub/f"), std::string(100, '\0')));
    // Had the fill followed the link, these seven bytes would have become 100 zero bytes.
    EXPECT_EQ(sandbox::readfile(r.work / "victim"), "victim\n");
}

// A write that fails after some bytes went out ends the fill: the new file is
// removed and the old target stays whole, with its mode.
TEST(Zerofill, FailedWritesLeaveTheOldTargetWhole)
{
    REQUIRE_SANDBOX();
    // With 8 blocks the first 8192 bytes reach the limit exactly and the next write fails at once.
    // With 1 block the write of 2000 bytes is cut short at 1024, and the retry with the remaining
    // 976 fails.
    struct Case {
        const char *fsize;  // KiB blocks
        const char *len;
        const char *writes;
    };
    // clang-format off
    const Case cases[] = {
        {"8", "20000", "write(5, \"\"..., 8192) = 8192\nwrite(5, \"\"..., 8192) = -1 EFBIG (File too large)\n"},
        {"1", "2000", "write(5, \"\"..., 2000) = 1024\nwrite(5, \"\"..., 976) = -1 EFBIG (File too large)\n"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fsize);
        sandbox::Options opts;
        opts.fsize = c.fsize;
        opts.strace = "-s 0 -e trace=write";
        // Mode 0640 differs from the 0644 asked for, so the tree tells the old file from a new
        // one.
        opts.setup = "echo old > /usr/local/sub/f && chmod 0640 /usr/local/sub/f";
        const auto r = zerofill(std::string("/usr/local sub f ") + c.len + " 0644", opts);
        EXPECT_EQ(r.last().err, "install: fatal: unable to write .../sub/f: file too big\n");
        EXPECT_EQ(r.last().status, 111);
        std::string writes;
        for (const std::string &l : sandbox::calls(r.last().trace, "write(5,"))
            if (l.starts_with("write(5,"))
                writes += l + "\n";
        // Return values are kept here, since the short count of 1024 is what leads to the retry
        // with 976.
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(sandbox::describe(r.last().tree), "d 0755 .\nd 0755 sub\nf 0640 sub/f\n");
        EXPECT_EQ(r.content("sub/f"), "old\n");
    }
}

}  // namespace
