#include "support/place.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A scratch tree: a/b/c directories, a file, and links made per test.
class Place : public testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/place.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        fs::create_directories(root / "a/b/c");
        std::FILE *f = std::fopen((root / "file").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        top = open(root.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_NE(top, -1);
    }
    void TearDown() override
    {
        close(top);
        fs::remove_all(root);
    }
    // A link at path holding target, owned by uid (the running user when -1).
    void link(const char *path, const char *target, uid_t uid = static_cast<uid_t>(-1))
    {
        ASSERT_EQ(symlinkat(target, top, path), 0) << path;
        if (uid != static_cast<uid_t>(-1)) {
            ASSERT_EQ(fchownat(top, path, uid, uid, AT_SYMLINK_NOFOLLOW), 0) << path;
        }
    }
    // The inode that fd, the result of an open, names; or the error of a failed one.
    static std::string opened(std::int32_t fd)
    {
        if (fd == -1)
            return std::string("error ") + std::strerror(errno);
        struct stat st {};
        fstat(fd, &st);
        close(fd);
        return "inode " + std::to_string(st.st_ino);
    }
    std::string inode(const char *path) const
    {
        struct stat st {};
        stat((root / path).c_str(), &st);
        return "inode " + std::to_string(st.st_ino);
    }
    fs::path root;
    std::int32_t top = -1;
};

// ".x-" and 12 characters of [a-z2-7].
bool fresh(const std::string &name)
{
    const std::string random = name.substr(std::min<std::size_t>(name.size(), 3));
    return name.starts_with(".x-") && random.size() == 12 &&
           random.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567") == std::string::npos;
}

constexpr uid_t other = 4242;  // a user who may write the tree: not root, not the tester

bool asroot() { return geteuid() == 0; }

