// install as users run it, in the sandbox: plan B complete, every failure
// point with its exact report and what survives it, and the calls it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "tests/sandbox.h"

namespace {

// Plan B's subdirectories and files below home, each as the tree names it with
// its mode ("d 2755 bin", "f 0755 bin/bollard"), in the plan file's order.
std::vector<std::string> planned(bool wantdirs)
{
    std::vector<std::string> out;
    for (const auto &f : sandbox::plan('b')) {
        const bool dir = f[0] == "makesubdir";
        if (f[0] == "makehome" || dir != wantdirs)
            continue;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04lo", std::stoul(f.back(), nullptr, 8));
        out.push_back(std::string(dir ? "d " : "f ") + mode + " " + f[1] + (dir ? "" : "/" + f[2]));
    }
    return out;
}
const std::vector<std::string> dirs = planned(true);
const std::vector<std::string> files = planned(false);

sandbox::Result install(const sandbox::Options &opts)
{
    return sandbox::run(sandbox::bin("install"), sandbox::sample(), opts);
}

std::string base(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// The tree after the first nsteps steps of plan B; more lists the rest.
std::string planB(int nsteps, std::vector<std::string> more = {}, const char *home = "d 2755")
{
    std::vector<std::string> lines = {std::string(home) + " ."};
    for (int i = 0; i < 4 && i < nsteps - 1; ++i)
        lines.push_back(dirs.at(i));
    for (int i = 0; i < nsteps - 5; ++i)
        lines.push_back(files.at(i));
    lines.insert(lines.end(), more.begin(), more.end());
    std::sort(lines.begin(), lines.end(),
              [](const std::string &a, const std::string &b) { return a.substr(7) < b.substr(7); });
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    return text;
}

const std::string &reference()
{
    static const std::string trace = [] {
        sandbox::Options opts;
        opts.strace = "-s 0";
        return install(opts).last().trace;
    }();
    return trace;
}

std::string inject(const char *call, const char *pattern, int occurrence, const char *error)
{
    return sandbox::inject(reference(), call, pattern, occurrence, error);
}

// The draw of a temporary name; the C library's own draws at start, if any, ask for other flags.
const char *const draw = R"(^getrandom\(""\.\.\., 8, 0\))";

// strace arguments that fail, with error, the first call named call after the
// occurrence-th line of the clean trace that matches anchor.
std::string injectafter(const char *anchor, int occurrence, const char *call, const char *error)
{
    const std::regex match(anchor);
    std::map<std::string, int> counts;
    int seen = 0;
    std::istringstream lines(reference());
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(0, line.find('('));
        const int k = ++counts[name];
        if (seen == occurrence && name == call)
            return std::string("-s 0 -e inject=") + call + ":error=" + error +
                   ":when=" + std::to_string(k);
        if (seen < occurrence && std::regex_search(line, match))
            ++seen;
    }
    ADD_FAILURE() << "no " << call << " after " << anchor;
    return "";
}

// Arguments are ignored: a request for help installs like any other run.
TEST(Install, InstallsPlanB)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.args = "--help";
    const auto r = install(opts);
    EXPECT_EQ(r.last().out, "");
    EXPECT_EQ(r.last().err, "");
    EXPECT_EQ(r.last().status, 0);
    ASSERT_EQ(dirs.size() + files.size() + 1, 37U);
    EXPECT_EQ(sandbox::describe(r.last().tree), planB(37));
    for (const std::string &line : files) {
        const std::string f = line.substr(7);
        EXPECT_TRUE(
            sandbox::samebytes(r.content(f), sandbox::readfile(sandbox::sample() / base(f))))
            << f;
    }
}

