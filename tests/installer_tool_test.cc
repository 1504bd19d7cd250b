// installer as users run it, in the sandbox: plan A complete, every failure
// point with its exact report and the tree it leaves, and the calls it makes.
// Each target is made under a temporary name and renamed over the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "tests/sandbox.h"

namespace {

// The files that plan A copies through a handle: through its first (bin) the
// programs, through any other (man1) the pages; in the plan file's order.
std::vector<std::string> copiedthrough(bool first)
{
    std::vector<std::string> names;
    std::string bin;
    for (const auto &f : sandbox::plan('a')) {
        if (bin.empty() && f.size() > 2 && f[2] == "opendir")
            bin = f[0];
        if (f[0] == "copyfile" && (f[1] == bin) == first)
            names.push_back(f[3]);
    }
    return names;
}
const std::vector<std::string> programs = copiedthrough(true);
const std::vector<std::string> pages = copiedthrough(false);
const std::string bases = "mkdir -p /usr/local/bin /usr/local/man\n";

sandbox::Result installer(const sandbox::Options &opts)
{
    return sandbox::run(sandbox::bin("installer"), sandbox::sample(), opts);
}

// The tree of plan A after its first nprograms programs and, when man1 is
// given, the directory man1 and its first npages pages; more lists the rest.
std::string planA(int nprograms, const char *man1 = nullptr, int npages = 0,
                  std::vector<std::string> more = {})
{
    std::vector<std::string> lines = {"d 0755 .", "d 0755 bin", "d 0755 man"};
    for (int i = 0; i < nprograms; ++i)
        lines.push_back("f 0755 bin/" + programs.at(i));
    if (man1 != nullptr)
        lines.push_back(std::string(man1) + " man/man1");
    for (int i = 0; i < npages; ++i)
        lines.push_back("f 0644 man/man1/" + pages.at(i));
    lines.insert(lines.end(), more.begin(), more.end());
    std::sort(lines.begin(), lines.end(),
              [](const std::string &a, const std::string &b) { return a.substr(7) < b.substr(7); });
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    return text;
}

// installer's first call of its own: the start directory, walked to.
constexpr const char *firstcall = "openat(AT_FDCWD, \".\", O_RDONLY|O_PATH|O_DIRECTORY)";

// A clean traced run, from which injections find the number of the call they aim at.
const std::string &reference()
{
    static const std::string trace = [] {
        sandbox::Options opts;
        opts.setup = bases;
        opts.strace = "-s 0";
        return installer(opts).last().trace;
    }();
    return trace;
}

std::string inject(const char *call, const char *pattern, int occurrence, const char *error)
{
    return sandbox::inject(reference(), call, pattern, occurrence, error);
}

// The open of a new temporary file, and the opens of man1 (by makedir, then opensubdir).
// installer's own draws of a temporary name; the C library may draw before main for itself
constexpr const char *draw = R"(^getrandom\(""\.\.\., 8, 0\))";
constexpr const char *tempopen =
    R"(^openat\(AT_FDCWD, "\.installer-[a-z2-7]{12}", O_WRONLY\|O_CREAT\|O_EXCL\|O_NOFOLLOW, 0600\))";
constexpr const char *man1open = R"(^openat2\(5, "man1",)";

// Arguments are ignored: a request for help installs like any other run.
TEST(Installer, InstallsPlanA)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = bases;
    opts.args = "--help";
    const auto r = installer(opts);
    EXPECT_EQ(r.last().out, "");
    EXPECT_EQ(r.last().err, "");
    EXPECT_EQ(r.last().status, 0);
    ASSERT_EQ(programs.size(), 7U);
    ASSERT_EQ(pages.size(), 7U);
    EXPECT_EQ(sandbox::describe(r.last().tree), planA(7, "d 0755", 7));
    for (const std::string &p : programs)
        EXPECT_TRUE(
            sandbox::samebytes(r.content("bin/" + p), sandbox::readfile(sandbox::sample() / p)));
    for (const std::string &p : pages)
        EXPECT_TRUE(sandbox::samebytes(r.content("man/man1/" + p),
                                       sandbox::readfile(sandbox::sample() / p)));
}

