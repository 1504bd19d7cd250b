// install as users run it, in the sandbox: plan B complete, every failure
// point with its exact report and what survives it, and the calls it makes.
#include <gtest/gtest.h>

#include <algorithm>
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

// Existing directories are accepted and end at 02755; every target is
// emptied and rewritten in place and ends with the plan's mode.
TEST(Install, SecondRunRewritesInPlace)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = "chmod 0700 /usr/local && mkdir -m 0751 /usr/local/man";
    opts.runs = 2;
    opts.between =
        "chmod 0777 /usr/local/bin\nchmod 0600 /usr/local/bin/davit\n"
        "chmod 04777 /usr/local/man/man5/halyard.5\necho rebuilt > davit\n";
    const auto r = install(opts);
    ASSERT_EQ(r.runs[0].status, 0);
    EXPECT_EQ(sandbox::describe(r.runs[0].tree), planB(37));
    EXPECT_EQ(r.runs[1].status, 0);
    EXPECT_EQ(r.runs[1].err, "");
    EXPECT_EQ(sandbox::describe(r.runs[1].tree), planB(37));
    for (const auto &[path, entry] : r.runs[0].tree)
        EXPECT_EQ(r.runs[1].tree.at(path).ino, entry.ino) << path;
    EXPECT_EQ(r.content("bin/davit"), "rebuilt\n");
}

TEST(Install, EveryFailurePointReportsAndStops)
{
    REQUIRE_SANDBOX();
    const std::string nobody = "65534";
    const std::string running =
        "cp /bin/sleep bollard\nmkdir -p /usr/local/bin && cp /bin/sleep /usr/local/bin/bollard\n"
        "/usr/local/bin/bollard 60 &\n"
        "until [ \"$(readlink /proc/$!/exe)\" = /usr/local/bin/bollard ]; do sleep 0.01; done\n";
    // clang-format off
    const sandbox::Failure cases[] = {
        {"M1", "chmod 0311 .", "", nobody, "",
         "install: fatal: unable to open current directory: access denied\n", "d 0755 .\n"},
        {"H1", "", inject("mkdir", R"(^mkdir\("/usr/local")", 1, "EROFS"), "", "",
         "install: fatal: unable to mkdir /usr/local: read-only file system\n", "d 0755 .\n"},
        {"H2", "", inject("chown", R"(^chown\("/usr/local")", 1, "EPERM"), "", "",
         "install: fatal: unable to chown /usr/local: permission denied\n", "d 0755 .\n"},
        {"H3", "", "", nobody, "",
         "install: fatal: unable to chmod /usr/local: permission denied\n", "d 0755 .\n"},
        {"S1", "", inject("chdir", R"(^chdir\("/usr/local"\))", 1, "EACCES"), "", "",
         "install: fatal: unable to switch to /usr/local: access denied\n", planB(1)},
        {"S2", "", "", "", "16m,nr_inodes=4",
         "install: fatal: unable to mkdir /usr/local/man/man5: out of disk space\n", planB(4)},
        {"S3", "", inject("chown", R"(^chown\("man",)", 1, "EPERM"), "", "",
         "install: fatal: unable to chown /usr/local/man: permission denied\n",
         planB(2, {"d 2700 man"})},
        {"S4", "", inject("chmod", R"(^chmod\("bin",)", 1, "EPERM"), "", "",
         "install: fatal: unable to chmod /usr/local/bin: permission denied\n",
         planB(1, {"d 2700 bin"})},
        {"C1", "", inject("fchdir", R"(^fchdir\(3\))", 1, "EBADF"), "", "",
         "install: fatal: unable to switch back to source directory: file descriptor not open\n", planB(5)},
        {"C2", "rm capstan", "", "", "",
         "install: fatal: unable to read capstan: file does not exist\n", planB(6)},
        {"C3", "", inject("chdir", R"(^chdir\("/usr/local"\))", 5, "ENOENT"), "", "",
         "install: fatal: unable to switch to /usr/local: file does not exist\n", planB(5)},
        {"C4", "touch /usr/local/bin", "", "", "",
         "install: fatal: unable to switch to /usr/local/bin: not a directory\n",
         "d 2755 .\nf 2755 bin\nd 2755 man\nd 2755 man/man1\nd 2755 man/man5\n"},
        {"C5", running, "", "", "",
         "install: fatal: unable to write .../bin/bollard: text busy\n",
         planB(5, {"f 0755 bin/bollard"})},
        {"C5", "", inject("openat", R"(^openat\(AT_FDCWD, "hawser.1", O_WRONLY)", 1, "EROFS"), "", "",
         "install: fatal: unable to write .../man/man1/hawser.1: read-only file system\n", planB(22)},
        {"C6", "head -c 200000 /dev/zero > bollard", "", "", "64k",
         "install: fatal: unable to write .../bin/bollard: out of disk space\n",
         planB(5, {"f 0600 bin/bollard"})},
        {"C7", "rm davit && mkdir davit", "", "", "",
         "install: fatal: unable to read davit: is a directory\n", planB(7, {"f 0600 bin/davit"})},
        {"C8", "", inject("write", R"(^write\(5,)", 1, "EDQUOT"), "", "",
         "install: fatal: unable to write .../bin/bollard: disk quota exceeded\n",
         planB(5, {"f 0600 bin/bollard"})},
        {"C9", "", inject("fsync", R"(^fsync\(5\))", 2, "EIO"), "", "",
         "install: fatal: unable to write .../bin/capstan: input/output error\n",
         planB(6, {"f 0600 bin/capstan"})},
        {"C10", "", inject("close", R"(^close\(5\))", 1, "ENOSPC"), "", "",
         "install: fatal: unable to write .../bin/bollard: out of disk space\n",
         planB(5, {"f 0600 bin/bollard"})},
        {"C11", "", inject("chown", R"(^chown\("halyard.5",)", 1, "EPERM"), "", "",
         "install: fatal: unable to chown .../man/man5/halyard.5: permission denied\n",
         planB(36, {"f 0600 man/man5/halyard.5"})},
        {"C12", "", inject("chmod", R"(^chmod\("bollard",)", 1, "EPERM"), "", "",
         "install: fatal: unable to chmod .../bin/bollard: permission denied\n",
         planB(5, {"f 0600 bin/bollard"})},
    };
    // clang-format on
    sandbox::expectfailures(sandbox::bin("install"), sandbox::sample(), cases, 111);
}

