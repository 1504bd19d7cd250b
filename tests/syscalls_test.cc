// The system calls of a whole plan B run, counted from a full trace of install:
// a change that adds a call fails here rather than only in the benchmark. And
// the fsyncs of directories, each once after its last change, however a plan
// reaches it and however many it changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sandbox.h"

namespace {

// The files that plan B copies, in its order, with their subdirectories, from its plan file.
std::vector<std::pair<std::string, std::string>> copiedfiles()
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &f : sandbox::plan('b'))
        if (f[0] == "copyinto")
            out.emplace_back(f[1], f[2]);
    return out;
}
const std::vector<std::pair<std::string, std::string>> files = copiedfiles();
const std::uintmax_t nfiles = files.size();

// The names of a path, as a walk from "/" or from a directory opens them one by one.
std::uintmax_t names(const std::string &path)
{
    std::uintmax_t n = 0;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');)
        n += !part.empty() && part != ".";
    return n;
}

// Sizes around the 8192-byte buffers; the other files keep the sample's few hundred bytes.
const std::pair<const char *, int> sized[] = {
    {"bollard", 0},     {"capstan", 1},    {"davit", 8191},
    {"fairlead", 8192}, {"gunwale", 8193}, {"hawser", 20000},
};

// Calls that the loader and the C library make before main, dynamic or static.
const char *const startup[] = {
    "execve",     "brk",  "arch_prctl", "set_tid_address", "set_robust_list", "rseq",
    "prlimit64",  "mmap", "mprotect",   "munmap",          "access",          "openat",
    "newfstatat", "read", "pread64",    "close",           "getrandom",       "readlink",
};

std::string name(const std::string &line) { return line.substr(0, line.find('(')); }

// A refill reads up to 8192 bytes into the empty input buffer, and the copy ends at the
// read that returns 0. A chunk waits in the output buffer until the next chunk no longer
// fits beside it or the final flush, so each chunk of input costs one write.
std::uintmax_t chunks(std::uintmax_t size) { return (size + 8191) / 8192; }

// A copy's transfers, and its draw of a temporary name and the rename of it.
std::string copycalls(std::uintmax_t reads, std::uintmax_t writes, std::uintmax_t fsyncs,
                      std::uintmax_t draws, std::uintmax_t renames)
{
    return "read " + std::to_string(reads) + ", write " + std::to_string(writes) + ", fsync " +
           std::to_string(fsyncs) + ", getrandom " + std::to_string(draws) + ", rename " +
           std::to_string(renames) + "\n";
}