// A second run replaces every target with a new file and puts back the plan's
// modes, whatever they had become. The old files are never written: hard links
// made between the runs keep their bytes and the modes they were given.
TEST(Installer, SecondRunReplacesEachTarget)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = bases;
    opts.runs = 2;
    opts.between =
        "mkdir /usr/local/old\nln /usr/local/bin/* /usr/local/man/man1/* /usr/local/old/\n"
        "chmod 0700 /usr/local/man/man1\nchmod 0600 /usr/local/bin/hasp\n"
        "chmod 04777 /usr/local/man/man1/hasp.1\necho rebuilt > gantry\n";
    const auto r = installer(opts);
    ASSERT_EQ(r.runs[0].status, 0);
    EXPECT_EQ(r.runs[1].status, 0);
    EXPECT_EQ(r.runs[1].err, "");
    std::vector<std::string> old = {"d 0755 old"};
    for (const std::string &p : programs)
        old.push_back((p == "hasp" ? "f 0600 old/" : "f 0755 old/") + p);
    for (const std::string &p : pages)
        old.push_back((p == "hasp.1" ? "f 4777 old/" : "f 0644 old/") + p);
    EXPECT_EQ(sandbox::describe(r.runs[1].tree), planA(7, "d 0755", 7, old));
    for (const auto &[path, entry] : r.runs[0].tree) {
        const sandbox::Entry &now = r.runs[1].tree.at(path);
        if (entry.type == 'd') {
            EXPECT_EQ(now.ino, entry.ino) << path;
            continue;
        }
        EXPECT_NE(now.ino, entry.ino) << path;
        const std::string name = path.substr(path.rfind('/') + 1);
        EXPECT_EQ(r.runs[1].tree.at("old/" + name).ino, entry.ino) << path;
        EXPECT_TRUE(sandbox::samebytes(r.content("old/" + name),
                                       sandbox::readfile(sandbox::sample() / name)))
            << path;
    }
    EXPECT_EQ(r.content("bin/gantry"), "rebuilt\n");
}

// A program that runs from a target is replaced like any other file, and the
// process runs on from the old one, which is gone from the directory.
TEST(Installer, RunningProgramIsReplacedAndRunsOn)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup =
        bases +
        "cp /bin/sleep /usr/local/bin/gantry\n/usr/local/bin/gantry 60 &\n"
        "until [ \"$(readlink /proc/$!/exe)\" = /usr/local/bin/gantry ]; do sleep 0.01; done";
    opts.runs = 2;
    opts.between = "{ kill -0 $! && readlink /proc/$!/exe; } > ../running";
    const auto r = installer(opts);
    EXPECT_EQ(r.runs[0].err, "");
    EXPECT_EQ(r.runs[0].status, 0);
    EXPECT_EQ(sandbox::describe(r.runs[0].tree), planA(7, "d 0755", 7));
    EXPECT_EQ(sandbox::readfile(r.work / "running"), "/usr/local/bin/gantry (deleted)\n");
    EXPECT_TRUE(sandbox::samebytes(r.content("bin/gantry"),
                                   sandbox::readfile(sandbox::sample() / "gantry")));
}

