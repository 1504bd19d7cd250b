// planview and homeview as users run them: the listings of plans A and B, no
// file-system call, and a failure when the listing cannot be written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sandbox.h"

extern char **environ;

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

// Plan B as install performs it, read from its plan file: the directories and
// files under the home directory, in the plan's order.
std::string homelisting()
{
    const std::map<std::string, std::string> perms = {
        {"02755", "rwxr-sr-x"}, {"0755", "rwxr-xr-x"}, {"0644", "rw-r--r--"}};
    std::string out = " type/mode    owner    group path\n";
    for (const auto &f : sandbox::plan('b')) {
        const bool dir = f[0] == "makehome" || f[0] == "makesubdir";
        const std::size_t ids = f.size() - 3;
        EXPECT_EQ(f[ids] + " " + f[ids + 1], "-1 -1") << "the sample's plan leaves owners alone";
        EXPECT_EQ(perms.count(f.back()), 1U) << f.back();
        out += (dir ? "d" : "-") + perms.at(f.back()) + "      N/A      N/A " + sandbox::homedir();
        if (f[0] != "makehome")
            out += "/" + f[1];
        if (!dir)
            out += "/" + f[2];
        out += "\n";
    }
    return out;
}

TEST(Homeview, ListsPlanBWhateverItsArguments)
{
    REQUIRE_SANDBOX();
    const std::string want = homelisting();
    EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 38);
    for (const char *args : {"", "--help", "-n /tmp extra"}) {
        sandbox::Options opts;
        opts.args = args;
        const auto r = sandbox::run(sandbox::bin("homeview"), sandbox::sample(), opts);
        EXPECT_EQ(r.last().out, want) << args;
        EXPECT_EQ(r.last().err, "");
        EXPECT_EQ(r.last().status, 0);
        EXPECT_EQ(sandbox::describe(r.last().tree), "d 0755 .\n");
    }
}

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
    for (const char *tool : {"planview", "homeview"}) {
        sandbox::Options opts;
        opts.strace = "-e trace=%file,%desc,%process";
        const auto r = sandbox::run(sandbox::bin(tool), sandbox::sample(), opts);
        EXPECT_EQ(r.last().out, tool == std::string("planview") ? listing : homelisting());
        std::istringstream lines(r.last().trace);
        std::string line;
        const std::regex loader(
            R"(^(execve|mmap\(|access\("/etc/ld\.so|openat\(AT_FDCWD, "/(etc/ld\.so|lib)|read\(3,|newfstatat\(3,|close\(3\)|pread64\(3,))");
        const std::regex program(
            R"(^(newfstatat\(1, "",|write\(1,|exit_group\(0\)|\+\+\+ exited with 0))");
        int writes = 0;
        while (std::getline(lines, line)) {
            EXPECT_TRUE(std::regex_search(line, loader) || std::regex_search(line, program))
                << line;
            writes += line.starts_with("write(1,");
        }
        EXPECT_GE(writes, 1);
    }
}

struct Ending {
    int status;  // the exit status, or 128 and the signal
    std::string err;
};

// Runs a listing tool, which touches no file, with standard output opened on
// path, closed (null path), or a pipe whose reader is gone ("|").
Ending runwithout(const char *tool, const char *path)
{
    char errname[] = "/tmp/listing-err.XXXXXX";
    const int errfd = mkstemp(errname);
    int pipefds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errfd, 2);
    if (path == nullptr) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else if (std::string(path) == "|") {
        EXPECT_EQ(pipe(pipefds), 0);
        close(pipefds[0]);
        posix_spawn_file_actions_adddup2(&actions, pipefds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, path, O_WRONLY, 0);
    }
    // the default action of SIGPIPE, whatever the test runner set
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipeset;
    sigemptyset(&pipeset);
    sigaddset(&pipeset, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipeset);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const std::string program = sandbox::bin(tool).string();
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t pid = 0;
    int status = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, &attr, argv, environ), 0);
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (pipefds[1] != -1)
        close(pipefds[1]);
    close(errfd);
    const std::string err = sandbox::readfile(errname);
    unlink(errname);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