TEST(Syscalls, PlanBMakesExactlyItsCalls)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    for (const auto &[file, size] : sized)
        opts.setup += "head -c " + std::to_string(size) + " /dev/urandom > " + file + "\n";
    opts.strace = "-s 0";
    const auto r = sandbox::run(sandbox::bin("install"), sandbox::sample(), opts);
    ASSERT_EQ(r.last().status, 0);

    std::string wantfiles;
    std::uintmax_t reads = 0;
    std::uintmax_t writes = 0;
    EXPECT_EQ(nfiles, 32U);
    // Home is walked to once, from "/" a name at a time, closing each descriptor on the way
    // but the last; each subdirectory is opened once, beneath home in one call, and kept
    // with home for the later steps.
    const std::uintmax_t home = 1 + names(sandbox::homedir());
    std::uintmax_t opens = 1 + home;  // the start directory; home for makehome
    std::uintmax_t closes = home - 1;
    std::uintmax_t nsubdirs = 0;
    std::set<std::string> changed = {""};  // home, by its mode; then each place of an entry
    for (const auto &f : sandbox::plan('b')) {
        if (f[0] != "makesubdir")
            continue;
        ++nsubdirs;
        changed.insert(f[1]);
        changed.insert(f[1].find('/') == std::string::npos ? "" : f[1].substr(0, f[1].rfind('/')));
    }
    for (const auto &[subdir, file] : files) {
        const std::uintmax_t n = chunks(std::filesystem::file_size(r.work / "src" / file));
        wantfiles += file + ": " + copycalls(n + 1, n, 1, 1, 1);
        reads += n + 1;
        writes += n;
        opens += 2;   // the input and the new file
        closes += 2;  // both
        changed.insert(subdir);
    }
    EXPECT_EQ(nsubdirs, 4U);
    EXPECT_EQ(changed.size(), 5U);
    // the plan's calls, from the open of the start directory on
    const std::map<std::string, std::uintmax_t> wanttotals = {
        {"openat", opens},
        {"close", closes},
        {"umask", 1},
        {"openat2", nsubdirs},
        {"mkdirat", 1 + nsubdirs},          // home and each subdirectory in its opened parent
        {"fchown", 1 + nsubdirs + nfiles},  // on the descriptors
        {"fchmod", 1 + nsubdirs + nfiles},
        {"fchdir", nsubdirs + 2 * nfiles},  // into home; back to the source and into subdir
        // the input and the target's name: no copy onto itself; each kept directory, known by
        // its device and inode
        {"newfstatat", 2 * nfiles + 1 + nsubdirs},
        {"getrandom", nfiles},  // a temporary name for each
        {"rename", nfiles},     // each over its target
        {"read", reads},
        {"write", writes},
        {"fsync", nfiles + changed.size()},  // each file; each directory changed, once
        {"exit_group", 1},
    };

    std::map<std::string, std::uintmax_t> totals;
    std::map<std::string, std::map<std::string, std::uintmax_t>> perfile;
    std::string startcalls;
    std::string current;  // the file whose input was opened last
    bool inplan = false;
    std::istringstream lines(r.last().trace);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("+++"))
            continue;
        inplan = inplan || line.starts_with("openat(AT_FDCWD, \".\",");
        const std::string call = name(line);
        if (!inplan) {
            if (std::find(std::begin(startup), std::end(startup), call) == std::end(startup))
                startcalls += line + "\n";
            continue;
        }
        ++totals[call];
        const std::string input = "openat(AT_FDCWD, \"";
        if (line.starts_with(input) && line.find("O_RDONLY|O_NONBLOCK") != std::string::npos)
            current = line.substr(input.size(), line.find('"', input.size()) - input.size());
        else if (call == "read" || call == "write" || call == "fsync" || call == "getrandom" ||
                 call == "rename")
            ++perfile[current][call];
        if (call == "rename")
            current = "after a copy";
    }

    std::string gotfiles;
    for (const auto &[subdir, f] : files) {
        auto &got = perfile[f];
        gotfiles +=
            f + ": " +
            copycalls(got["read"], got["write"], got["fsync"], got["getrandom"], got["rename"]);
    }
    EXPECT_EQ(gotfiles, wantfiles);
    EXPECT_EQ(totals, wanttotals);
    if (!sandbox::sanitized) {  // the sanitizer runtime makes calls of its own before main
        EXPECT_EQ(startcalls, "") << "calls before the start directory is opened";
    }
    EXPECT_EQ(perfile.count("."), 0u) << "a transfer before the first copy";
    // between two copies nothing is forced to disk; after the last, every directory
    EXPECT_EQ(perfile["after a copy"],
              (std::map<std::string, std::uintmax_t> {{"fsync", changed.size()}}));
}

// The fsyncs of directories in a trace of "-y -e trace=fsync": a line of each
// path and its count, the temporary files of copies left out.
std::string dirsyncs(const std::string &trace)
{
    std::map<std::string, int> counts;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t open = line.find('<');
        if (!line.starts_with("fsync(") || open == std::string::npos ||
            line.find("/.install") != std::string::npos)
            continue;
        ++counts[line.substr(open + 1, line.find('>') - open - 1)];
    }
    std::string out;
    for (const auto &[path, n] : counts)
        out += path + " " + std::to_string(n) + "\n";
    return out;
}