// Existing directories are accepted, keep their inodes and end at 02755; every
// target is replaced by a new file with the plan's mode, so that a hard link to
// an old target keeps the old bytes and mode.
TEST(Install, SecondRunReplacesEachTarget)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = "chmod 0700 /usr/local && mkdir -m 0751 /usr/local/man";
    opts.runs = 2;
    opts.between =
        "chmod 0777 /usr/local/bin\nchmod 0600 /usr/local/bin/davit\n"
        "ln /usr/local/bin/davit /usr/local/davit.old\n"
        "chmod 04777 /usr/local/man/man5/halyard.5\necho rebuilt > davit\n";
    const auto r = install(opts);
    ASSERT_EQ(r.runs[0].status, 0);
    EXPECT_EQ(sandbox::describe(r.runs[0].tree), planB(37));
    EXPECT_EQ(r.runs[1].status, 0);
    EXPECT_EQ(r.runs[1].err, "");
    EXPECT_EQ(sandbox::describe(r.runs[1].tree), planB(37, {"f 0600 davit.old"}));
    for (const auto &[path, entry] : r.runs[0].tree) {
        if (entry.type == 'd')
            EXPECT_EQ(r.runs[1].tree.at(path).ino, entry.ino) << path;
        else
            EXPECT_NE(r.runs[1].tree.at(path).ino, entry.ino) << path;
    }
    EXPECT_EQ(r.content("bin/davit"), "rebuilt\n");
    EXPECT_EQ(r.runs[1].tree.at("davit.old").ino, r.runs[0].tree.at("bin/davit").ino);
    EXPECT_TRUE(
        sandbox::samebytes(r.content("davit.old"), sandbox::readfile(sandbox::sample() / "davit")));
}

// A program that runs from its target is replaced, and the old process runs on
// from its old file, which the replacement left without a name.
TEST(Install, ReplacesARunningProgram)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup =
        "mkdir -p /usr/local/bin && cp /bin/sleep /usr/local/bin/bollard\n"
        "/usr/local/bin/bollard 60 &\n"
        "until [ \"$(readlink /proc/$!/exe)\" = /usr/local/bin/bollard ]; do sleep 0.01; done\n";
    opts.runs = 2;
    opts.between = "kill -0 $! && readlink /proc/$!/exe > ../running\n";
    const auto r = install(opts);
    EXPECT_EQ(r.runs[0].err, "");
    EXPECT_EQ(r.runs[0].status, 0);
    EXPECT_EQ(sandbox::describe(r.runs[0].tree), planB(37));
    EXPECT_EQ(sandbox::readfile(r.work / "running"), "/usr/local/bin/bollard (deleted)\n");
    EXPECT_TRUE(sandbox::samebytes(r.content("bin/bollard"),
                                   sandbox::readfile(sandbox::sample() / "bollard")));
}

// What stands at a target is replaced, never written: a symbolic link (its file
// outside the tree keeps its bytes) and a FIFO (no one waits on it).
TEST(Install, ReplacesALinkOrAFifoAtATarget)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup =
        "echo victim > ../victim && mkdir -p /usr/local/bin\n"
        "ln -s \"$(cd .. && pwd)/victim\" /usr/local/bin/bollard && mkfifo /usr/local/bin/capstan\n";
    const auto r = install(opts);
    EXPECT_EQ(r.last().err, "");
    EXPECT_EQ(r.last().status, 0);
    EXPECT_EQ(sandbox::readfile(r.work / "victim"), "victim\n");
    // a FIFO left in place would block the reads below
    ASSERT_EQ(sandbox::describe(r.last().tree), planB(37));
    for (const char *f : {"bollard", "capstan"})
        EXPECT_TRUE(sandbox::samebytes(r.content(std::string("bin/") + f),
                                       sandbox::readfile(sandbox::sample() / f)))
            << f;
}