// The listing is the tools' only job: when it cannot be written the status says so.
TEST(Listing, FailsWhenTheListingCannotBeWritten)
{
    struct Row {
        const char *out;
        const char *cause;  // the end of the report, or null for a signal
    };
    const Row rows[] = {
        {"/dev/full", "No space left on device"}, {nullptr, "Bad file descriptor"}, {"|", nullptr}};
    for (const char *tool : {"planview", "homeview"}) {
        for (const Row &row : rows) {
            const Ending e = runwithout(tool, row.out);
            const char *out = row.out == nullptr ? "closed" : row.out;
            if (row.cause == nullptr) {
                EXPECT_EQ(e.status, 128 + SIGPIPE) << tool << " " << out;
                EXPECT_EQ(e.err, "") << tool << " " << out;
            } else {
                EXPECT_EQ(e.status, 1) << tool << " " << out;
                EXPECT_EQ(e.err, std::string(tool) +
                                     ": error: Could not write the listing: " + row.cause + "\n")
                    << tool << " " << out;
            }
        }
        EXPECT_EQ(runwithout(tool, "/dev/null").status, 0) << tool;
    }
}

// A listing tool built from another plan of this build's tests directory.
std::string otherplan(const char *tool) { return std::string(OTHERPLANS_DIR) + "/" + tool; }

struct Listed {
    int status;  // the exit status, or 128 and the signal
    std::string out;
    std::string err;
};

// Runs argv (looked up in PATH) outside the sandbox, since a listing tool touches
// no file, with standard output and standard error in files of its own.
Listed runlisting(std::vector<std::string> argv)
{
    char outname[] = "/tmp/listing-out.XXXXXX";
    char errname[] = "/tmp/listing-err.XXXXXX";
    const int outfd = mkstemp(outname);
    const int errfd = mkstemp(errname);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outfd, 1);
    posix_spawn_file_actions_adddup2(&actions, errfd, 2);
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    EXPECT_EQ(posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ), 0) << argv[0];
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    close(outfd);
    close(errfd);
    Listed l {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
              sandbox::readfile(outname), sandbox::readfile(errname)};
    unlink(outname);
    unlink(errname);
    return l;
}