// Every failure point stops the run with its report; a temporary file made
// for the copy that failed is gone from the tree before the report.
TEST(Installer, EveryFailurePointReportsAndStops)
{
    REQUIRE_SANDBOX();
    const std::string nobody = "65534";
    // a link that another user planted at man1, to a directory of hers
    const std::string planted = bases +
                                "mkdir ../theirs && ln -s \"$PWD/../theirs\" /usr/local/man/man1\n"
                                "chown -h 65534:65534 /usr/local/man/man1";
    // opendir enters the directory it walked to by the descriptor of the walk before it opens
    // ".": the start directory's is 3, /usr/local/bin's 5 and /usr/local/man's 6
    // clang-format off
    const sandbox::Failure cases[] = {
        {"no /usr/local/bin", "mkdir /usr/local/man", "", "", "",
         "installer error: Could not change directory to '/usr/local/bin':\n  No such file or directory\n",
         "d 0755 .\nd 0755 man\n"},
        {"no /usr/local/man", "mkdir /usr/local/bin", "", "", "",
         "installer error: Could not change directory to '/usr/local/man':\n  No such file or directory\n",
         "d 0755 .\nd 0755 bin\n"},
        {"start directory not searchable", bases + "chmod 0600 .", "", nobody, "",
         "installer error: Could not change directory to '.':\n  Permission denied\n", planA(0)},
        {"start directory not readable", bases + "chmod 0311 .", "", nobody, "",
         "installer error: Could not open directory '.':\n  Permission denied\n", planA(0)},
        {"base directory cannot be opened", bases, inject("openat", R"(^openat\(AT_FDCWD, "\.", O_RDONLY\))", 2, "EACCES"), "", "",
         "installer error: Could not open directory '/usr/local/bin':\n  Permission denied\n", planA(0)},
        {"back to the source directory", bases, inject("fchdir", R"(^fchdir\(3\))", 2, "EBADF"), "", "",
         "installer error: Could not change base directory:\n  Bad file descriptor\n", planA(0)},
        {"program missing", bases + "rm hasp", "", "", "",
         "installer error: Could not open input file 'hasp':\n  No such file or directory\n", planA(1)},
        {"into the target directory", bases, inject("fchdir", R"(^fchdir\(4\))", 1, "EBADF"), "", "",
         "installer error: Could not change base directory:\n  Bad file descriptor\n", planA(0)},
        {"no random temporary name", bases, inject("getrandom", draw, 1, "ENOSYS"), "", "",
         "installer error: Could not create output file 'gantry':\n  Function not implemented\n", planA(0)},
        {"temporary file cannot be created", bases, inject("openat", tempopen, 1, "EROFS"), "", "",
         "installer error: Could not create output file 'gantry':\n  Read-only file system\n", planA(0)},
        {"source is a directory", bases + "rm lintel && mkdir lintel", "", "", "",
         "installer error: Error reading from input file 'lintel':\n  Is a directory\n", planA(2)},
        {"disk full", bases + "head -c 200000 /dev/zero > gantry", "", "", "64k",
         "installer error: Error writing to output file 'gantry':\n  No space left on device\n", planA(0)},
        // the first write to the copy returns 0, which the copy must not ask again
        {"write moves nothing", bases,
         "-s 0 -e inject=write:retval=0:when=" + std::to_string(sandbox::callnumber(reference(), R"(^write\(7,)")),
         "", "", "installer error: Error writing to output file 'gantry':\n  Input/output error\n", planA(0)},
        {"data cannot be forced to disk", bases, inject("fsync", R"(^fsync\(7\))", 1, "EIO"), "", "",
         "installer error: Error writing to output file 'gantry':\n  Input/output error\n", planA(0)},
        {"owner of a program", bases, inject("fchown", R"(^fchown\(7,)", 1, "EPERM"), "", "",
         "installer error: Could not set owner or group for 'gantry':\n  Operation not permitted\n", planA(0)},
        {"mode of a program", bases, inject("fchmod", R"(^fchmod\(7, 0755\))", 2, "EPERM"), "", "",
         "installer error: Could not set mode for 'hasp':\n  Operation not permitted\n", planA(1)},
        {"target cannot be closed", bases, inject("close", R"(^close\(7\))", 1, "EIO"), "", "",
         "installer error: Error closing output file 'gantry':\n  Input/output error\n", planA(0)},
        {"temporary file cannot be renamed", bases, inject("rename", R"(^rename\(".*", "gantry"\))", 1, "EIO"), "", "",
         "installer error: Could not create output file 'gantry':\n  Input/output error\n", planA(0)},
        {"a directory at the target name", bases + "mkdir /usr/local/bin/gantry", "", "", "",
         "installer error: Could not create output file 'gantry':\n  Is a directory\n",
         planA(0, nullptr, 0, {"d 0755 bin/gantry"})},
        {"back to /usr/local/man", bases, inject("fchdir", R"(^fchdir\(5\))", 2, "EBADF"), "", "",
         "installer error: Could not change base directory:\n  Bad file descriptor\n", planA(7)},
        {"man1 cannot be created", bases + "chown 65534 /usr/local/bin", "", nobody, "",
         "installer error: Could not create directory 'man1':\n  Permission denied\n", planA(7)},
        {"new man1 cannot be opened", bases, inject("openat2", man1open, 1, "EMFILE"), "", "",
         "installer error: Could not change directory to 'man1':\n  Too many open files\n", planA(7, "d 0700")},
        {"owner of man1", bases, inject("fchown", R"(^fchown\(6,)", 1, "EPERM"), "", "",
         "installer error: Could not set owner or group for 'man1':\n  Operation not permitted\n",
         planA(7, "d 0700")},
        {"mode of man1", bases, inject("fchmod", R"(^fchmod\(6, 0755\))", 1, "EPERM"), "", "",
         "installer error: Could not set mode for 'man1':\n  Operation not permitted\n", planA(7, "d 0700")},
        {"man1 is a file", bases + "touch /usr/local/man/man1", "", "", "",
         "installer error: Could not change directory to 'man1':\n  Not a directory\n", planA(7, "f 0644")},
        {"man1 is another user's link", planted, "", "", "",
         "installer error: Could not change directory to 'man1':\n  Permission denied\n", planA(7, "l 0777")},
        {"back to /usr/local/man to open man1", bases, inject("fchdir", R"(^fchdir\(5\))", 3, "EBADF"), "", "",
         "installer error: Could not change base directory in opensubdir:\n  Bad file descriptor\n",
         planA(7, "d 0755")},
        {"man1 cannot be entered", bases, inject("fchdir", R"(^fchdir\(6\))", 2, "EACCES"), "", "",
         "installer error: Could not change directory to 'man1':\n  Permission denied\n", planA(7, "d 0755")},
        {"into man1 for a page", bases, inject("fchdir", R"(^fchdir\(6\))", 3, "EBADF"), "", "",
         "installer error: Could not change base directory:\n  Bad file descriptor\n", planA(7, "d 0755")},
        {"page missing", bases + "rm finial.1", "", "", "",
         "installer error: Could not open input file 'finial.1':\n  No such file or directory\n",
         planA(7, "d 0755", 6)},
        {"page's temporary file cannot be renamed", bases, inject("rename", R"(^rename\(".*", "hasp\.1"\))", 1, "EIO"), "", "",
         "installer error: Could not create output file 'hasp.1':\n  Input/output error\n", planA(7, "d 0755", 1)},
        // each directory once before exit, in the words of the step that changed it last
        {"bin cannot be forced to disk", bases, inject("fsync", R"(^fsync\(4\))", 1, "EIO"), "", "",
         "installer error: Could not create output file 'finial':\n  Input/output error\n", planA(7, "d 0755", 7)},
        {"man cannot be forced to disk", bases, inject("fsync", R"(^fsync\(5\))", 1, "ENOSPC"), "", "",
         "installer error: Could not create directory 'man1':\n  No space left on device\n", planA(7, "d 0755", 7)},
        {"man1 cannot be forced to disk", bases, inject("fsync", R"(^fsync\(6\))", 1, "EIO"), "", "",
         "installer error: Could not create output file 'finial.1':\n  Input/output error\n", planA(7, "d 0755", 7)},
    };
    // clang-format on
    sandbox::expectfailures(sandbox::bin("installer"), sandbox::sample(), cases, 1);
}