// A symbolic link where a directory is expected is followed when root or the
// user running install owns it, and refused otherwise; a refused link's
// directory stays as it was, with nothing written into it.
TEST(Install, FollowsOnlyLinksOfRootOrItsUserAtDirectories)
{
    REQUIRE_SANDBOX();
    struct Case {
        const char *what;
        const char *linkowner;  // of the link man -> share/man
        const char *user;       // install runs as; home belongs to this user
        const char *err;
    };
    // clang-format off
    const Case cases[] = {
        {"root's link, run by root", "0", "", ""},
        {"root's link, run by its user", "0", "65534", ""},
        {"its user's link", "65534", "65534", ""},
        {"another user's link, run by root", "65534", "",
         "install: fatal: unable to switch to /usr/local/man: access denied\n"},
        {"another user's link, run by a user", "1234", "65534",
         "install: fatal: unable to switch to /usr/local/man: access denied\n"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::Options opts;
        opts.user = c.user;
        opts.setup = "mkdir -p -m 0755 /usr/local/share/man && ln -s share/man /usr/local/man\n";
        if (*c.user != '\0')
            opts.setup += "chown -R " + std::string(c.user) + ":" + c.user + " /usr/local\n";
        opts.setup += "chown -h " + std::string(c.linkowner) + " /usr/local/man\n";
        const auto r = install(opts);
        EXPECT_EQ(r.last().err, c.err);
        const auto &tree = r.last().tree;
        EXPECT_EQ(tree.at("man").type, 'l');
        if (*c.err == '\0') {
            EXPECT_EQ(r.last().status, 0);
            EXPECT_EQ(tree.at("share/man").mode, 02755U);
            EXPECT_EQ(tree.at("share/man/man5/halyard.5").mode, 0644U);
            EXPECT_TRUE(sandbox::samebytes(r.content("share/man/man1/hawser.1"),
                                           sandbox::readfile(sandbox::sample() / "hawser.1")));
        } else {
            EXPECT_EQ(r.last().status, 111);
            EXPECT_EQ(sandbox::describe(tree),
                      "d 2755 .\nd 2755 bin\nl 0777 man\nd 0755 share\nd 0755 share/man\n");
        }
    }
}

TEST(Install, EveryFailurePointReportsAndStops)
{
    REQUIRE_SANDBOX();
    const std::string nobody = "65534";
    const std::string shortdraw = "-s 0 -e inject=getrandom:retval=4:when=" +
                                  std::to_string(sandbox::callnumber(reference(), draw, 1));
    // clang-format off
    const sandbox::Failure cases[] = {
        {"M1", "chmod 0311 .", "", nobody, "",
         "install: fatal: unable to open current directory: access denied\n", "d 0755 .\n"},
        {"H1", "", inject("mkdirat", R"(^mkdirat\(\d+, "local")", 1, "EROFS"), "", "",
         "install: fatal: unable to mkdir /usr/local: read-only file system\n", "d 0755 .\n"},
        {"H open /", "", inject("openat", R"(^openat\(AT_FDCWD, "/",)", 1, "EACCES"), "", "",
         "install: fatal: unable to mkdir /usr/local: access denied\n", "d 0755 .\n"},
        {"H open usr", "", inject("openat", R"(^openat\(\d+, "usr",)", 1, "EIO"), "", "",
         "install: fatal: unable to mkdir /usr/local: input/output error\n", "d 0755 .\n"},
        {"H open local", "", inject("openat", R"(^openat\(\d+, "local",)", 1, "ENOENT"), "", "",
         "install: fatal: unable to switch to /usr/local: file does not exist\n", "d 0755 .\n"},
        {"H2", "", inject("fchown", R"(^fchown\()", 1, "EPERM"), "", "",
         "install: fatal: unable to chown /usr/local: permission denied\n", "d 0755 .\n"},
        {"H3", "", "", nobody, "",
         "install: fatal: unable to chmod /usr/local: permission denied\n", "d 0755 .\n"},
        {"S1 fchdir", "", inject("fchdir", R"(^fchdir\()", 1, "EACCES"), "", "",
         "install: fatal: unable to switch to /usr/local: access denied\n", planB(1)},
        {"S2", "", "", "", "16m,nr_inodes=4",
         "install: fatal: unable to mkdir /usr/local/man/man5: out of disk space\n", planB(4)},
        {"S open bin", "", inject("openat2", R"(^openat2\(\d+, "bin",)", 1, "EACCES"), "", "",
         "install: fatal: unable to switch to /usr/local/bin: access denied\n",
         planB(1, {"d 2700 bin"})},
        {"S file at bin", "touch /usr/local/bin", "", "", "",
         "install: fatal: unable to switch to /usr/local/bin: not a directory\n",
         "d 2755 .\nf 0644 bin\n"},
        {"S3", "", inject("fchown", R"(^fchown\()", 3, "EPERM"), "", "",
         "install: fatal: unable to chown /usr/local/man: permission denied\n",
         planB(2, {"d 2700 man"})},
        {"S4", "", inject("fchmod", R"(^fchmod\()", 2, "EPERM"), "", "",
         "install: fatal: unable to chmod /usr/local/bin: permission denied\n",
         planB(1, {"d 2700 bin"})},
        {"C1", "", inject("fchdir", R"(^fchdir\(3\))", 1, "EBADF"), "", "",
         "install: fatal: unable to switch back to source directory: file descriptor not open\n", planB(5)},
        {"C2", "rm capstan", "", "", "",
         "install: fatal: unable to read capstan: file does not exist\n", planB(6)},
        {"C4 fchdir", "", inject("fchdir", R"(^fchdir\(5\))", 1, "EIO"), "", "",
         "install: fatal: unable to switch to /usr/local/bin: input/output error\n", planB(5)},
        {"C4 fchdir man1", "", inject("fchdir", R"(^fchdir\(7\))", 1, "EACCES"), "", "",
         "install: fatal: unable to switch to /usr/local/man/man1: access denied\n", planB(22)},
        {"C5 getrandom", "", inject("getrandom", draw, 1, "EIO"), "", "",
         "install: fatal: unable to write .../bin/bollard: input/output error\n", planB(5)},
        {"C5 getrandom short", "", shortdraw, "", "",
         "install: fatal: unable to write .../bin/bollard: input/output error\n", planB(5)},
        {"C5", "", inject("openat", R"(^openat\(AT_FDCWD, "\.install-)", 18, "EROFS"), "", "",
         "install: fatal: unable to write .../man/man1/hawser.1: read-only file system\n", planB(22)},
        {"C6", "head -c 200000 /dev/zero > bollard", "", "", "64k",
         "install: fatal: unable to write .../bin/bollard: out of disk space\n", planB(5)},
        {"C7", "rm davit && mkdir davit", "", "", "",
         "install: fatal: unable to read davit: is a directory\n", planB(7)},
        {"C8", "", inject("write", R"(^write\(10,)", 1, "EDQUOT"), "", "",
         "install: fatal: unable to write .../bin/bollard: disk quota exceeded\n", planB(5)},
        {"C9", "", inject("fsync", R"(^fsync\(10\))", 2, "EIO"), "", "",
         "install: fatal: unable to write .../bin/capstan: input/output error\n", planB(6)},
        {"C11", "", inject("fchown", R"(^fchown\(10,)", -1, "EPERM"), "", "",
         "install: fatal: unable to chown .../man/man5/halyard.5: permission denied\n", planB(36)},
        {"C12", "", inject("fchmod", R"(^fchmod\(10,)", 1, "EPERM"), "", "",
         "install: fatal: unable to chmod .../bin/bollard: permission denied\n", planB(5)},
        {"C10", "", injectafter(R"(^fchmod\(10,)", 1, "close", "ENOSPC"), "", "",
         "install: fatal: unable to write .../bin/bollard: out of disk space\n", planB(5)},
        {"C rename", "", inject("rename", R"(^rename\()", 1, "EIO"), "", "",
         "install: fatal: unable to write .../bin/bollard: input/output error\n", planB(5)},
        {"C directory at the target", "mkdir -p /usr/local/bin/bollard", "", "", "",
         "install: fatal: unable to write .../bin/bollard: is a directory\n",
         planB(5, {"d 0755 bin/bollard"})},
        // each directory once before exit, in the words of the step that changed it last
        {"D home", "", inject("fsync", R"(^fsync\(4\))", 1, "EIO"), "", "",
         "install: fatal: unable to mkdir /usr/local/man: input/output error\n", planB(37)},
        {"D bin", "", inject("fsync", R"(^fsync\(5\))", 1, "EIO"), "", "",
         "install: fatal: unable to write .../bin/yardarm: input/output error\n", planB(37)},
        {"D man", "", inject("fsync", R"(^fsync\(6\))", 1, "ENOSPC"), "", "",
         "install: fatal: unable to mkdir /usr/local/man/man5: out of disk space\n", planB(37)},
        {"D man1", "", inject("fsync", R"(^fsync\(7\))", 1, "EIO"), "", "",
         "install: fatal: unable to write .../man/man1/gunwale.1: input/output error\n", planB(37)},
        {"D man5", "", inject("fsync", R"(^fsync\(8\))", 1, "EDQUOT"), "", "",
         "install: fatal: unable to write .../man/man5/halyard.5: disk quota exceeded\n", planB(37)},
    };
    // clang-format on
    sandbox::expectfailures(sandbox::bin("install"), sandbox::sample(), cases, 111);
}

// A full disk stops the copy: the new file is removed, an old target keeps all
// its bytes and its mode, and the source is unharmed.
TEST(Install, FullDiskKeepsTheOldTargetAndNoTemporaryFile)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup =
        "head -c 200000 /dev/urandom > bollard\n"
        "mkdir -p /usr/local/bin && echo old > /usr/local/bin/bollard && chmod 0700 /usr/local/bin/bollard\n";
    opts.size = "64k";
    const auto r = install(opts);
    EXPECT_EQ(r.last().err, "install: fatal: unable to write .../bin/bollard: out of disk space\n");
    ASSERT_EQ(r.last().status, 111);
    EXPECT_EQ(sandbox::describe(r.last().tree), planB(5, {"f 0700 bin/bollard"}));
    EXPECT_EQ(r.content("bin/bollard"), "old\n");
    EXPECT_EQ(sandbox::readfile(r.work / "src" / "bollard").size(), 200000u);
}