// Sources of other names, links and names that only quotes can write, with blanks, quotes,
// "??", "=" and "-" as names, and UTF-8 text: shown as the plan wrote them. A byte below 0x20,
// DEL, each byte of a C1 control (a CSI) and a byte that is not UTF-8, in a path, a subdirectory,
// a name, a source or a link's target, shows as a backslash and three octal digits, and a
// backslash as two, so that no name of a plan can move the terminal's cursor or pass for a line
// of the listing.
TEST(Listing, ShowsQuotedNamesSourcesAndLinksWithControlBytesEscaped)
{
    const std::string head = " type/mode    owner    group path\n";
    const std::string planview =
        head +
        "drwxr-xr-x      N/A      N/A /opt/odd dir/sub dir\n"
        "-rw-r--r--      N/A      N/A /opt/odd dir/we \"ird\" \\\\name\n"
        "-rw-r--r--      N/A      N/A /opt/odd dir/q?\?=\n"
        "-rwsr-xr-x        0        0 /opt/odd dir/sub dir/caf\xc3\xa9 < src dir/caf\xc3\xa9\n"
        "-rw-r--r--      N/A      N/A /opt/odd dir/sub dir/page.1 < man/page.1\n"
        "-rw-r--r--      N/A      N/A /opt/odd dir/#hash < -\n"
        "-rw-r--r--      N/A      N/A /opt/odd dir/same\n"
        "lrwxrwxrwx      N/A      N/A /opt/odd dir/sub dir/to caf\xc3\xa9 -> caf\xc3\xa9\n"
        "lrwxrwxrwx      N/A      N/A /opt/odd dir/sub dir/abs -> /usr/lib/x y\n"
        "lrwxrwxrwx      N/A      N/A /opt/odd dir/hi\\377 -> ../\\351\\200 \"q\"\n"
        "drwxr-xr-x      N/A      N/A /opt/ctl\\033[31m/d\\177ir\n"
        "-rw-r--r--      N/A      N/A /opt/ctl\\033[31m/d\\177ir/t\\011ab\\\\ \\037~"
        " < s\\033]0;x\\007\n"
        "lrwxrwxrwx      N/A      N/A /opt/ctl\\033[31m/l\\177 -> ..\\\\\\033[2J\n"
        "lrwxrwxrwx      N/A      N/A /opt/ctl\\033[31m/csi\\302\\233 -> \\302\\2332J\n"
        "-rw-r--r--      N/A      N/A /opt/odd dir/same\\011again = /opt/odd dir/same\n";
    const std::string homeview =
        head +
        "drwxr-xr-x      N/A      N/A /opt/odd\n"
        "drwxr-xr-x      N/A      N/A /opt/odd/sub dir\n"
        "drwxr-xr-x      N/A      N/A /opt/odd/=\n"
        "drwxr-xr-x      N/A      N/A /opt/odd/sub dir/deep\n"
        "-rw-r--r--      N/A      N/A /opt/odd/sub dir/we \"ird\" \\\\name\n"
        "-rw-r--r--      N/A      N/A /opt/odd/=/q?\?=\n"
        "-rwsr-xr-x        0        0 /opt/odd/sub dir/deep/caf\xc3\xa9 < src dir/caf\xc3\xa9\n"
        "-rw-r--r--      N/A      N/A /opt/odd/sub dir/- < #hash\n"
        "-rw-r--r--      N/A      N/A /opt/odd/=/same\n"
        "-rw-------      N/A      N/A /opt/odd/sub dir/empty\n"
        "lrwxrwxrwx      N/A      N/A /opt/odd/sub dir/to caf\xc3\xa9 -> caf\xc3\xa9\n"
        "lrwxrwxrwx      N/A      N/A /opt/odd/=/abs -> /usr/lib/x y\n"
        "lrwxrwxrwx      N/A      N/A /opt/odd/sub dir/hi\\377 -> ../\\351\\200 \"q\"\n"
        "drwxr-xr-x      N/A      N/A /opt/odd/c\\033[0m\n"
        "-rw-r--r--      N/A      N/A /opt/odd/c\\033[0m/t\\011ab\\\\ \\037~ < s\\033]0;x\\007\n"
        "lrwxrwxrwx      N/A      N/A /opt/odd/c\\033[0m/l\\177 -> ..\\\\\\033[2J\n"
        "lrwxrwxrwx      N/A      N/A /opt/odd/c\\033[0m/csi\\302\\233 -> \\302\\2332J\n"
        "-rw-------      N/A      N/A /opt/odd/sub dir/empty\\011again = /opt/odd/sub dir/empty\n";
    for (const auto &[tool, want] :
         {std::pair {"oddplanview", planview}, {"oddhomeview", homeview}}) {
        const Listed l = runlisting({otherplan(tool)});
        EXPECT_EQ(l.out, want) << tool;
        EXPECT_EQ(l.err, "") << tool;
        EXPECT_EQ(l.status, 0) << tool;
    }
}

