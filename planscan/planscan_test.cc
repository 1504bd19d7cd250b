// planscan on small staged trees: the exact plan of a tree of odd names, links
// and hard links, and the exact report of each thing no plan can make.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

std::string readfile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A test that needs root skips outside CI, and fails under it.
bool root()
{
    if (geteuid() == 0)
        return true;
    const char *ci = std::getenv("CI");
    if (ci != nullptr && std::strcmp(ci, "true") == 0)
        ADD_FAILURE() << "needs root";
    return false;
}

class Planscan : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/planscan-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        work = dir;
        stage = work / "stage";
        umask(0);
        dir_("", 0755);
    }
    void TearDown() override
    {
        umask(022);
        fs::remove_all(work);
    }

    std::string at(const std::string &path) const
    {
        return path.empty() ? stage.string() : (stage / path).string();
    }
    void dir_(const std::string &path, mode_t mode)
    {
        ASSERT_EQ(mkdir(at(path).c_str(), 0700), 0) << path;
        ASSERT_EQ(chmod(at(path).c_str(), mode), 0) << path;
    }
    void file(const std::string &path, mode_t mode, const std::string &text = "")
    {
        {
            std::ofstream out(at(path), std::ios::binary);
            out << text;
        }
        ASSERT_EQ(chmod(at(path).c_str(), mode), 0) << path;
    }
    void link(const std::string &target, const std::string &path)
    {
        ASSERT_EQ(symlink(target.c_str(), at(path).c_str()), 0) << path;
    }

    // outfile: where the plan goes; by default a file that is read back as out.
    Outcome scan(std::vector<std::string> args, const std::string &outfile = "")
    {
        const std::string out = outfile.empty() ? (work / "out").string() : outfile;
        const std::string err = (work / "err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        args.insert(args.begin(), PLANSCAN);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = -1;
        if (posix_spawn(&pid, PLANSCAN, &actions, nullptr, argv.data(), environ) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, outfile.empty() ? readfile(out) : "",
                readfile(err)};
    }

    // Names with blanks, quotes, backslashes, "??", a "#", bytes above 0x7f and the
    // plan's marks "=", "-" and "<"; links relative, absolute and dangling; one file
    // under two names.
    void oddtree()
    {
        dir_("bin", 0755);
        file("bin/a b", 0755, "#!/bin/sh\necho blank\n");
        file("bin/\"lead", 0644);
        file("bin/#hash", 0644);
        file("bin/back\\ slash", 0644);
        file("bin/gr\xc3\xbc\xc3\x9f", 0644);
        file("bin/\xffname", 0600);
        file("bin/tab\there", 0644);
        file("bin/we\"ird\\name", 04755);
        file("bin/what?\?=", 0644);
        file("bin/tool", 0755, "tool\n");
        link("/usr/bin/env", "bin/abs");
        link("no such file", "bin/dangling");
        link("a b", "bin/rel");
        dir_("=", 0755);
        link("<", "=/-");
        dir_("empty", 0700);
        dir_("odd dir", 0750);
        dir_("odd dir/sub", 02755);
        file("odd dir/sub/page.1", 0644, ".TH PAGE 1\n");
        dir_("sbin", 0755);
        ASSERT_EQ(::link(at("bin/tool").c_str(), at("sbin/tool").c_str()), 0);
    }

    fs::path work;
    fs::path stage;
};