// A target whose copy failed keeps what reached it, and its source is unharmed.
TEST(Install, FullDiskKeepsAPrefix)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = "head -c 200000 /dev/urandom > bollard";
    opts.size = "64k";
    const auto r = install(opts);
    ASSERT_EQ(r.last().status, 111);
    const std::string source = sandbox::readfile(r.work / "src" / "bollard");
    const std::string target = r.content("bin/bollard");
    EXPECT_EQ(source.size(), 200000u);
    EXPECT_GT(target.size(), 0u);
    EXPECT_LT(target.size(), source.size());
    EXPECT_EQ(source.substr(0, target.size()), target);
}

// The mask is set before anything is made; one copy, call by call.
TEST(Install, CallOrder)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.strace =
        "-s 0 -e trace=!mmap,mprotect,munmap,brk,pread64,arch_prctl,set_tid_address,"
        "set_robust_list,rseq,prlimit64,getrandom";
    opts.setup = "printf 12345 > bollard";
    const auto r = install(opts);
    ASSERT_EQ(r.last().status, 0);
    const auto c = sandbox::calls(r.last().trace, "openat(AT_FDCWD, \".\"");
    const std::vector<std::string> start = {
        "openat(AT_FDCWD, \".\", O_RDONLY|O_NONBLOCK) = 3",
        "umask(077) = 022",
        "mkdir(\"/usr/local\", 0700) = -1 EEXIST (File exists)",
        "chown(\"/usr/local\", -1, -1) = 0",
        "chmod(\"/usr/local\", 02755) = 0",
        "chdir(\"/usr/local\") = 0",
        "mkdir(\"bin\", 0700) = 0",
        "chown(\"bin\", -1, -1) = 0",
        "chmod(\"bin\", 02755) = 0",
    };
    ASSERT_GE(c.size(), start.size());
    EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + start.size()), start);
    const auto first = std::find(c.begin(), c.end(), "fchdir(3) = 0");
    ASSERT_NE(first, c.end());
    const std::vector<std::string> copy = {
        "fchdir(3) = 0",
        "openat(AT_FDCWD, \"bollard\", O_RDONLY|O_NONBLOCK) = 4",
        "chdir(\"/usr/local\") = 0",
        "chdir(\"bin\") = 0",
        "newfstatat(4, \"\", _, AT_EMPTY_PATH) = 0",
        "newfstatat(AT_FDCWD, \"bollard\", _, 0) = -1 ENOENT (No such file or directory)",
        "openat(AT_FDCWD, \"bollard\", O_WRONLY|O_CREAT|O_TRUNC|O_NONBLOCK, 0644) = 5",
        "read(4, \"\"..., 8192) = 5",
        "read(4, \"\", 8192) = 0",
        "close(4) = 0",
        "write(5, \"\"..., 5) = 5",
        "fsync(5) = 0",
        "close(5) = 0",
        "chown(\"bollard\", -1, -1) = 0",
        "chmod(\"bollard\", 0755) = 0",
        "fchdir(3) = 0",
    };
    ASSERT_GE(c.end() - first, static_cast<long>(copy.size()));
    EXPECT_EQ(std::vector<std::string>(first, first + copy.size()), copy);
    EXPECT_EQ(c.back(), "chmod(\"halyard.5\", 0644) = 0");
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
        {"bollard", 0, "read(4, \"\", 8192) = 0\nclose(4) = 0\nfsync(5) = 0\n"},
        {"capstan", 1, "read(4, \"\"..., 8192) = 1\nread(4, \"\", 8192) = 0\nclose(4) = 0\n"
                       "write(5, \"\"..., 1) = 1\nfsync(5) = 0\n"},
        {"davit", 8191, "read(4, \"\"..., 8192) = 8191\nread(4, \"\", 8192) = 0\nclose(4) = 0\n"
                        "write(5, \"\"..., 8191) = 8191\nfsync(5) = 0\n"},
        {"fairlead", 8192, "read(4, \"\"..., 8192) = 8192\nread(4, \"\", 8192) = 0\nclose(4) = 0\n"
                           "write(5, \"\"..., 8192) = 8192\nfsync(5) = 0\n"},
        {"gunwale", 8193, "read(4, \"\"..., 8192) = 8192\nread(4, \"\"..., 8192) = 1\n"
                          "write(5, \"\"..., 8192) = 8192\nread(4, \"\", 8192) = 0\nclose(4) = 0\n"
                          "write(5, \"\"..., 1) = 1\nfsync(5) = 0\n"},
        {"hawser", 3 * 8192 + 5, "read(4, \"\"..., 8192) = 8192\nread(4, \"\"..., 8192) = 8192\n"
                                 "write(5, \"\"..., 8192) = 8192\nread(4, \"\"..., 8192) = 8192\n"
                                 "write(5, \"\"..., 8192) = 8192\nread(4, \"\"..., 8192) = 5\n"
                                 "write(5, \"\"..., 8192) = 8192\nread(4, \"\", 8192) = 0\nclose(4) = 0\n"
                                 "write(5, \"\"..., 5) = 5\nfsync(5) = 0\n"},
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
        const std::string open = std::string("openat(AT_FDCWD, \"") + k.name + "\", O_WRONLY";
        auto at = std::find_if(c.begin(), c.end(),
                               [&](const std::string &l) { return l.starts_with(open); });
        ASSERT_NE(at, c.end());
        std::string io;
        for (++at; at != c.end() && !at->starts_with("close(5)"); ++at)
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
            std::string("^") + call + (call[0] == 'r' ? R"(\(4,)" : R"(\(5,)");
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