TEST(Syscalls, EachDirectoryIsForcedToDiskOnce)
{
    REQUIRE_SANDBOX();
    struct Case {
        const char *what;
        const char *tool;
        std::string setup;
        std::string syncs;
    };
    std::string many = "/usr/local 1\n";
    for (const char *d :
         {"d1", "d10", "d11", "d12", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"})
        many += std::string("/usr/local/") + d + " 1\n";
    const Case cases[] = {
        {"one directory as (man, man8) and as (top, man/man8)", INSTALLER_SAMEDIR,
         "mkdir /usr/local/man", "/usr/local/man 1\n/usr/local/man/man8 1\n"},
        {"twelve directories changed twice in turn", INSTALL_MANY,
         "for i in $(seq 12); do echo \"$i\" > \"f$i\" && echo \"$i\" > \"g$i\"; done", many},
        // the new home's entry is in its parent
        {"a new home in a new parent", INSTALL_SETUID, "mkdir /usr/local/stow",
         "/usr/local/stow 1\n/usr/local/stow/bollard-1.0 1\n/usr/local/stow/bollard-1.0/bin 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::Options opts;
        opts.setup = c.setup;
        opts.strace = "-y -e trace=fsync";
        const auto r = sandbox::run(c.tool, sandbox::sample(), opts);
        ASSERT_EQ(r.last().status, 0) << r.last().err;
        EXPECT_EQ(dirsyncs(r.last().trace), c.syncs);
    }
}

// The directories that a run forces to disk, in the order it forces them.
std::string dirsyncorder(const std::string &trace)
{
    std::string out;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t open = line.find('<');
        if (line.starts_with("fsync(") && open != std::string::npos &&
            line.find("/.install") == std::string::npos)
            out += line.substr(open + 1, line.find('>') - open - 1) + "\n";
    }
    return out;
}

// The calls that set a limit of open files.
std::string nofilesets(const std::string &trace)
{
    std::string out;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("prlimit64(0, RLIMIT_NOFILE, {") || line.starts_with("setrlimit("))
            out += line.substr(0, line.find(')') + 1) + "\n";
    return out;
}

// Under a limit of 200 open files, a plan that changes 300 directories (each made in the home,
// then given a file): the soft limit raised to the hard one and no further, 136 changed
// directories held (all but 64 descriptors), the one changed longest ago forced first when one
// more comes, and every directory forced once. The home, changed with each new directory, is
// never the oldest; the last 136 are forced at the end.
TEST(Syscalls, UnderAFileLimitTheOldestChangeIsForcedFirst)
{
    REQUIRE_SANDBOX();
    std::string order;
    for (int i = 1; i <= 165; ++i)
        order += "/usr/local/d" + std::to_string(i) + "\n";
    order += "/usr/local\n";
    for (int i = 166; i <= 300; ++i)
        order += "/usr/local/d" + std::to_string(i) + "\n";
    for (const char *nofile : {"100:200", "200:200"}) {
        SCOPED_TRACE(nofile);
        sandbox::Options opts;
        opts.setup = "for i in $(seq 300); do echo \"$i\" > \"f$i\"; done";
        opts.strace = "-y -e trace=fsync,prlimit64,setrlimit";
        opts.nofile = nofile;
        opts.size = "64m";
        const auto r = sandbox::run(INSTALL_WIDE, sandbox::sample(), opts);
        ASSERT_EQ(r.last().status, 0) << r.last().err;
        EXPECT_EQ(nofilesets(r.last().trace),
                  "prlimit64(0, RLIMIT_NOFILE, {rlim_cur=200, rlim_max=200}, NULL)\n");
        EXPECT_EQ(dirsyncorder(r.last().trace), order);
    }
}

// A failed fsync of the directory that plan A reaches by two ways is reported in
// the words of its last change, the copy of the page.
TEST(Syscalls, ADirectoryReachedTwoWaysFailsInItsLastChangesWords)
{
    REQUIRE_SANDBOX();
    sandbox::Options opts;
    opts.setup = "mkdir /usr/local/man";
    opts.strace = "-y -e trace=fsync";
    const auto clean = sandbox::run(INSTALLER_SAMEDIR, sandbox::sample(), opts);
    ASSERT_EQ(clean.last().status, 0) << clean.last().err;
    opts.strace =
        sandbox::inject(clean.last().trace, "fsync", R"(</usr/local/man/man8>\))", 1, "EIO");
    const auto r = sandbox::run(INSTALLER_SAMEDIR, sandbox::sample(), opts);
    EXPECT_EQ(r.last().err,
              "installer error: Could not create output file 'anvil.8':\n"
              "  Input/output error\n");
    EXPECT_EQ(r.last().status, 1);
}

}  // namespace