TEST_F(Planscan, WritesPlanBOfATreeOfOddNames)
{
    oddtree();
    const Outcome o = scan({stage.string()});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(
        o.out,
        "# Plan B of a staged tree, made by planscan: start install in the stage.\n"
        "makehome                 -1 -1 0755\n"
        "makesubdir \"=\"           -1 -1 0755\n"
        "makesubdir bin           -1 -1 0755\n"
        "makesubdir empty         -1 -1 0700\n"
        "makesubdir \"odd dir\"     -1 -1 0750\n"
        "makesubdir \"odd dir/sub\" -1 -1 02755\n"
        "makesubdir sbin          -1 -1 0755\n"
        "linkinto \"=\"           \"-\"            \"<\"\n"
        "copyinto bin           \"\\\"lead\"       -1 -1 0644  < bin/\"lead\n"
        "copyinto bin           \"#hash\"        -1 -1 0644  < \"bin/#hash\"\n"
        "copyinto bin           \"a b\"          -1 -1 0755  < \"bin/a b\"\n"
        "linkinto bin           abs            /usr/bin/env\n"
        "copyinto bin           \"back\\\\ slash\" -1 -1 0644  < \"bin/back\\\\ slash\"\n"
        "linkinto bin           dangling       \"no such file\"\n"
        "copyinto bin           gr\xc3\xbc\xc3\x9f         -1 -1 0644  < bin/gr\xc3\xbc\xc3\x9f\n"
        "linkinto bin           rel            \"a b\"\n"
        "copyinto bin           \"tab\there\"     -1 -1 0644  < \"bin/tab\there\"\n"
        "copyinto bin           tool           -1 -1 0755  < bin/tool\n"
        "copyinto bin           we\"ird\\name    -1 -1 04755 < bin/we\"ird\\name\n"
        "copyinto bin           what?\?=        -1 -1 0644  < bin/what?\?=\n"
        "copyinto bin           \xffname          -1 -1 0600  < bin/\xffname\n"
        "copyinto \"odd dir/sub\" page.1         -1 -1 0644  < \"odd dir/sub/page.1\"\n"
        "# sbin/tool is a hard link of bin/tool in the stage: copied as a file of its own\n"
        "copyinto sbin          tool           -1 -1 0755  < sbin/tool\n");
}

TEST_F(Planscan, WritesPlanAOfATreeOfOddNames)
{
    oddtree();
    const Outcome o = scan({"--plan-a", "/opt/odd pkg", stage.string()});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(
        o.out,
        "# Plan A of a staged tree, made by planscan: start installer in the stage.\n"
        "home = opendir    \"/opt/odd pkg\"\n"
        "makedir home \"=\"       -1 -1 0755\n"
        "makedir home bin       -1 -1 0755\n"
        "makedir home empty     -1 -1 0700\n"
        "makedir home \"odd dir\" -1 -1 0750\n"
        "d1   = opensubdir home \"odd dir\"\n"
        "makedir d1   sub       -1 -1 02755\n"
        "makedir home sbin      -1 -1 0755\n"
        "makelink home \"=\"           \"-\"            \"<\"\n"
        "copyfile home bin           \"\\\"lead\"       -1 -1 0644  < bin/\"lead\n"
        "copyfile home bin           \"#hash\"        -1 -1 0644  < \"bin/#hash\"\n"
        "copyfile home bin           \"a b\"          -1 -1 0755  < \"bin/a b\"\n"
        "makelink home bin           abs            /usr/bin/env\n"
        "copyfile home bin           \"back\\\\ slash\" -1 -1 0644  < \"bin/back\\\\ slash\"\n"
        "makelink home bin           dangling       \"no such file\"\n"
        "copyfile home bin           gr\xc3\xbc\xc3\x9f         -1 -1 0644  < bin/gr\xc3\xbc\xc3\x9f\n"
        "makelink home bin           rel            \"a b\"\n"
        "copyfile home bin           \"tab\there\"     -1 -1 0644  < \"bin/tab\there\"\n"
        "copyfile home bin           tool           -1 -1 0755  < bin/tool\n"
        "copyfile home bin           we\"ird\\name    -1 -1 04755 < bin/we\"ird\\name\n"
        "copyfile home bin           what?\?=        -1 -1 0644  < bin/what?\?=\n"
        "copyfile home bin           \xffname          -1 -1 0600  < bin/\xffname\n"
        "copyfile home \"odd dir/sub\" page.1         -1 -1 0644  < \"odd dir/sub/page.1\"\n"
        "# sbin/tool is a hard link of bin/tool in the stage: copied as a file of its own\n"
        "copyfile home sbin          tool           -1 -1 0755  < sbin/tool\n");
}