// A temporary name that is taken is drawn again; a name that is taken at every
// draw ends the copy with its report, and nothing of another's is removed.
TEST(Install, DrawsAnotherNameWhenOneIsTaken)
{
    REQUIRE_SANDBOX();
    const int k = sandbox::callnumber(reference(), R"(^openat\(AT_FDCWD, "\.install-)", 1);
    ASSERT_GT(k, 0);
    sandbox::Options once;
    once.strace = "-s 0 -e inject=openat:error=EEXIST:when=" + std::to_string(k);
    const auto r = install(once);
    EXPECT_EQ(r.last().err, "");
    EXPECT_EQ(r.last().status, 0);
    EXPECT_EQ(sandbox::describe(r.last().tree), planB(37));
    const auto c = sandbox::calls(r.last().trace, "openat(AT_FDCWD, \".\"");
    EXPECT_EQ(std::count_if(c.begin(), c.end(),
                            [](const std::string &l) { return l.starts_with("getrandom("); }),
              static_cast<long>(files.size()) + 1);

    sandbox::Options always;
    always.strace = "-s 0 -e inject=openat:error=EEXIST:when=" + std::to_string(k) + "+";
    const auto a = install(always);
    EXPECT_EQ(a.last().err,
              "install: fatal: unable to write .../bin/bollard: file already exists\n");
    EXPECT_EQ(a.last().status, 111);
    EXPECT_EQ(sandbox::describe(a.last().tree), planB(5));
    EXPECT_EQ(a.last().trace.find("unlink"), std::string::npos);
}