// The calls of a trace with each temporary name written as its number in the
// order of first use, so that a list shows which calls share one; a name
// that is not the prefix and 12 characters of [a-z2-7] stays as it is.
std::vector<std::string> numbertemps(const std::vector<std::string> &calls)
{
    const std::regex temp(R"re("\.installer-([a-z2-7]{12})")re");
    std::map<std::string, int> numbers;
    std::vector<std::string> out;
    for (const std::string &call : calls) {
        std::string line;
        auto from = call.cbegin();
        for (std::sregex_iterator m(call.begin(), call.end(), temp), end; m != end; ++m) {
            const auto n = numbers.emplace((*m)[1], static_cast<int>(numbers.size()) + 1).first;
            line.append(from, (*m)[0].first) += "\".installer-" + std::to_string(n->second) + "\"";
            from = (*m)[0].second;
        }
        out.push_back(line.append(from, call.cend()));
    }
    return out;
}

// A program's copy, the directory man1 and a page's copy through the handle of
// man1, call by call; the mask is set before anything is made. Each copy is a
// new file under a name of its own, forced to disk and given its owner and then
// its mode on its descriptor before it is renamed over the target; no existing
// file is opened for writing and no owner or mode is changed by name.
TEST(Installer, CallOrder)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = bases + "printf 12345 > gantry\nprintf 1234 > gantry.1";
    opts.strace =
        "-s 0 -e trace=!mmap,mprotect,munmap,brk,pread64,arch_prctl,set_tid_address,"
        "set_robust_list,rseq,prlimit64";
    const auto r = installer(opts);
    ASSERT_EQ(r.last().status, 0);
    const auto c = numbertemps(sandbox::calls(r.last().trace, firstcall));
    const std::vector<std::string> start = {
        "openat(AT_FDCWD, \".\", O_RDONLY|O_PATH|O_DIRECTORY) = 3",
        "fchdir(3) = 0",
        "close(3) = 0",
        "openat(AT_FDCWD, \".\", O_RDONLY) = 3",
        "umask(077) = 022",
        "openat(AT_FDCWD, \"/\", O_RDONLY|O_PATH|O_DIRECTORY) = 4",
        "openat(4, \"usr\", O_RDONLY|O_NOFOLLOW|O_PATH|O_DIRECTORY) = 5",
        "close(4) = 0",
        "openat(5, \"local\", O_RDONLY|O_NOFOLLOW|O_PATH|O_DIRECTORY) = 4",
        "close(5) = 0",
        "openat(4, \"bin\", O_RDONLY|O_NOFOLLOW|O_PATH|O_DIRECTORY) = 5",
        "close(4) = 0",
        "fchdir(5) = 0",
        "close(5) = 0",
        "openat(AT_FDCWD, \".\", O_RDONLY) = 4",
        "openat(AT_FDCWD, \"/\", O_RDONLY|O_PATH|O_DIRECTORY) = 5",
        "openat(5, \"usr\", O_RDONLY|O_NOFOLLOW|O_PATH|O_DIRECTORY) = 6",
        "close(5) = 0",
        "openat(6, \"local\", O_RDONLY|O_NOFOLLOW|O_PATH|O_DIRECTORY) = 5",
        "close(6) = 0",
        "openat(5, \"man\", O_RDONLY|O_NOFOLLOW|O_PATH|O_DIRECTORY) = 6",
        "close(5) = 0",
        "fchdir(6) = 0",
        "close(6) = 0",
        "openat(AT_FDCWD, \".\", O_RDONLY) = 5",
        "fchdir(3) = 0",
        "openat(AT_FDCWD, \"gantry\", O_RDONLY) = 6",
        "fchdir(4) = 0",
        "newfstatat(4, \"\", _, AT_EMPTY_PATH) = 0",  // kept: known by device and inode
        "newfstatat(6, \"\", _, AT_EMPTY_PATH) = 0",
        "newfstatat(AT_FDCWD, \"gantry\", _, 0) = -1 ENOENT (No such file or directory)",
        "getrandom(\"\"..., 8, 0) = 8",
        "openat(AT_FDCWD, \".installer-1\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, 0600) = 7",
        "read(6, \"\"..., 4096) = 5",
        "write(7, \"\"..., 5) = 5",
        "read(6, \"\", 4096) = 0",
        "fsync(7) = 0",
        "fchown(7, -1, -1) = 0",
        "fchmod(7, 0755) = 0",
        "close(7) = 0",
        "close(6) = 0",
        "rename(\".installer-1\", \"gantry\") = 0",
    };
    ASSERT_GE(c.size(), start.size());
    EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + start.size()), start);
    const auto man1 = std::find(c.begin(), c.end(), "rename(\".installer-7\", \"finial\") = 0");
    ASSERT_NE(man1, c.end());
    const std::vector<std::string> man1calls = {
        "fchdir(5) = 0",
        "mkdir(\"man1\", 0700) = 0",
        "newfstatat(5, \"\", _, AT_EMPTY_PATH) = 0",
        "openat2(5, \"man1\", {flags=O_RDONLY|O_DIRECTORY, "
        "resolve=RESOLVE_NO_MAGICLINKS|RESOLVE_NO_SYMLINKS|RESOLVE_BENEATH}, 24) = 6",
        "newfstatat(6, \"\", _, AT_EMPTY_PATH) = 0",
        "fchown(6, -1, -1) = 0",
        "fchmod(6, 0755) = 0",
        "fchdir(5) = 0",
        "fchdir(6) = 0",
        "fchdir(3) = 0",
        "openat(AT_FDCWD, \"gantry.1\", O_RDONLY) = 7",
        "fchdir(6) = 0",
        "newfstatat(7, \"\", _, AT_EMPTY_PATH) = 0",
        "newfstatat(AT_FDCWD, \"gantry.1\", _, 0) = -1 ENOENT (No such file or directory)",
        "getrandom(\"\"..., 8, 0) = 8",
        "openat(AT_FDCWD, \".installer-8\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, 0600) = 8",
        "read(7, \"\"..., 4096) = 4",
        "write(8, \"\"..., 4) = 4",
        "read(7, \"\", 4096) = 0",
        "fsync(8) = 0",
        "fchown(8, -1, -1) = 0",
        "fchmod(8, 0644) = 0",
        "close(8) = 0",
        "close(7) = 0",
        "rename(\".installer-8\", \"gantry.1\") = 0",
    };
    ASSERT_GE(c.end() - (man1 + 1), static_cast<long>(man1calls.size()));
    EXPECT_EQ(std::vector<std::string>(man1 + 1, man1 + 1 + man1calls.size()), man1calls);
    // bin, man and man1, each once after its last change
    const std::vector<std::string> end = {
        "rename(\".installer-14\", \"finial.1\") = 0",
        "fsync(4) = 0",
        "fsync(5) = 0",
        "fsync(6) = 0",
    };
    ASSERT_GE(c.size(), end.size());
    EXPECT_EQ(std::vector<std::string>(c.end() - static_cast<long>(end.size()), c.end()), end);
    // the same for every copy: one new file, written, forced to disk, given its
    // mode and then renamed, before the next one starts
    const std::regex opennew(
        R"re(^openat\(AT_FDCWD, "\.installer-(\d+)", O_WRONLY\|O_CREAT\|O_EXCL\|O_NOFOLLOW, 0600\) = \d+$)re");
    const std::regex renamenew(R"re(^rename\("\.installer-(\d+)", "[^"]+"\) = 0$)re");
    std::string steps;
    for (const std::string &call : c) {
        std::smatch m;
        if (std::regex_match(call, m, opennew))
            steps += "new " + m[1].str() + "\n";
        else if (call.find("O_WRONLY") != std::string::npos ||
                 call.find("O_RDWR") != std::string::npos)
            ADD_FAILURE() << "opened for writing: " << call;
        else if (std::regex_match(call, m, renamenew))
            steps += "rename " + m[1].str() + "\n";
        else if (call.starts_with("fsync(") || call.starts_with("fchmod(") ||
                 call.starts_with("rename("))
            steps += call.substr(0, call.find('(')) + "\n";
        for (const char *byname :
             {"chmod(", "chown(", "lchown(", "fchmodat(", "fchownat(", "truncate("})
            EXPECT_FALSE(call.starts_with(byname)) << call;
    }
    std::string want;
    for (int n = 1; n <= 14; ++n) {
        if (n == 8)
            want += "fchmod\n";  // man1's mode, before its pages
        want += "new " + std::to_string(n) + "\nfsync\nfchmod\nrename " + std::to_string(n) + "\n";
    }
    want += "fsync\nfsync\nfsync\n";
    EXPECT_EQ(steps, want);
}