// Plan A reaches a file at the top of the stage by HOME's handle; its source is its name.
TEST_F(Planscan, WritesPlanAOfFilesAtTheTop)
{
    file("README", 0644);
    link("README", "LIESMICH");
    const Outcome o = scan({"--plan-a", "/opt/pkg", stage.string()});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "# Plan A of a staged tree, made by planscan: start installer in the stage.\n"
              "home = opendir /opt/pkg\n"
              "makelink home - LIESMICH README\n"
              "copyfile home - README   -1 -1 0644\n");
}

TEST_F(Planscan, TakesOwnersAndGroupsFromTheStage)
{
    if (!root())
        GTEST_SKIP() << "needs root to give files other owners";
    dir_("bin", 02755);
    file("bin/prog", 04755);
    link("prog", "bin/alias");
    ASSERT_EQ(chown(at("bin").c_str(), 0, 50), 0);
    ASSERT_EQ(chown(at("bin/prog").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(at("bin/prog").c_str(), 04755), 0);  // the chown cleared set-user-id
    const Outcome b = scan({"--owners", stage.string()});
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out,
              "# Plan B of a staged tree, made by planscan: start install in the stage.\n"
              "makehome       0 0  0755\n"
              "makesubdir bin 0 50 02755\n"
              "linkinto bin alias prog\n"
              "copyinto bin prog  1234 5678 04755 < bin/prog\n");
    const Outcome a = scan({"--owners", "--plan-a", "/opt/pkg", stage.string()});
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out,
              "# Plan A of a staged tree, made by planscan: start installer in the stage.\n"
              "home = opendir /opt/pkg\n"
              "makedir home bin 0 50 02755\n"
              "makelink home bin alias prog\n"
              "copyfile home bin prog  1234 5678 04755 < bin/prog\n");

    ASSERT_EQ(chown(at("bin/prog").c_str(), 2147483648U, 0), 0);
    const Outcome big = scan({"--owners", stage.string()});
    EXPECT_EQ(big.err, stage.string() +
                           "/bin/prog: owner 2147483648 or group 0 is over 2147483647, the "
                           "largest a plan holds\n");
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.out, "");
    EXPECT_EQ(scan({stage.string()}).status, 0) << "without --owners the ids are not written";
}

// Plan A opens HOME and each directory that holds directories: 16 at most.
TEST_F(Planscan, WritesPlanAUpTo16Directories)
{
    std::string path;
    for (int level = 1; level <= 16; ++level) {
        path += (level > 1 ? "/d" : "d");
        dir_(path, 0755);
    }
    const Outcome fits = scan({"--plan-a", "/opt/deep", stage.string()});
    EXPECT_EQ(fits.err, "");
    EXPECT_EQ(fits.status, 0);
    std::size_t handles = 0;
    for (std::size_t at = 0; (at = fits.out.find("= opensubdir", at)) != std::string::npos; ++at)
        ++handles;
    EXPECT_EQ(handles, 15U) << fits.out;
    EXPECT_NE(fits.out.find("d15  = opensubdir home d/d/d/d/d/d/d/d/d/d/d/d/d/d/d\n"
                            "makedir d15  d -1 -1 0755\n"),
              std::string::npos)
        << fits.out;

    dir_(path + "/d", 0755);
    const Outcome over = scan({"--plan-a", "/opt/deep", stage.string()});
    EXPECT_EQ(over.err, stage.string() +
                            ": plan A names at most 16 directories, and this tree needs 17: HOME "
                            "and each directory that holds directories\n");
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.out, "");
    EXPECT_EQ(scan({stage.string()}).status, 0) << "plan B has no such limit";
}

struct Refused {
    const char *what;
    std::function<void()> make;
    std::vector<std::string> args;  // before STAGE
    const char *err;                // after STAGE; STAGE in it stands for the stage
    bool needsroot = false;
};