// A failure after a complete copy removes nothing: the temporary name of a copy
// is given up once it is renamed, and another's file may come to bear it.
TEST(Install, FailureAfterACopyRemovesNothing)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = "rm capstan";
    opts.strace = "-s 0 -e trace=unlink,unlinkat,rename";
    const auto r = install(opts);
    EXPECT_EQ(r.last().err, "install: fatal: unable to read capstan: file does not exist\n");
    EXPECT_EQ(r.last().status, 111);
    EXPECT_EQ(sandbox::describe(r.last().tree), planB(6));
    EXPECT_NE(r.last().trace.find("rename("), std::string::npos);
    EXPECT_EQ(r.last().trace.find("unlink"), std::string::npos) << r.last().trace;
}

// A failed close of a directory or of an input loses nothing written: the
// plan goes on and completes.
TEST(Install, FailedClosesOfReadDescriptorsAreHarmless)
{
    REQUIRE_SANDBOX();
    struct Case {
        const char *what;
        const char *anchor;  // the close right after the first line that matches
        int occurrence;
    };
    // clang-format off
    const Case cases[] = {
        {"a name on the way to home", R"(^openat\(\d+, "usr",)", 1},
        {"the parent of home once home is open", R"(^openat\(\d+, "local",)", 1},
        {"the input after the copy", R"(^read\(9, "", 8192\))", 1},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::Options opts;
        opts.strace = injectafter(c.anchor, c.occurrence, "close", "EIO");
        const auto r = install(opts);
        EXPECT_TRUE(std::regex_search(r.last().trace,
                                      std::regex(R"((^|\n)close\(\d+\) += -1 EIO .*\(INJECTED\))")))
            << "the close failed";
        EXPECT_EQ(r.last().err, "");
        EXPECT_EQ(r.last().status, 0);
        EXPECT_EQ(sandbox::describe(r.last().tree), planB(37));
    }
}

