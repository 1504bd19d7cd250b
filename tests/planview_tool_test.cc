// planview as users run it: the listing of plan A, and no file-system call.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/sandbox.h"

namespace {

const char listing[] =
    " type/mode    owner    group path\n"
    "-rwxr-xr-x      N/A      N/A /usr/local/bin/gantry\n"
    "-rwxr-xr-x      N/A      N/A /usr/local/bin/hasp\n"
    "-rwxr-xr-x      N/A      N/A /usr/local/bin/lintel\n"
    "-rwxr-xr-x      N/A      N/A /usr/local/bin/purlin\n"
    "-rwxr-xr-x      N/A      N/A /usr/local/bin/corbel\n"
    "-rwxr-xr-x      N/A      N/A /usr/local/bin/dentil\n"
    "-rwxr-xr-x      N/A      N/A /usr/local/bin/finial\n"
    "drwxr-xr-x      N/A      N/A /usr/local/man/man1\n"
    "-rw-r--r--      N/A      N/A /usr/local/man/man1/gantry.1\n"
    "-rw-r--r--      N/A      N/A /usr/local/man/man1/hasp.1\n"
    "-rw-r--r--      N/A      N/A /usr/local/man/man1/lintel.1\n"
    "-rw-r--r--      N/A      N/A /usr/local/man/man1/purlin.1\n"
    "-rw-r--r--      N/A      N/A /usr/local/man/man1/corbel.1\n"
    "-rw-r--r--      N/A      N/A /usr/local/man/man1/dentil.1\n"
    "-rw-r--r--      N/A      N/A /usr/local/man/man1/finial.1\n";

TEST(Planview, ListsPlanAWhateverItsArguments)
{
    REQUIRE_SANDBOX();
    for (const char *args : {"", "--help", "-n /tmp extra"}) {
        sandbox::Options opts;
        opts.setup = "mkdir -p /usr/local/bin /usr/local/man";
        opts.args = args;
        const auto r = sandbox::run(sandbox::bin("planview"), sandbox::sample(), opts);
        EXPECT_EQ(r.last().out, listing) << args;
        EXPECT_EQ(r.last().err, "");
        EXPECT_EQ(r.last().status, 0);
        EXPECT_EQ(sandbox::describe(r.last().tree), "d 0755 .\nd 0755 bin\nd 0755 man\n");
    }
}

// Everything the process does after the loader has mapped libc: nothing but
// writes of the listing to standard output.
TEST(Planview, MakesNoFileSystemCall)
{
    REQUIRE_SANDBOX();
    if (sandbox::sanitized)
        GTEST_SKIP() << "the sanitizer runtime's calls before main cannot be told from planview's";
    sandbox::Options opts;
    opts.strace = "-e trace=%file,%desc,%process";
    const auto r = sandbox::run(sandbox::bin("planview"), sandbox::sample(), opts);
    EXPECT_EQ(r.last().out, listing);
    std::istringstream lines(r.last().trace);
    std::string line;
    const std::regex loader(
        R"(^(execve|mmap\(|access\("/etc/ld\.so|openat\(AT_FDCWD, "/(etc/ld\.so|lib)|read\(3,|newfstatat\(3,|close\(3\)|pread64\(3,))");
    const std::regex program(
        R"(^(newfstatat\(1, "",|write\(1,|exit_group\(0\)|\+\+\+ exited with 0))");
    int writes = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_search(line, loader) || std::regex_search(line, program)) << line;
        writes += line.starts_with("write(1,");
    }
    EXPECT_GE(writes, 1);
}

}  // namespace