// Reads of 4096 bytes: an empty source takes one read and no write, 4096
// bytes one full read, 4097 bytes a full read and a read of one byte.
TEST(Installer, ReadsInChunksOf4096)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup =
        bases + ": > gantry\nhead -c 4096 /dev/urandom > hasp\nhead -c 4097 /dev/urandom > lintel";
    opts.strace = "-s 0 -e trace=read,write";
    const auto r = installer(opts);
    ASSERT_EQ(r.last().status, 0);
    std::string io;
    for (const std::string &call : sandbox::calls(r.last().trace, "read(6"))
        io += call + "\n";
    const std::string expected =
        "read(6, \"\", 4096) = 0\n"
        "read(6, \"\"..., 4096) = 4096\nwrite(7, \"\"..., 4096) = 4096\nread(6, \"\", 4096) = 0\n"
        "read(6, \"\"..., 4096) = 4096\nwrite(7, \"\"..., 4096) = 4096\n"
        "read(6, \"\"..., 4096) = 1\nwrite(7, \"\"..., 1) = 1\nread(6, \"\", 4096) = 0\n";
    EXPECT_EQ(io.substr(0, expected.size()), expected);
    EXPECT_TRUE(
        sandbox::samebytes(r.content("bin/lintel"), sandbox::readfile(r.work / "src" / "lintel")));
    EXPECT_EQ(r.last().tree.at("bin/gantry").size, 0u);
}