// The temporary names of a trace, in their order: the target's and the renamed one's.
std::vector<std::string> tempnames(const std::vector<std::string> &calls)
{
    const std::regex name(R"re("(\.install-[^"]*)")re");
    std::vector<std::string> out;
    for (const std::string &l : calls) {
        std::smatch m;
        if ((l.starts_with("openat(") || l.starts_with("rename(")) && std::regex_search(l, m, name))
            out.push_back(m[1]);
    }
    return out;
}

// The mask is set before anything is made; directories are opened from "/" a
// name at a time; one copy, call by call, under a fresh temporary name.
TEST(Install, CallOrder)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.strace =
        "-s 0 -e trace=!mmap,mprotect,munmap,brk,pread64,arch_prctl,set_tid_address,"
        "set_robust_list,rseq,prlimit64";
    opts.setup = "printf 12345 > bollard";
    const auto r = install(opts);
    ASSERT_EQ(r.last().status, 0);
    const auto raw = sandbox::calls(r.last().trace, "openat(AT_FDCWD, \".\"");
    const std::vector<std::string> names = tempnames(raw);
    ASSERT_EQ(names.size(), 2 * files.size());
    const std::regex fresh("\\.install-[a-z2-7]{12}");
    for (std::size_t i = 0; i < names.size(); i += 2) {
        EXPECT_TRUE(std::regex_match(names[i], fresh)) << names[i];
        EXPECT_EQ(names[i + 1], names[i]) << "renamed is the one created";
    }
    std::vector<std::string> distinct(names);
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()) - distinct.begin(),
              static_cast<long>(files.size()));
    std::vector<std::string> c;
    for (const std::string &l : raw)
        c.push_back(std::regex_replace(l, fresh, ".install-RANDOM"));
    const std::vector<std::string> start = {
        "openat(AT_FDCWD, \".\", O_RDONLY|O_NONBLOCK) = 3",
        "umask(077) = 022",
        "openat(AT_FDCWD, \"/\", O_RDONLY|O_DIRECTORY) = 4",
        "openat(4, \"usr\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 5",
        "close(4) = 0",
        "mkdirat(5, \"local\", 0700) = -1 EEXIST (File exists)",
        "openat(5, \"local\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 4",
        "close(5) = 0",
        "fchown(4, -1, -1) = 0",
        "fchmod(4, 02755) = 0",
        "newfstatat(4, \"\", _, AT_EMPTY_PATH) = 0",  // kept: known by device and inode
        "fchdir(4) = 0",
        "mkdirat(4, \"bin\", 0700) = 0",
        "openat2(4, \"bin\", {flags=O_RDONLY|O_DIRECTORY, "
        "resolve=RESOLVE_NO_MAGICLINKS|RESOLVE_NO_SYMLINKS|RESOLVE_BENEATH}, 24) = 5",
        "newfstatat(5, \"\", _, AT_EMPTY_PATH) = 0",
        "fchown(5, -1, -1) = 0",
        "fchmod(5, 02755) = 0",
        "fchdir(4) = 0",
        "mkdirat(4, \"man\", 0700) = 0",
        "openat2(4, \"man\", {flags=O_RDONLY|O_DIRECTORY, "
        "resolve=RESOLVE_NO_MAGICLINKS|RESOLVE_NO_SYMLINKS|RESOLVE_BENEATH}, 24) = 6",
        "newfstatat(6, \"\", _, AT_EMPTY_PATH) = 0",
        "fchown(6, -1, -1) = 0",
        "fchmod(6, 02755) = 0",
        "fchdir(4) = 0",
        "mkdirat(6, \"man1\", 0700) = 0",
        "openat2(4, \"man/man1\", {flags=O_RDONLY|O_DIRECTORY, "
        "resolve=RESOLVE_NO_MAGICLINKS|RESOLVE_NO_SYMLINKS|RESOLVE_BENEATH}, 24) = 7",
        "newfstatat(7, \"\", _, AT_EMPTY_PATH) = 0",
        "fchown(7, -1, -1) = 0",
        "fchmod(7, 02755) = 0",
    };
    ASSERT_GE(c.size(), start.size());
    EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + start.size()), start);
    const auto first = std::find(c.begin(), c.end(), "fchdir(3) = 0");
    ASSERT_NE(first, c.end());
    const std::vector<std::string> copy = {
        "fchdir(3) = 0",
        "openat(AT_FDCWD, \"bollard\", O_RDONLY|O_NONBLOCK) = 9",
        "fchdir(5) = 0",
        "newfstatat(9, \"\", _, AT_EMPTY_PATH) = 0",
        "newfstatat(AT_FDCWD, \"bollard\", _, 0) = -1 ENOENT (No such file or directory)",
        "getrandom(\"\"..., 8, 0) = 8",
        "openat(AT_FDCWD, \".install-RANDOM\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, 0600) = 10",
        "read(9, \"\"..., 8192) = 5",
        "read(9, \"\", 8192) = 0",
        "close(9) = 0",
        "write(10, \"\"..., 5) = 5",
        "fsync(10) = 0",
        "fchown(10, -1, -1) = 0",
        "fchmod(10, 0755) = 0",
        "close(10) = 0",
        "rename(\".install-RANDOM\", \"bollard\") = 0",
        "fchdir(3) = 0",
    };
    ASSERT_GE(c.end() - first, static_cast<long>(copy.size()));
    EXPECT_EQ(std::vector<std::string>(first, first + copy.size()), copy);
    // home, bin, man, man/man1 and man/man5, each once after its last change
    const std::vector<std::string> end = {
        "rename(\".install-RANDOM\", \"halyard.5\") = 0",
        "fsync(4) = 0",
        "fsync(5) = 0",
        "fsync(6) = 0",
        "fsync(7) = 0",
        "fsync(8) = 0",
    };
    ASSERT_GE(c.size(), end.size());
    EXPECT_EQ(std::vector<std::string>(c.end() - static_cast<long>(end.size()), c.end()), end);
}

