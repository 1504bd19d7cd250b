// The system calls of a whole plan B run, counted from a full trace of install:
// a change that adds a call fails here rather than only in the benchmark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sandbox.h"

namespace {

// The files that plan B copies, in its order, from its plan file.
std::vector<std::string> copiedfiles()
{
    std::vector<std::string> out;
    for (const auto &f : sandbox::plan('b'))
        if (f[0] == "copyinto")
            out.push_back(f[2]);
    return out;
}
const std::vector<std::string> files = copiedfiles();
const std::uintmax_t nfiles = files.size();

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

std::string copycalls(std::uintmax_t reads, std::uintmax_t writes, std::uintmax_t fsyncs)
{
    return "read " + std::to_string(reads) + ", write " + std::to_string(writes) + ", fsync " +
           std::to_string(fsyncs) + "\n";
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
    for (const std::string &f : files) {
        const std::uintmax_t n = chunks(std::filesystem::file_size(r.work / "src" / f));
        wantfiles += f + ": " + copycalls(n + 1, n, 1);
        reads += n + 1;
        writes += n;
    }
    // the plan's calls, from the open of the start directory on
    const std::map<std::string, std::uintmax_t> wanttotals = {
        {"openat", 1 + 2 * nfiles},  // the start directory; each file's input and target
        {"umask", 1},
        {"mkdir", 5},  // home and its four subdirectories
        {"chown", 5 + nfiles},
        {"chmod", 5 + nfiles},
        {"chdir", 4 + 2 * nfiles},   // home before each subdirectory; home and subdir for each copy
        {"fchdir", nfiles},          // back to the source directory
        {"newfstatat", 2 * nfiles},  // the input and the target's name: no copy onto itself
        {"read", reads},
        {"write", writes},
        {"close", 2 * nfiles},
        {"fsync", nfiles},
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
        if (line.starts_with(input) && line.find("O_RDONLY") != std::string::npos)
            current = line.substr(input.size(), line.find('"', input.size()) - input.size());
        else if (call == "read" || call == "write" || call == "fsync")
            ++perfile[current][call];
    }

    std::string gotfiles;
    for (const std::string &f : files)
        gotfiles +=
            f + ": " + copycalls(perfile[f]["read"], perfile[f]["write"], perfile[f]["fsync"]);
    EXPECT_EQ(gotfiles, wantfiles);
    EXPECT_EQ(totals, wanttotals);
    if (!sandbox::sanitized) {  // the sanitizer runtime makes calls of its own before main
        EXPECT_EQ(startcalls, "") << "calls before the start directory is opened";
    }
    EXPECT_EQ(perfile.count("."), 0u) << "a transfer before the first copy";
}

}  // namespace
