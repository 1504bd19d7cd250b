// Runs the built tools inside a private mount namespace with a fresh tmpfs on
// /usr/local (the machine's own /usr/local is never touched) and returns what
// they printed, their exit status and the tree they left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace sandbox {

namespace fs = std::filesystem;

struct Options {
    // shell run as root in the namespace, in the start directory: before run 1, between runs
    std::string setup;
    std::string between;
    // shell run as root in the start directory after the last run; Result::after has its output
    std::string after;
    std::string size = "16m";  // of the tmpfs on /usr/local
    std::string user;          // numeric uid (and gid) to run the tool as; empty: root
    std::string strace;        // strace arguments before the tool; empty: no strace
    std::string strace1;  // strace arguments for run 1 alone, in place of strace; empty: strace
    std::string start = "src";  // start directory: absolute, or relative to the work directory
    std::string fsize;          // file size limit in KiB blocks (SIGXFSZ ignored); empty: none
    std::string args;           // arguments of the tool, split at blanks
    std::string preload;        // shared library preloaded into the tool alone; empty: none
    std::string nofile;         // limit of open files, SOFT:HARD as prlimit takes it; empty: as is
    int runs = 1;
};

struct Entry {
    char type;           // 'f', 'd', 'l', ...
    std::uint32_t mode;  // permission bits
    std::uint64_t size;
    std::uint64_t ino;
    bool operator==(const Entry &) const = default;
};

using Tree = std::map<std::string, Entry>;  // by path below /usr/local

struct Run {
    std::string out;
    std::string err;
    int status;         // exit status, or 128 + signal
    std::string trace;  // strace output when traced
    Tree tree;          // /usr/local right after this run
};

struct Result {
    Result() = default;
    Result(Result &&) = default;
    Result &operator=(Result &&) = default;
    ~Result();  // removes the work directory unless SANDBOX_KEEP is set
    std::vector<Run> runs;
    fs::path work;      // work/src is the start directory, work/root a copy of /usr/local
    std::string after;  // what Options::after printed, stdout and stderr
    const Run &last() const { return runs.back(); }
    std::string content(const std::string &path) const;  // of a file below the copied /usr/local
};

// Whether the tools carry AddressSanitizer's runtime (the asan preset). It makes system calls of
// its own: many before main, and a sigaltstack before every call that does not return, which run
// leaves out of the traces.
#if defined(__SANITIZE_ADDRESS__)
#define SANDBOX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANDBOX_SANITIZED 1
#endif
#endif
#ifdef SANDBOX_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// A row of a failure table: how to make the fault (setup, strace arguments, user,
// tmpfs size; empty: the default), and the one report and the tree it must leave.
struct Failure {
    const char *what;
    std::string setup;
    std::string strace;
    std::string user;
    std::string size;
    const char *err;
    std::string tree;
};

// Where the tests find the binaries and the sample package.
fs::path bin(const std::string &tool);
fs::path sample();

// Copies the files of src (all of it when names is empty) into a fresh start
// directory and runs tool there. Skips the calling test (or fails it under CI)
// when mount namespaces are not available; fails it when a sanitizer reported.
Result run(const fs::path &tool, const fs::path &src, const Options &opts,
           const std::vector<std::string> &names = {});

// Runs tool from src once per row: exactly the row's report on stderr, nothing on
// stdout, exit status status, and the row's tree left under /usr/local.
void expectfailures(const fs::path &tool, const fs::path &src, std::span<const Failure> cases,
                    int status);

// The steps of the build's plan file of plan A ('a') or plan B ('b'): the fields of
// each step line, comments and blank lines left out.
std::vector<std::vector<std::string>> plan(char kind);
// The same of another plan file.
std::vector<std::vector<std::string>> plan(const fs::path &file);
// The home directory that this build's install and homeview were built with.
std::string homedir();

// A start for the same-file check: what the setup makes, the start directory and, when
// the copy must be refused, where the source (left at mode 0640) lies below the work
// directory after the run.
struct Start {
    const char *what;
    std::string setup;
    const char *start;
    const char *source = nullptr;
};

// Runs tool once per start. With a source: exactly report on stderr, exit status
// status, and the source keeps the sample's bytes of file and its mode 0640. Without:
// a complete run that leaves bin/FILE at 0755 with the sample's bytes.
void expectsamefile(const fs::path &tool, std::span<const Start> starts, const std::string &file,
                    const std::string &report, int status);

bool available();
// Empty when available; otherwise why not, as the failed unshare said it.
const std::string &unavailable();
std::string readfile(const fs::path &path);
void writefile(const fs::path &path, const std::string &text);

// Equal byte strings; on a mismatch names the sizes and the first differing offset
// instead of printing contents.
testing::AssertionResult samebytes(const std::string &got, const std::string &want);

// One line per entry: type, mode and path; what tree checks compare.
std::string describe(const Tree &tree);

// The number K, among the calls of its name, of the occurrence-th call in an
// strace trace whose line matches pattern (counted from the end when negative, -1
// the last): what "-e inject=NAME:...:when=K" needs. -1 when there is none.
int callnumber(const std::string &trace, const std::string &pattern, int occurrence = 1);

// strace arguments that fail the occurrence-th call matching pattern in the clean
// trace reference with error; a pattern that matches nothing fails the calling test.
std::string inject(const std::string &reference, const char *call, const char *pattern,
                   int occurrence, const char *error);

// The lines of a trace from the first one that starts with from, without the exit,
// with " = " spaced once and addresses and stat records blanked to "_".
std::vector<std::string> calls(const std::string &trace, const std::string &from);

}  // namespace sandbox

// Ends the current test unless sandboxes can run: skipped locally, failed under CI.
#define REQUIRE_SANDBOX()                                                                          \
    do {                                                                                           \
        if (!sandbox::available()) {                                                               \
            if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true")          \
                FAIL() << "mount namespaces are required under CI: " << sandbox::unavailable();    \
            GTEST_SKIP() << "mount namespaces are not available (needs root or user namespaces): " \
                         << sandbox::unavailable();                                                \
        }                                                                                          \
    } while (0)