// Reads ask for 8192 bytes and each write hands over at most 8192.
TEST(Install, CopiesThroughBuffersOf8192)
{
    REQUIRE_SANDBOX();
    struct Case {
        const char *name;
        int size;
        const char *io;
    };
    // clang-format off
    const Case cases[] = {
        {"bollard", 0, "read(9, \"\", 8192) = 0\nclose(9) = 0\nfsync(10) = 0\n"},
        {"capstan", 1, "read(9, \"\"..., 8192) = 1\nread(9, \"\", 8192) = 0\nclose(9) = 0\n"
                       "write(10, \"\"..., 1) = 1\nfsync(10) = 0\n"},
        {"davit", 8191, "read(9, \"\"..., 8192) = 8191\nread(9, \"\", 8192) = 0\nclose(9) = 0\n"
                        "write(10, \"\"..., 8191) = 8191\nfsync(10) = 0\n"},
        {"fairlead", 8192, "read(9, \"\"..., 8192) = 8192\nread(9, \"\", 8192) = 0\nclose(9) = 0\n"
                           "write(10, \"\"..., 8192) = 8192\nfsync(10) = 0\n"},
        {"gunwale", 8193, "read(9, \"\"..., 8192) = 8192\nread(9, \"\"..., 8192) = 1\n"
                          "write(10, \"\"..., 8192) = 8192\nread(9, \"\", 8192) = 0\nclose(9) = 0\n"
                          "write(10, \"\"..., 1) = 1\nfsync(10) = 0\n"},
        {"hawser", 3 * 8192 + 5, "read(9, \"\"..., 8192) = 8192\nread(9, \"\"..., 8192) = 8192\n"
                                 "write(10, \"\"..., 8192) = 8192\nread(9, \"\"..., 8192) = 8192\n"
                                 "write(10, \"\"..., 8192) = 8192\nread(9, \"\"..., 8192) = 5\n"
                                 "write(10, \"\"..., 8192) = 8192\nread(9, \"\", 8192) = 0\nclose(9) = 0\n"
                                 "write(10, \"\"..., 5) = 5\nfsync(10) = 0\n"},
    };
    // clang-format on
    sandbox::Options opts;
    for (const Case &c : cases)
        opts.setup += "head -c " + std::to_string(c.size) + " /dev/urandom > " + c.name + "\n";
    opts.strace = "-s 0 -e trace=read,write,close,fsync,openat";
    const auto r = install(opts);
    ASSERT_EQ(r.last().status, 0);
    const auto c = sandbox::calls(r.last().trace, "openat(AT_FDCWD, \".\"");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // the target of this input is the next new file
        const std::string input = std::string("openat(AT_FDCWD, \"") + k.name + "\", O_RDONLY";
        auto at = std::find_if(c.begin(), c.end(),
                               [&](const std::string &l) { return l.starts_with(input); });
        at = std::find_if(at, c.end(), [](const std::string &l) {
            return l.starts_with("openat(AT_FDCWD, \".install-");
        });
        ASSERT_NE(at, c.end());
        std::string io;
        for (++at; at != c.end() && !at->starts_with("close(10)"); ++at)
            io += *at + "\n";
        EXPECT_EQ(io, k.io);
        EXPECT_TRUE(sandbox::samebytes(r.content(std::string("bin/") + k.name),
                                       sandbox::readfile(r.work / "src" / k.name)));
    }
}