// Under a file size limit of 5 KiB the second write of a 8 KiB source takes
// 1024 bytes; the rest of that chunk is written next, and fails. The partial
// copy is removed before the report.
TEST(Installer, ShortWriteIsFollowedByTheRest)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = bases + "head -c 8192 /dev/urandom > gantry";
    opts.strace = "-s 0 -e trace=write";
    opts.fsize = "5";
    const auto r = installer(opts);
    EXPECT_EQ(r.last().err,
              "installer error: Error writing to output file 'gantry':\n  File too large\n");
    EXPECT_EQ(r.last().status, 1);
    const auto c = sandbox::calls(r.last().trace, "write(7");
    const std::vector<std::string> expected = {
        "write(7, \"\"..., 4096) = 4096",
        "write(7, \"\"..., 4096) = 1024",
        "write(7, \"\"..., 3072) = -1 EFBIG (File too large)",
    };
    EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + std::min(c.size(), expected.size())),
              expected);
    EXPECT_EQ(sandbox::describe(r.last().tree), planA(0));
}

// The same copy when the partial file cannot be removed: it stays under its
// temporary name at mode 0600 with the 5120 bytes written, and the report is
// still that of the write.
TEST(Installer, UnremovableTemporaryFileKeepsTheReport)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = bases + "head -c 8192 /dev/urandom > gantry";
    opts.strace = "-s 0 -e trace=unlink -e inject=unlink:error=EPERM";
    opts.fsize = "5";
    const auto r = installer(opts);
    EXPECT_EQ(r.last().err,
              "installer error: Error writing to output file 'gantry':\n  File too large\n");
    EXPECT_EQ(r.last().status, 1);
    std::vector<std::string> left;
    for (const auto &[path, entry] : r.last().tree)
        if (path.starts_with("bin/.installer-"))
            left.push_back(path);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_TRUE(std::regex_match(left[0], std::regex(R"(bin/\.installer-[a-z2-7]{12})")))
        << left[0];
    EXPECT_EQ(sandbox::describe(r.last().tree), planA(0, nullptr, 0, {"f 0600 " + left[0]}));
    EXPECT_TRUE(sandbox::samebytes(r.content(left[0]),
                                   sandbox::readfile(r.work / "src" / "gantry").substr(0, 5120)));
    EXPECT_EQ(sandbox::calls(r.last().trace, "unlink("),
              std::vector<std::string> {"unlink(\"" + left[0].substr(4) +
                                        "\") = -1 EPERM (Operation not permitted) (INJECTED)"});
}