// A further name shows as ls -l shows it, with the path of the file's first name after
// " = ", however the plan named that first name; directories and copies as ever.
TEST(Listing, ShowsHardLinksWithTheirFirstNames)
{
    const std::string head = " type/mode    owner    group path\n";
    const std::string planview = head +
                                 "drwxr-xr-x      N/A      N/A /usr/local/bin\n"
                                 "drwxr-xr-x      N/A      N/A /usr/local/sbin\n"
                                 "drwxr-xr-x      N/A      N/A /usr/local/man\n"
                                 "drwxr-xr-x      N/A      N/A /usr/local/man/man1\n"
                                 "-rwxr-xr-x      N/A      N/A /usr/local/bin/bzip2 < gantry\n"
                                 "-rwxr-xr-x      N/A      N/A /usr/local/bin/bunzip2 = "
                                 "/usr/local/bin/bzip2\n"
                                 "-rwxr-xr-x      N/A      N/A /usr/local/bin/bzcat = "
                                 "/usr/local/bin/bzip2\n"
                                 "-rwxr-xr-x      N/A      N/A /usr/local/sbin/bzip2 = "
                                 "/usr/local/bin/bzip2\n"
                                 "-rw-r--r--      N/A      N/A /usr/local/man/man1/bzip2.1 < "
                                 "gantry.1\n"
                                 "-rw-r--r--      N/A      N/A /usr/local/man/man1/bunzip2.1 = "
                                 "/usr/local/man/man1/bzip2.1\n";
    const std::string homeview =
        head +
        "drwxr-xr-x      N/A      N/A /opt/links\n"
        "drwxr-xr-x      N/A      N/A /opt/links/bin\n"
        "drwxr-xr-x      N/A      N/A /opt/links/sbin\n"
        "drwxr-xr-x      N/A      N/A /opt/links/man\n"
        "drwxr-xr-x      N/A      N/A /opt/links/man/man1\n"
        "-rwxr-xr-x      N/A      N/A /opt/links/bin/bzip2 < bollard\n"
        "-rwxr-xr-x      N/A      N/A /opt/links/bin/bunzip2 = /opt/links/bin/bzip2\n"
        "-rwxr-xr-x      N/A      N/A /opt/links/bin/bzcat = /opt/links/bin/bzip2\n"
        "-rwxr-xr-x      N/A      N/A /opt/links/sbin/bzip2 = /opt/links/bin/bzip2\n"
        "-rw-r--r--      N/A      N/A /opt/links/man/man1/bzip2.1 < bollard.1\n"
        "-rw-r--r--      N/A      N/A /opt/links/man/man1/bunzip2.1 = "
        "/opt/links/man/man1/bzip2.1\n"
        "drwxr-xr-x      N/A      N/A /opt/links/var\n"
        "-rw-------      N/A      N/A /opt/links/var/ledger\n"
        "-rw-------      N/A      N/A /opt/links/var/ledger.0 = /opt/links/var/ledger\n";
    for (const auto &[tool, want] :
         {std::pair {"linksplanview", planview}, {"linkshomeview", homeview}}) {
        const Listed l = runlisting({otherplan(tool)});
        EXPECT_EQ(l.out, want) << tool;
        EXPECT_EQ(l.err, "") << tool;
        EXPECT_EQ(l.status, 0) << tool;
    }
}

// A listing longer than the stream's buffer goes out in several writes; when one of
// them fails, the first or a later one, the listing is incomplete and the tool says
// why, whatever the writes after it do.
TEST(Listing, AFailedWriteInTheMiddleIsReportedWithItsCause)
{
    for (const char *tool : {"longplanview", "longhomeview"}) {
        const Listed whole = runlisting({otherplan(tool)});
        EXPECT_EQ(whole.status, 0) << tool;
        EXPECT_GT(whole.out.size(), 3U * 4096) << tool << ": a listing of several writes";
        const std::string name = std::string(tool).substr(4);
        for (const char *when : {"1", "2"}) {
            // LeakSanitizer cannot work under ptrace: a sanitizer build's tool runs without it
            const Listed l = runlisting({"strace", "-f", "-o", "/dev/null", "-E",
                                         "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=write", "-e",
                                         std::string("inject=write:error=ENOSPC:when=") + when,
                                         otherplan(tool)});
            EXPECT_EQ(l.status, 1) << tool << " " << when;
            EXPECT_EQ(l.err,
                      name + ": error: Could not write the listing: No space left on device\n")
                << tool << " " << when;
            EXPECT_LT(l.out.size(), whole.out.size()) << tool << " " << when;
        }
    }
}

}  // namespace