// An interrupted read or write is repeated and the copy completes.
TEST(Install, InterruptedTransfersAreRepeated)
{
    REQUIRE_SANDBOX();
    for (const char *call : {"read", "write"}) {
        SCOPED_TRACE(call);
        sandbox::Options opts;
        opts.setup = "head -c 20000 /dev/urandom > bollard";
        const std::string pattern =
            std::string("^") + call + (call[0] == 'r' ? R"(\(9,)" : R"(\(10,)");
        const int k = sandbox::callnumber(reference(), pattern, 1);
        opts.strace =
            "-s 0 -e inject=" + std::string(call) + ":error=EINTR:when=" + std::to_string(k) + "+2";
        const auto r = install(opts);
        EXPECT_EQ(r.last().err, "");
        EXPECT_EQ(r.last().status, 0);
        EXPECT_NE(r.last().trace.find("= -1 EINTR"), std::string::npos);
        EXPECT_TRUE(sandbox::samebytes(r.content("bin/bollard"),
                                       sandbox::readfile(r.work / "src" / "bollard")));
        EXPECT_EQ(sandbox::describe(r.last().tree), planB(37));
    }
}

// A target that is its source under another name would be emptied before it is
// read: started in /usr/local/bin, through a symbolic link in the target
// directory, or through a hard link from a start directory inside /usr/local.
// The first copy is refused and the source keeps its bytes and its mode. A source
// that shares only the device or only the inode number with its target is copied:
// tmpfs numbers the inodes of each mount from the same start, so two mounts built
// alike hold different files under equal numbers (the setup checks that they do).
TEST(Install, RefusesOnlyACopyOntoItsSource)
{
    REQUIRE_SANDBOX();
    // clang-format off
    const sandbox::Start starts[] = {
        {"started in the target directory",
         "mkdir /usr/local/bin && cp -p * /usr/local/bin/ && chmod 0640 /usr/local/bin/bollard",
         "/usr/local/bin", "root/bin/bollard"},
        {"symbolic link to the source",
         "mkdir /usr/local/bin && ln -s \"$PWD/bollard\" /usr/local/bin/bollard && chmod 0640 bollard",
         "src", "src/bollard"},
        {"hard link to the source",
         "mkdir /usr/local/bin /usr/local/pkg && cp -p * /usr/local/pkg/\n"
         "chmod 0640 /usr/local/pkg/bollard && ln /usr/local/pkg/bollard /usr/local/bin/bollard",
         "/usr/local/pkg", "root/pkg/bollard"},
        {"another file system, the same inode number",
         "mkdir /usr/local/bin /usr/local/man ../other && mount -t tmpfs other ../other\n"
         "mkdir ../other/bin ../other/man && cp -p bollard ../other/bin/ && cp -p * ../other/bin/\n"
         ": > /usr/local/bin/bollard\n"
         "[ \"$(stat -c %i ../other/bin/bollard)\" = \"$(stat -c %i /usr/local/bin/bollard)\" ]",
         "other/bin"},
        {"the same file system, another inode",
         "mkdir /usr/local/bin /usr/local/pkg && cp -p * /usr/local/pkg/ && : > /usr/local/bin/bollard",
         "/usr/local/pkg"},
    };
    // clang-format on
    sandbox::expectsamefile(sandbox::bin("install"), starts, "bollard",
                            "install: fatal: unable to write .../bin/bollard: invalid argument\n",
                            111);
}

}  // namespace