// The first write of the copy takes a quarter of its 4096 bytes (the preloaded
// fixture) and later writes take all they are given: the rest of the chunk is
// written from where the short write stopped, and the target equals its source.
TEST(Installer, ShortWriteLeavesAWholeCopy)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = bases + "head -c 10000 /dev/urandom > gantry";
    opts.strace = "-s 0 -e trace=write";
    opts.preload = SHORTWRITE;
    const auto r = installer(opts);
    EXPECT_EQ(r.last().err, "");
    EXPECT_EQ(r.last().status, 0);
    const auto c = sandbox::calls(r.last().trace, "write(7");
    const std::vector<std::string> expected = {
        "write(7, \"\"..., 1024) = 1024",
        "write(7, \"\"..., 3072) = 3072",
        "write(7, \"\"..., 4096) = 4096",
        "write(7, \"\"..., 1808) = 1808",
    };
    EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + std::min(c.size(), expected.size())),
              expected);
    EXPECT_TRUE(
        sandbox::samebytes(r.content("bin/gantry"), sandbox::readfile(r.work / "src" / "gantry")));
    EXPECT_EQ(sandbox::describe(r.last().tree), planA(7, "d 0755", 7));
}

// An interrupted call fails like any other: it is reported, not repeated, and
// the temporary file, once made, is removed.
TEST(Installer, InterruptedCallsAreNotRepeated)
{
    REQUIRE_SANDBOX();
    struct Case {
        std::string strace;
        const char *err;
        const char *repeat;
    };
    // clang-format off
    const Case cases[] = {
        {inject("getrandom", draw, 1, "EINTR"),
         "installer error: Could not create output file 'gantry':\n  Interrupted system call\n", "getrandom("},
        {inject("openat", tempopen, 1, "EINTR"),
         "installer error: Could not create output file 'gantry':\n  Interrupted system call\n",
         "openat(AT_FDCWD, \".installer-"},
        {inject("read", R"(^read\(6,)", 1, "EINTR"),
         "installer error: Error reading from input file 'gantry':\n  Interrupted system call\n", "read(6,"},
        {inject("write", R"(^write\(7,)", 1, "EINTR"),
         "installer error: Error writing to output file 'gantry':\n  Interrupted system call\n", "write(7,"},
        {inject("fsync", R"(^fsync\(7\))", 1, "EINTR"),
         "installer error: Error writing to output file 'gantry':\n  Interrupted system call\n", "fsync(7"},
        {inject("close", R"(^close\(7\))", 1, "EINTR"),
         "installer error: Error closing output file 'gantry':\n  Interrupted system call\n", "close(7"},
        {inject("rename", R"(^rename\()", 1, "EINTR"),
         "installer error: Could not create output file 'gantry':\n  Interrupted system call\n", "rename("},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.repeat);
        sandbox::Options opts;
        opts.setup = bases;
        opts.strace = c.strace;
        const auto r = installer(opts);
        EXPECT_EQ(r.last().err, c.err);
        EXPECT_EQ(r.last().status, 1);
        int attempts = 0;
        // from installer's first own call: the C library may draw before main
        for (const std::string &call : sandbox::calls(r.last().trace, firstcall))
            attempts += call.starts_with(c.repeat);
        EXPECT_EQ(attempts, 1);
        EXPECT_EQ(sandbox::describe(r.last().tree), planA(0));
    }
}

// A temporary name that is taken already is drawn again, and the copy goes on
// under the new one.
TEST(Installer, TakenTemporaryNameIsDrawnAgain)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = bases;
    opts.strace = inject("openat", tempopen, 1, "EEXIST");
    const auto r = installer(opts);
    EXPECT_EQ(r.last().err, "");
    EXPECT_EQ(r.last().status, 0);
    EXPECT_EQ(sandbox::describe(r.last().tree), planA(7, "d 0755", 7));
    const auto c = numbertemps(sandbox::calls(r.last().trace, "getrandom(\"\"..., 8, 0)"));
    const std::vector<std::string> expected = {
        "getrandom(\"\"..., 8, 0) = 8",
        "openat(AT_FDCWD, \".installer-1\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, 0600) = -1 EEXIST "
        "(File exists) (INJECTED)",
        "getrandom(\"\"..., 8, 0) = 8",
        "openat(AT_FDCWD, \".installer-2\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, 0600) = 7",
    };
    ASSERT_GE(c.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + expected.size()), expected);
    EXPECT_NE(std::find(c.begin(), c.end(), "rename(\".installer-2\", \"gantry\") = 0"), c.end());
}

