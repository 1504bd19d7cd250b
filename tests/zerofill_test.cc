// zerofill, which plan B never calls, through a driver that links the
// operations of install; /usr/local is the sandbox's tmpfs.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/sandbox.h"

namespace {

sandbox::Result zerofill(const std::string &args, sandbox::Options opts)
{
    opts.args = args;
    opts.setup = "mkdir /usr/local/sub\n" + opts.setup;
    return sandbox::run(sandbox::bin("../tests/zerofill_driver"), sandbox::sample(), opts,
                        {"bollard"});
}

TEST(Zerofill, WritesLenZeroBytes)
{
    REQUIRE_SANDBOX();
    struct Case {
        const char *len;
        std::size_t size;
    };
    for (const Case &c : {Case {"0", 0}, Case {"-5", 0}, Case {"1", 1}, Case {"16484", 16484}}) {
        SCOPED_TRACE(c.len);
        sandbox::Options opts;
        opts.setup = "echo old > /usr/local/sub/f";
        const auto r = zerofill(std::string("/usr/local sub f ") + c.len + " 0640", opts);
        EXPECT_EQ(r.last().err, "");
        EXPECT_EQ(r.last().status, 0);
        EXPECT_EQ(sandbox::describe(r.last().tree), "d 0755 .\nd 0755 sub\nf 0640 sub/f\n");
        EXPECT_TRUE(sandbox::samebytes(r.content("sub/f"), std::string(c.size, '\0')));
    }
}

TEST(Zerofill, HandsOverFullBuffersThenTheRest)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.strace = "-e trace=write,fsync,close -s 0";
    const auto r = zerofill("/usr/local sub f 16484 0644", opts);
    ASSERT_EQ(r.last().status, 0);
    std::string io;
    std::istringstream lines(r.last().trace);
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with("write") || line.starts_with("fsync"))
            io += line.substr(0, line.find(')') + 1) + "\n";
    EXPECT_EQ(
        io, "write(3, \"\"..., 8192)\nwrite(3, \"\"..., 8192)\nwrite(3, \"\"..., 100)\nfsync(3)\n");
    EXPECT_EQ(sandbox::describe(r.last().tree), "d 0755 .\nd 0755 sub\nf 0644 sub/f\n");
}

struct Failure {
    const char *row;
    std::string args;
    std::string setup;
    std::string fsize;
    std::string inject;  // call:pattern, injected with EPERM or EIO at the last match
    const char *err;
    const char *tree;
};

TEST(Zerofill, EveryFailurePointReportsAndStops)
{
    REQUIRE_SANDBOX();
    const std::string ok = "/usr/local sub f 20000 0644";
    // clang-format off
    const Failure cases[] = {
        {"Z1", "/usr/local/nohome sub f 1 0644", "", "", "",
         "install: fatal: unable to switch to /usr/local/nohome: file does not exist\n", "d 0755 .\nd 0755 sub\n"},
        {"Z2", "/usr/local man f 1 0644", "touch /usr/local/man", "", "",
         "install: fatal: unable to switch to /usr/local/man: not a directory\n",
         "d 0755 .\nf 0644 man\nd 0755 sub\n"},
        {"Z3", ok, "mkdir /usr/local/sub/f", "", "",
         "install: fatal: unable to write .../sub/f: is a directory\n", "d 0755 .\nd 0755 sub\nd 0755 sub/f\n"},
        {"Z4", ok, "", "8", "", "install: fatal: unable to write .../sub/f: file too big\n",
         "d 0755 .\nd 0755 sub\nf 0600 sub/f\n"},
        {"Z5", "/usr/local sub f 2000 0644", "", "1", "",
         "install: fatal: unable to write .../sub/f: file too big\n", "d 0755 .\nd 0755 sub\nf 0600 sub/f\n"},
        {"Z6", ok, "ln -s /dev/null /usr/local/sub/f", "", "",
         "install: fatal: unable to write .../sub/f: invalid argument\n", "d 0755 .\nd 0755 sub\nl 0777 sub/f\n"},
        {"Z7", ok, "", "", "close:EIO", "install: fatal: unable to write .../sub/f: input/output error\n",
         "d 0755 .\nd 0755 sub\nf 0600 sub/f\n"},
        {"Z8", ok, "", "", "chown:EPERM", "install: fatal: unable to chown .../sub/f: permission denied\n",
         "d 0755 .\nd 0755 sub\nf 0600 sub/f\n"},
        {"Z9", ok, "", "", "chmod:EPERM", "install: fatal: unable to chmod .../sub/f: permission denied\n",
         "d 0755 .\nd 0755 sub\nf 0600 sub/f\n"},
    };
    // clang-format on
    static const std::string reference = [&] {
        sandbox::Options opts;
        opts.strace = "-s 0";
        return zerofill(ok, opts).last().trace;
    }();
    for (const Failure &c : cases) {
        SCOPED_TRACE(c.row);
        sandbox::Options opts;
        opts.setup = c.setup;
        opts.fsize = c.fsize;
        if (!c.inject.empty()) {
            const std::string call = c.inject.substr(0, c.inject.find(':'));
            const int k = sandbox::callnumber(reference, "^" + call + "\\(", -1);
            opts.strace = "-e inject=" + call + ":error=" + c.inject.substr(call.size() + 1) +
                          ":when=" + std::to_string(k);
        }
        const auto r = zerofill(c.args, opts);
        EXPECT_EQ(r.last().err, c.err);
        EXPECT_EQ(r.last().status, 111);
        EXPECT_EQ(sandbox::describe(r.last().tree), c.tree);
    }
}

// What reached the file before a failed write stays; what did not is gone.
TEST(Zerofill, FailedWritesKeepWhatWentOut)
{
    REQUIRE_SANDBOX();
    struct Case {
        const char *fsize;  // KiB blocks
        const char *len;
        std::uint64_t kept;
    };
    for (const Case &c : {Case {"8", "20000", 8192}, Case {"1", "2000", 1024}}) {
        SCOPED_TRACE(c.fsize);
        sandbox::Options opts;
        opts.fsize = c.fsize;
        const auto r = zerofill(std::string("/usr/local sub f ") + c.len + " 0644", opts);
        EXPECT_EQ(r.last().tree.at("sub/f").size, c.kept);
    }
}

}  // namespace