// Each row: what no plan can make, or a stage that cannot be read; all of its faults
// are reported, on standard error only.
TEST_F(Planscan, RefusesWhatNoPlanMakes)
{
    const auto fifo = [](const std::string &path) { return mkfifo(path.c_str(), 0644); };
    const auto sock = [](const std::string &path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const int bound = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        close(fd);
        return bound;
    };
    const std::vector<Refused> rows = {
        {"a FIFO",
         [&] {
             dir_("run", 0755);
             ASSERT_EQ(fifo(at("run/fifo")), 0);
         },
         {},
         "/run/fifo: is a FIFO: a plan makes directories, files and links only\n"},
        {"a socket and a FIFO, both",
         [&] {
             dir_("run", 0755);
             ASSERT_EQ(fifo(at("run/b")), 0);
             ASSERT_EQ(sock(at("run/a")), 0);
         },
         {"--plan-a", "/opt/x"},
         "/run/a: is a socket: a plan makes directories, files and links only\n"
         "STAGE/run/b: is a FIFO: a plan makes directories, files and links only\n"},
        {"a device",
         [&] {
             dir_("dev", 0755);
             ASSERT_EQ(mknod(at("dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         },
         {},
         "/dev/null: is a character device: a plan makes directories, files and links only\n",
         true},
        {"a newline in a name",
         [this] {
             dir_("bin", 0755);
             file("bin/two\nlines", 0644);
         },
         {},
         "/bin/two\\x0alines: a name with a newline cannot be written in a plan\n"},
        {"a newline in a link",
         [this] {
             dir_("bin", 0755);
             link("two\nlines", "bin/l");
         },
         {},
         "/bin/l: a link to a name with a newline cannot be written in a plan\n"},
        {"a file at the top, in plan B",
         [this] { file("README", 0644); },
         {},
         "/README: plan B puts files and links in subdirectories of its home only\n"},
        {"a stage that is a file",
         [this] {
             fs::remove(stage);
             file("", 0644);
         },
         {},
         ": is not a directory\n"},
        {"no stage",
         [this] { fs::remove(stage); },
         {},
         ": cannot read: No such file or directory\n"},
    };
    for (const Refused &row : rows) {
        if (row.needsroot && !root())
            continue;
        fs::remove_all(stage);
        dir_("", 0755);
        row.make();
        std::vector<std::string> args = row.args;
        args.push_back(stage.string());
        const Outcome o = scan(args);
        std::string want = row.err;
        for (std::size_t at = 0; (at = want.find("STAGE", at)) != std::string::npos;)
            want.replace(at, 5, stage.string());
        EXPECT_EQ(o.err, stage.string() + want) << row.what;
        EXPECT_EQ(o.status, 1) << row.what;
        EXPECT_EQ(o.out, "") << row.what;
    }
}

TEST_F(Planscan, ReportsAPlanThatCannotBeWritten)
{
    dir_("bin", 0755);
    const Outcome o = scan({stage.string()}, "/dev/full");
    EXPECT_EQ(o.err, "planscan: cannot write the plan: No space left on device\n");
    EXPECT_EQ(o.status, 1);
}

TEST_F(Planscan, RefusesWrongArguments)
{
    const std::string usage = "usage: planscan [--plan-a HOME] [--owners] STAGE\n";
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"--owners"},
        {stage.string(), stage.string()},
        {"--plan-a"},
        {stage.string(), "--plan-a"},
        {"--all", stage.string()},
    };
    for (const auto &args : wrong) {
        const Outcome o = scan(args);
        EXPECT_EQ(o.err, usage) << args.size();
        EXPECT_EQ(o.status, 2) << args.size();
        EXPECT_EQ(o.out, "");
    }
    const Outcome relative = scan({"--plan-a", "opt/x", stage.string()});
    EXPECT_EQ(relative.err, "planscan: HOME must be an absolute path: opt/x\n");
    EXPECT_EQ(relative.status, 2);
    EXPECT_EQ(relative.out, "");
}

}  // namespace