// A failure after a complete copy removes nothing: the temporary name of a copy
// is given up once it is renamed, and another's file may come to bear it.
TEST(Installer, FailureAfterACopyRemovesNothing)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = bases + "rm hasp";
    opts.strace = "-s 0 -e trace=unlink,unlinkat,rename";
    const auto r = installer(opts);
    EXPECT_EQ(r.last().err,
              "installer error: Could not open input file 'hasp':\n  No such file or directory\n");
    EXPECT_EQ(r.last().status, 1);
    EXPECT_EQ(sandbox::describe(r.last().tree), planA(1));
    EXPECT_NE(r.last().trace.find("rename("), std::string::npos);
    EXPECT_EQ(r.last().trace.find("unlink"), std::string::npos) << r.last().trace;
}

// The closes of read-only descriptors, where nothing can be lost, are the
// results that are not examined: the input of a program's copy and of a page's.
TEST(Installer, FailedClosesOfReadOnlyDescriptorsAreIgnored)
{
    REQUIRE_SANDBOX();
    struct Case {
        const char *pattern;
        int occurrence;
        const char *before;  // the call before the failed close: the copy's own close
    };
    // a program's input is 6 and its copy 7, after the walk to /usr/local/man closed a 6
    // twice; a page's 7 and 8, after seven programs' copies
    const Case cases[] = {{R"(^close\(6\))", 3, "close(7) = 0"},
                          {R"(^close\(7\))", 8, "close(8) = 0"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.before);
        sandbox::Options opts;
        opts.setup = bases;
        opts.strace = inject("close", k.pattern, k.occurrence, "EIO");
        const auto r = installer(opts);
        EXPECT_EQ(r.last().err, "");
        EXPECT_EQ(r.last().status, 0);
        EXPECT_EQ(sandbox::describe(r.last().tree), planA(7, "d 0755", 7));
        const auto c = sandbox::calls(r.last().trace, "");
        const auto failed = std::find_if(c.begin(), c.end(), [](const std::string &call) {
            return call.ends_with("(INJECTED)");
        });
        ASSERT_NE(failed, c.end());
        EXPECT_EQ(*(failed - 1), k.before);
    }
}

// A target that is its source under another name is refused before anything is
// made for it: started in /usr/local/bin, through a symbolic link in the target
// directory, or through a hard link from a start directory inside /usr/local.
// The first copy is refused and the source keeps its bytes and its mode. A source
// that shares only the device or only the inode number with its target is copied:
// tmpfs numbers the inodes of each mount from the same start, so two mounts built
// alike hold different files under equal numbers (the setup checks that they do).
TEST(Installer, RefusesOnlyACopyOntoItsSource)
{
    REQUIRE_SANDBOX();
    // clang-format off
    const sandbox::Start starts[] = {
        {"started in the target directory",
         bases + "cp -p * /usr/local/bin/\nchmod 0640 /usr/local/bin/gantry", "/usr/local/bin", "root/bin/gantry"},
        {"symbolic link to the source",
         bases + "ln -s \"$PWD/gantry\" /usr/local/bin/gantry\nchmod 0640 gantry", "src", "src/gantry"},
        {"hard link to the source",
         bases + "mkdir /usr/local/pkg\ncp -p * /usr/local/pkg/\nchmod 0640 /usr/local/pkg/gantry\n"
                 "ln /usr/local/pkg/gantry /usr/local/bin/gantry", "/usr/local/pkg", "root/pkg/gantry"},
        {"another file system, the same inode number",
         bases + "mkdir ../other && mount -t tmpfs other ../other && mkdir ../other/bin ../other/man\n"
                 "cp -p gantry ../other/bin/ && cp -p * ../other/bin/\n: > /usr/local/bin/gantry\n"
                 "[ \"$(stat -c %i ../other/bin/gantry)\" = \"$(stat -c %i /usr/local/bin/gantry)\" ]",
         "other/bin"},
        {"the same file system, another inode",
         bases + "mkdir /usr/local/pkg\ncp -p * /usr/local/pkg/\n: > /usr/local/bin/gantry", "/usr/local/pkg"},
    };
    // clang-format on
    sandbox::expectsamefile(
        sandbox::bin("installer"), starts, "gantry",
        "installer error: Refusing to overwrite input file 'gantry':\n  Invalid argument\n", 1);
}

}  // namespace