#define REQUIRE_ROOT()                                                                             \
    do {                                                                                           \
        if (!asroot()) {                                                                           \
            if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true")          \
                FAIL() << "links of another owner need root under CI";                             \
            GTEST_SKIP() << "links of another owner need root";                                    \
        }                                                                                          \
    } while (0)

TEST_F(Place, OpensDirectoriesOneNameAtATime)
{
    const std::string abc = inode("a/b/c");
    EXPECT_EQ(opened(place_openpath(top, "a/b/c")), abc);
    EXPECT_EQ(opened(place_openpath(top, "a//b/./c/")), abc);
    EXPECT_EQ(opened(place_openpath(top, "a/b/c/../c")), abc);
    EXPECT_EQ(opened(place_openpath(AT_FDCWD, (root / "a/b/c").c_str())), abc);
    EXPECT_EQ(opened(place_opendir(top, "a")), inode("a"));
    EXPECT_EQ(opened(place_openpath(top, ".")), inode("."));
    EXPECT_EQ(opened(place_openpath(top, "file")), "error Not a directory");
    EXPECT_EQ(opened(place_openpath(top, "a/none/c")), "error No such file or directory");
}

TEST_F(Place, FollowsOnlyLinksOfRootOrTheRunningUser)
{
    REQUIRE_ROOT();
    const std::string b = inode("a/b");
    link("own", "a/b");
    link("absolute", (root / "a/b").c_str());
    link("chain", "own");
    link("planted", "a/b", other);
    link("a/b/c/up", "../..", 0);
    link("viaplanted", "planted");
    link("a/plantedinside", "b", other);
    link("tofile", "file");
    link("dangling", "nowhere");
    link("loop1", "loop2");
    link("loop2", "loop1");
    struct Case {
        const char *path;
        std::string want;
    };
    const Case cases[] = {
        {"own", b},
        {"absolute", b},
        {"chain", b},
        {"own/c/up", inode("a")},
        {"planted", "error Permission denied"},
        {"viaplanted", "error Permission denied"},
        {"a/plantedinside/c", "error Permission denied"},
        {"tofile", "error Not a directory"},
        {"dangling", "error No such file or directory"},
        {"loop1", "error Too many levels of symbolic links"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(opened(place_openpath(top, c.path)), c.want) << c.path;
}

// A name of NAME_MAX bytes is opened as any other; one byte more is refused
// before any call, on every way in.
TEST_F(Place, NamesUpToNameMaxBytes)
{
    const std::string longest(NAME_MAX, 'n');
    const std::string toolong(NAME_MAX + 1, 'n');
    fs::create_directory(root / "a" / longest);
    const std::string want = inode(("a/" + longest).c_str());
    EXPECT_EQ(opened(place_openpath(top, ("a/" + longest).c_str())), want);
    EXPECT_EQ(opened(place_openbeneath(top, ("a/" + longest).c_str())), want);
    link("long", ("a/" + longest).c_str());
    EXPECT_EQ(opened(place_openbeneath(top, "long")), want);
    EXPECT_EQ(opened(place_openpath(top, ("a/" + toolong).c_str())), "error File name too long");
    EXPECT_EQ(opened(place_openbeneath(top, ("a/" + toolong).c_str())), "error File name too long");
    link("toolong", ("a/" + toolong).c_str());
    EXPECT_EQ(opened(place_openbeneath(top, "toolong")), "error File name too long");
}

// Beneath a directory: the owner rule, and no way out of it, by an absolute
// link or by a ".." of the path or of a link; a ".." that stays inside is
// taken as the names walked say.
TEST_F(Place, OpensOnlyBeneathTheDirectory)
{
    REQUIRE_ROOT();
    const int a = open((root / "a").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_NE(a, -1);
    link("a/own", "b");
    link("a/absolute", (root / "a/b").c_str());
    link("a/out", "../a/b");
    link("a/b/c/up", "../..", 0);
    link("a/b/c/upandout", "../../..", 0);
    link("a/planted", "b", other);
    link("a/viaown", "own/c");
    struct Case {
        const char *path;
        std::string want;
    };
    const Case cases[] = {
        {"b/c", inode("a/b/c")},
        {"b/../b", inode("a/b")},
        {"own", inode("a/b")},
        {"own/c/up", inode("a")},
        {"own/c/up/own/c", inode("a/b/c")},
        {"viaown/../..", inode("a")},
        {"absolute", "error Permission denied"},
        {"out", "error Permission denied"},
        {"..", "error Permission denied"},
        {"b/../..", "error Permission denied"},
        {"own/c/upandout", "error Permission denied"},
        {"viaown/../../..", "error Permission denied"},
        {"planted", "error Permission denied"},
        {"file", "error No such file or directory"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(opened(place_openbeneath(a, c.path)), c.want) << c.path;
    close(a);
}

// A kept directory is found again by its base and path. A changed one is known
// by its device and inode, however it was reached, held open when the kept
// places let it go, and forced to disk once after its last change, a failure
// in the words of that change. (The tables are the process's: this test
// leaves nothing in them to force, and the other that uses them runs in a
// child.)
TEST_F(Place, KnowsADirectoryByItselfAndForcesItOnceAfterItsLastChange)
{
    place_words failed {};
    const int b = place_openbeneath(top, "a/b");
    ASSERT_NE(b, -1);
    EXPECT_EQ(place_kept(7, "a/b"), -1);
    ASSERT_EQ(place_keep(7, "a/b", b, true), 0);
    EXPECT_EQ(place_kept(7, "a/b"), b);
    EXPECT_EQ(place_kept(8, "a/b"), -1);
    EXPECT_EQ(place_kept(7, "a"), -1);
    const int a = place_openbeneath(top, "a");
    ASSERT_NE(a, -1);
    const int b2 = place_openbeneath(a, "b");  // the same directory by another way
    ASSERT_NE(b2, -1);
    ASSERT_EQ(place_keep(a, "b", b2, true), 0);
    EXPECT_EQ(place_changed(b, {{"first", "a/b"}}, &failed), 0);
    EXPECT_EQ(place_changed(b2, {{"second", "b"}}, &failed), 0);
    EXPECT_EQ(place_syncall(&failed), 0);
    // more places than are kept: all are let go, the changed directory stays open for its fsync
    for (int i = 0; i < 8; ++i) {
        const int fd = dup(top);
        ASSERT_NE(fd, -1);
        const std::string path = "other" + std::to_string(i);
        ASSERT_EQ(place_keep(9, path.c_str(), fd, true), 0) << i;
    }
    EXPECT_EQ(place_kept(7, "a/b"), -1);
    EXPECT_EQ(place_kept(a, "b"), -1);
    EXPECT_NE(fcntl(b, F_GETFD), -1) << "closed before its last fsync";
    EXPECT_EQ(fcntl(b2, F_GETFD), -1) << "left open: its directory is b's";
    int pipefds[2];
    ASSERT_EQ(pipe(pipefds), 0);
    ASSERT_EQ(dup2(pipefds[0], b), b);  // an fsync of b fails from here on
    close(pipefds[0]);
    close(pipefds[1]);
    EXPECT_EQ(place_syncall(&failed), 0) << "forced a second time";
    const int b3 = place_openbeneath(top, "a/b/c/..");
    ASSERT_NE(b3, -1);
    ASSERT_EQ(place_keep(7, "a/b/c/..", b3, true), 0);
    EXPECT_EQ(place_changed(b3, {{"last", "a/b/c/.."}}, &failed), 0);
    EXPECT_EQ(place_syncall(&failed), -1) << "forced through another descriptor than b";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(failed.s[0], "last");
    EXPECT_STREQ(failed.s[1], "a/b/c/..");
    // a directory again, so that the tables hold nothing that cannot be forced
    ASSERT_EQ(dup2(top, b), b);
    EXPECT_EQ(place_syncall(&failed), 0);
    close(a);
}

// More changed directories than the limit of open files lets a run hold: the
// one changed longest ago is forced to disk early and let go, and the run never
// runs out of descriptors. In a child, whose limit and tables are its own.
TEST_F(Place, ForcesTheOldestEarlyWhenMoreAreChangedThanCanBeHeld)
{
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const rlimit low {200, 200};
        int failed = setrlimit(RLIMIT_NOFILE, &low);
        place_words words {};
        for (int i = 0; i < 300 && failed == 0; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "d%d", i);
            const int fd =
                mkdirat(top, name, 0700) == 0 ? openat(top, name, O_RDONLY | O_DIRECTORY) : -1;
            failed = fd == -1 || place_keep(10, name, fd, true) == -1 ||
                     place_changed(fd, {{"changed"}}, &words) == -1;
        }
        _exit(failed != 0 || place_syncall(&words) == -1 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The way to a tool's own directories: a link of root's is followed only where
// no other user may put or move one, and the walk that checks owners alone
// follows all of them.
TEST_F(Place, FollowsALinkOnTheWayOnlyWhereNoOneElseCanMoveIt)
{
    REQUIRE_ROOT();
    struct Holder {
        const char *dir;
        uid_t owner;
        mode_t mode;
        const char *want;  // from the standing rule
    };
    const Holder holders[] = {
        {"firm", 0, 0755, "a/b"},
        {"groupwrites", 0, 0775, "error Permission denied"},
        {"otherswrite", 0, 0757, "error Permission denied"},
        {"sticky", 0, 01777, "a/b"},
        {"hers", other, 0755, "error Permission denied"},
        {"hersticky", other, 01777, "error Permission denied"},
    };
    for (const Holder &h : holders) {
        ASSERT_EQ(mkdirat(top, h.dir, 0700), 0);
        ASSERT_EQ(fchownat(top, h.dir, h.owner, h.owner, 0), 0);
        ASSERT_EQ(fchmodat(top, h.dir, h.mode, 0), 0);
        const std::string at = std::string(h.dir) + "/link";
        link(at.c_str(), (root / "a/b").c_str(), 0);
        const std::string want = h.want[0] == 'e' ? h.want : inode(h.want);
        const std::string path = (root / at).string();
        EXPECT_EQ(opened(place_openfirmpath(AT_FDCWD, path.c_str(), true)), want) << h.dir;
        EXPECT_EQ(opened(place_openfirmpath(AT_FDCWD, (path + "/c").c_str(), false)),
                  h.want[0] == 'e' ? h.want : inode("a/b/c"))
            << h.dir;
        const int holder = openat(top, h.dir, O_RDONLY | O_DIRECTORY);
        ASSERT_NE(holder, -1);
        EXPECT_EQ(opened(place_openfirmdir(holder, "link")), want) << h.dir;
        close(holder);
        const char *last = nullptr;
        EXPECT_EQ(opened(place_openfirmparent(top, (at + "/c").c_str(), &last)), want) << h.dir;
        EXPECT_EQ(opened(place_openpath(top, at.c_str())), inode("a/b")) << h.dir;
    }
}

TEST_F(Place, OpensTheParentOfTheLastName)
{
    const char *last = nullptr;
    EXPECT_EQ(opened(place_openparent(top, "a/b/c", &last)), inode("a/b"));
    EXPECT_STREQ(last, "c");
    EXPECT_EQ(opened(place_openparent(top, "a", &last)), inode("."));
    EXPECT_STREQ(last, "a");
    EXPECT_EQ(opened(place_openparent(top, "none/c", &last)), "error No such file or directory");
}

TEST_F(Place, MakesNewFilesAndLinksUnderFreshNames)
{
    char first[place_namesize];
    char second[place_namesize];
    const mode_t mask = umask(077);
    const std::int32_t fd = place_tempfile(top, ".x-", first);
    ASSERT_NE(fd, -1);
    EXPECT_TRUE(fresh(first)) << first;
    EXPECT_EQ(fs::status(root / first).permissions(), fs::perms(0600));
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    ASSERT_EQ(place_templink(top, "some/where", ".x-", second), 0);
    umask(mask);
    EXPECT_TRUE(fresh(second)) << second;
    EXPECT_STRNE(first, second);
    EXPECT_EQ(fs::read_symlink(root / second), "some/where");
    EXPECT_EQ(fs::file_size(root / first), 1U);
}

TEST_F(Place, LeavesNoNameBehindAFailure)
{
    char name[place_namesize] = "unchanged";
    EXPECT_EQ(place_tempfile(top, ".a-prefix-that-is-far-too-long-", name), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(name, "");
    std::strcpy(name, "unchanged");
    EXPECT_EQ(place_tempfile(-1, ".x-", name), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_STREQ(name, "");
}

}  // namespace
