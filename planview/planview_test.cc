// The planview operations driven directly, each case in a forked child so
// that the directory table starts empty and exits can be observed.
#include "planview/planview.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

// What one child left behind: everything it wrote to each stream, and its exit code, or -1 when it
// ended some other way, such as by a signal.
struct Outcome {
    std::string out;
    std::string err;
    int status;
};

// Reads until end of file, which a pipe reports only once every copy of its write end is closed,
// so the caller must close its own copy first. Takes ownership of fd and closes it. A read error
// also ends the loop, and the text gathered so far is returned.
std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// Runs body in a child with stdout and stderr on pipes; a body that returns
// ends the child through the normal exit with status 0.
Outcome inchild(const std::function<void()> &body)
{
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        std::abort();
    // The child inherits a copy of any unflushed stdio buffers. Left in place, the test program's
    // own pending output would be flushed again by the child, into the captured pipe.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        body();
        // Flushes the child's stdout into the pipe, and keeps the child from returning into the
        // test runner and running the remaining tests a second time.
        std::exit(0);
    }
    // While the parent holds these write ends, drain would never see end of file, even after the
    // child has exited.
    close(out[1]);
    close(err[1]);
    Outcome o;
    o.err = drain(err[0]);  // a listing of this size fits a pipe, so order is safe
    o.out = drain(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

// Each special bit replaces the execute letter of its group: 04755 has owner execute, giving
// "rws", while 04644 lacks it, giving "rwS". Bits above 07777 leave no trace, so 0170644 prints as
// 0644 does.
TEST(PlanviewShowline, ModeStrings)
{
    struct Case {
        char type;
        std::uint32_t mode;
        const char *modestring;
    };
    // clang-format off
    const Case cases[] = {
        {'-', 0755, "-rwxr-xr-x"},   {'-', 0644, "-rw-r--r--"},  {'-', 04755, "-rwsr-xr-x"},
        {'-', 04644, "-rwSr--r--"},  {'d', 02755, "drwxr-sr-x"}, {'d', 02745, "drwxr-Sr-x"},
        {'d', 01777, "drwxrwxrwt"},  {'d', 01776, "drwxrwxrwT"}, {'-', 0, "----------"},
        {'-', 07777, "-rwsrwsrwt"},  {'-', 07000, "---S--S--T"}, {'-', 0170644, "-rw-r--r--"},
    };
    // clang-format on
    for (const Case &c : cases) {
        const Outcome o = inchild([&] {
            const plana::dirhandle h = plana::opendir("/d");
            planview::showline(c.type, h, nullptr, "f", -1, -1, c.mode);
        });
        EXPECT_EQ(o.out, std::string(c.modestring) + "      N/A      N/A /d/f\n")
            << std::oct << c.mode;
        EXPECT_EQ(o.status, 0);
    }
}

// A field is a space and a number padded to eight columns. Nine digits widen it instead of being
// cut, and only -1 turns into N/A, so -2 prints as a number.
TEST(PlanviewShowline, OwnerAndGroupFields)
{
    struct Case {
        std::int32_t id;
        const char *field;
    };
    // clang-format off
    const Case cases[] = {
        {-1, "      N/A"}, {0, "        0"}, {-2, "       -2"}, {12345678, " 12345678"},
        {123456789, " 123456789"}, {-2147483647 - 1, " -2147483648"},
    };
    // clang-format on
    for (const Case &c : cases) {
        const Outcome o = inchild([&] {
            const plana::dirhandle h = plana::opendir("/d");
            // The same id goes once into each position, so swapped owner and group fields would
            // show.
            plana::makedir(h, "x", c.id, -1, 0755);
            plana::makedir(h, "x", -1, c.id, 0755);
        });
        const std::string f = c.field;
        EXPECT_EQ(o.out,
                  "drwxr-xr-x" + f + "      N/A /d/x\n" + "drwxr-xr-x      N/A" + f + " /d/x\n");
    }
}

// Paths join with one "/": none is added after a directory that ends in one, as "/" does.
TEST(PlanviewPaths, SubdirAndJoins)
{
    const Outcome o = inchild([] {
        const plana::dirhandle man = plana::opendir("/usr/local/man");
        plana::copyfile(man, "man1", "gantry.1", -1, -1, 0644);
        // An empty subdir is not a null one: its "/" is still written after the directory's own,
        // hence the double slash in the expected path.
        plana::copyfile(man, "", "gantry.1", -1, -1, 0644);
        const plana::dirhandle trailing = plana::opendir("/usr/local/");
        plana::copyfile(trailing, nullptr, "f", -1, -1, 0644);
        // The parent already ends in "/", so the stored path is "/usr/local/../x"; the ".." is
        // kept as text and not resolved.
        const plana::dirhandle sub = plana::opensubdir(trailing, "../x");
        plana::copyfile(sub, nullptr, "g", -1, -1, 0644);
        const plana::dirhandle nested = plana::opensubdir(sub, "man1");
        plana::makedir(nested, "d", -1, -1, 0755);
        std::printf("%d %d %d %d\n", man, trailing, sub, nested);
    });
    EXPECT_EQ(o.out,
              "-rw-r--r--      N/A      N/A /usr/local/man/man1/gantry.1\n"
              "-rw-r--r--      N/A      N/A /usr/local/man//gantry.1\n"
              "-rw-r--r--      N/A      N/A /usr/local/f\n"
              "-rw-r--r--      N/A      N/A /usr/local/../x/g\n"
              "drwxr-xr-x      N/A      N/A /usr/local/../x/man1/d\n"
              "0 1 2 3\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
}

TEST(PlanviewPaths, CallerStringsAreCopied)
{
    const Outcome o = inchild([] {
        char path[] = "/a";
        char name[] = "b";
        const plana::dirhandle a = plana::opendir(path);
        const plana::dirhandle ab = plana::opensubdir(a, name);
        // Had the table kept the callers' pointers, the output below would show z in place of a
        // and b.
        path[1] = 'z';
        name[0] = 'z';
        plana::makedir(ab, "c", -1, -1, 0700);
        std::printf("%s %s\n", planview::dirnames[0], planview::dirnames[1]);
    });
    EXPECT_EQ(o.out, "drwx------      N/A      N/A /a/b/c\n/a /a/b\n");
}

// The sixteenth registration fills the table; the seventeenth, by either
// operation, fails with the exact message while earlier lines still arrive.
TEST(PlanviewTable, SeventeenthRegistrationFails)
{
    for (const bool bysubdir : {false, true}) {
        const Outcome o = inchild([&] {
            plana::dirhandle last = -1;
            // Fills handles 0 to 15, so last is 15 and dircount is 16, the first value that
            // registrycheck refuses.
            for (int i = 0; i < 16; ++i)
                last = plana::opendir("/d");
            plana::makedir(last, "full", -1, -1, 0755);
            if (bysubdir)
                plana::opensubdir(last, "x");
            else
                plana::opendir("/e");
            std::printf("not reached\n");
        });
        EXPECT_EQ(o.out, "drwxr-xr-x      N/A      N/A /d/full\n");
        EXPECT_EQ(o.err, "planview: error: Too many open directories!\n");
        EXPECT_EQ(o.err.size(), 44u);
        EXPECT_EQ(o.status, 1);
    }
}

TEST(PlanviewTable, UnknownHandleFails)
{
    // One below the range, the first index past the single open directory, and one past the end of
    // the whole table.
    for (const plana::dirhandle bad : {-1, 1, 16}) {
        const Outcome listing = inchild([&] {
            plana::opendir("/d");
            plana::copyfile(0, nullptr, "ok", -1, -1, 0644);
            plana::copyfile(bad, nullptr, "f", -1, -1, 0644);
        });
        // The handle is looked up before any field is written, so the refused line leaves no
        // partial text after the good one.
        EXPECT_EQ(listing.out, "-rw-r--r--      N/A      N/A /d/ok\n");
        EXPECT_EQ(listing.err, "planview: error: Unknown directory handle!\n");
        EXPECT_EQ(listing.status, 1);
        const Outcome join = inchild([&] {
            plana::opendir("/d");
            plana::opensubdir(bad, "x");
        });
        EXPECT_EQ(join.err, "planview: error: Unknown directory handle!\n");
        EXPECT_EQ(join.status, 1);
    }
}

// Caps the address space a little above what the process uses now, so that
// a large allocation fails.
void capmemory()
{
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t cap = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (32ul << 20);
    const rlimit limit = {cap, cap};
    setrlimit(RLIMIT_AS, &limit);
}

TEST(PlanviewTable, OutOfMemoryFails)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the cap leaves";
#endif
    // Built before the fork, so its 64 MiB already count in the size capmemory measures. Copying
    // it needs another 64 MiB, more than the 32 MiB of headroom, so both strdup and malloc return
    // null and store reports it.
    const std::string huge(64u << 20, 'x');
    for (const bool bysubdir : {false, true}) {
        const Outcome o = inchild([&] {
            const plana::dirhandle h = plana::opendir("/d");
            plana::copyfile(h, nullptr, "f", -1, -1, 0644);
            std::fflush(stdout);
            capmemory();
            if (bysubdir)
                plana::opensubdir(h, huge.c_str());
            else
                plana::opendir(huge.c_str());
        });
        EXPECT_EQ(o.out, "-rw-r--r--      N/A      N/A /d/f\n");
        EXPECT_EQ(o.err, "planview: error: Out of memory!\n");
        EXPECT_EQ(o.status, 1);
    }
}

}  // namespace
