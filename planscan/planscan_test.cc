// planscan on small staged trees: the exact plan of a tree of odd names, links
// and hard links, and the exact report of each thing no plan can make; a tree
// deeper than any plan, and a stage that another user changes while it is scanned.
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
        spawn({"/bin/rm", "-rf", work.string()}, "/dev/null");  // rm goes any depth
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

    // The command args; outfile: where its output goes, by default a file that is
    // read back as out; env: variables put before the environment's.
    Outcome spawn(std::vector<std::string> args, const std::string &outfile = "",
                  std::vector<std::string> env = {})
    {
        const std::string out = outfile.empty() ? (work / "out").string() : outfile;
        const std::string err = (work / "err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        for (char **e = environ; *e != nullptr; ++e)
            envp.push_back(*e);
        envp.push_back(nullptr);
        pid_t pid = 0;
        int status = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, outfile.empty() ? readfile(out) : "",
                readfile(err)};
    }
    Outcome scan(std::vector<std::string> args, const std::string &outfile = "")
    {
        // the cases but those of digests read as the plan without them
        if (std::find(args.begin(), args.end(), "--digests") == args.end())
            args.insert(args.begin(), "--no-digests");
        else
            args.erase(std::find(args.begin(), args.end(), "--digests"));
        args.insert(args.begin(), PLANSCAN);
        return spawn(args, outfile);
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

// Allowed, the name that is not UTF-8 is written as it is, beside the others.
TEST_F(Planscan, WritesPlanBOfATreeOfOddNames)
{
    oddtree();
    const Outcome o = scan({"--allow-control-bytes", stage.string()});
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
        "linkinto     \"=\"           \"-\"            \"<\"\n"
        "copyinto     bin           \"\\\"lead\"       -1 -1 0644  < bin/\"lead\n"
        "copyinto     bin           \"#hash\"        -1 -1 0644  < \"bin/#hash\"\n"
        "copyinto     bin           \"a b\"          -1 -1 0755  < \"bin/a b\"\n"
        "linkinto     bin           abs            /usr/bin/env\n"
        "copyinto     bin           \"back\\\\ slash\" -1 -1 0644  < \"bin/back\\\\ slash\"\n"
        "linkinto     bin           dangling       \"no such file\"\n"
        "copyinto     bin           gr\xc3\xbc\xc3\x9f         -1 -1 0644  < bin/gr\xc3\xbc\xc3\x9f\n"
        "linkinto     bin           rel            \"a b\"\n"
        "copyinto     bin           tool           -1 -1 0755  < bin/tool\n"
        "copyinto     bin           we\"ird\\name    -1 -1 04755 < bin/we\"ird\\name\n"
        "copyinto     bin           what?\?=        -1 -1 0644  < bin/what?\?=\n"
        "copyinto     bin           \xffname          -1 -1 0600  < bin/\xffname\n"
        "copyinto     \"odd dir/sub\" page.1         -1 -1 0644  < \"odd dir/sub/page.1\"\n"
        "hardlinkinto sbin          tool           bin tool\n");
}

TEST_F(Planscan, WritesPlanAOfATreeOfOddNames)
{
    oddtree();
    const Outcome o = scan({"--allow-control-bytes", "--plan-a", "/opt/odd pkg", stage.string()});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(
        o.out,
        "# Plan A of a staged tree, made by planscan: start installer in the stage.\n"
        "home = opendir    \"/opt/odd pkg\"\n"
        "owndir  home -\n"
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
        "copyfile home bin           tool           -1 -1 0755  < bin/tool\n"
        "copyfile home bin           we\"ird\\name    -1 -1 04755 < bin/we\"ird\\name\n"
        "copyfile home bin           what?\?=        -1 -1 0644  < bin/what?\?=\n"
        "copyfile home bin           \xffname          -1 -1 0600  < bin/\xffname\n"
        "copyfile home \"odd dir/sub\" page.1         -1 -1 0644  < \"odd dir/sub/page.1\"\n"
        "linkfile home sbin          tool           home bin tool\n");
}

// Plan A reaches a file at the top of the stage by HOME's handle; its source is its name.
TEST_F(Planscan, WritesPlanAOfFilesAtTheTop)
{
    file("README", 0644);
    link("README", "LIESMICH");
    ASSERT_EQ(::link(at("README").c_str(), at("LISEZMOI").c_str()), 0);
    const Outcome o = scan({"--plan-a", "/opt/pkg", stage.string()});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "# Plan A of a staged tree, made by planscan: start installer in the stage.\n"
              "home = opendir /opt/pkg\n"
              "owndir home -\n"
              "makelink home - LIESMICH README\n"
              "copyfile home - LISEZMOI -1 -1 0644\n"
              "linkfile home - README   home - LISEZMOI\n");
}

// The first name of a file, in the order of the paths, is copied; each further name
// in the stage is a hard link to it, in its own directory or another. A file whose
// other name lies outside the stage is copied.
TEST_F(Planscan, WritesFurtherNamesAsHardLinks)
{
    dir_("bin", 0755);
    dir_("sbin", 0755);
    file("bin/bzip2", 0755, "bz\n");
    file("bin/solo", 0644, "solo\n");
    for (const char *name : {"bin/bunzip2", "bin/bzcat", "sbin/bzip2"})
        ASSERT_EQ(::link(at("bin/bzip2").c_str(), at(name).c_str()), 0) << name;
    ASSERT_EQ(::link(at("bin/solo").c_str(), (work / "outside").c_str()), 0);
    const Outcome b = scan({stage.string()});
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out,
              "# Plan B of a staged tree, made by planscan: start install in the stage.\n"
              "makehome        -1 -1 0755\n"
              "makesubdir bin  -1 -1 0755\n"
              "makesubdir sbin -1 -1 0755\n"
              "copyinto     bin  bunzip2 -1 -1 0755 < bin/bunzip2\n"
              "hardlinkinto bin  bzcat   bin bunzip2\n"
              "hardlinkinto bin  bzip2   bin bunzip2\n"
              "copyinto     bin  solo    -1 -1 0644 < bin/solo\n"
              "hardlinkinto sbin bzip2   bin bunzip2\n");
    const Outcome a = scan({"--plan-a", "/opt/bz", stage.string()});
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out,
              "# Plan A of a staged tree, made by planscan: start installer in the stage.\n"
              "home = opendir /opt/bz\n"
              "owndir  home -\n"
              "makedir home bin  -1 -1 0755\n"
              "makedir home sbin -1 -1 0755\n"
              "copyfile home bin  bunzip2 -1 -1 0755 < bin/bunzip2\n"
              "linkfile home bin  bzcat   home bin bunzip2\n"
              "linkfile home bin  bzip2   home bin bunzip2\n"
              "copyfile home bin  solo    -1 -1 0644 < bin/solo\n"
              "linkfile home sbin bzip2   home bin bunzip2\n");
}

struct Home {
    mode_t mode;                    // of the stage's root
    std::vector<std::string> args;  // before STAGE
    const char *makehome;           // the line of plan B
    const char *err;                // STAGE in it stands for the stage
};

// A stage is often made private (mktemp -d gives 0700) while the home is /usr/local
// or /: its home is 0755 unless --home-mode says otherwise.
TEST_F(Planscan, WritesTheHome0755UnlessToldOtherwise)
{
    const std::vector<Home> rows = {
        {0700,
         {},
         "makehome       -1 -1 0755\n",
         "STAGE: the home is written 0755, the stage's root is 0700; --home-mode MODE to keep "
         "another\n"},
        {0711,
         {},
         "makehome       -1 -1 0755\n",
         "STAGE: the home is written 0755, the stage's root is 0711; --home-mode MODE to keep "
         "another\n"},
        {0755, {}, "makehome       -1 -1 0755\n", ""},
        {0700, {"--home-mode", "0700"}, "makehome       -1 -1 0700\n", ""},
        {0755, {"--home-mode", "0750"}, "makehome       -1 -1 0750\n", ""},
        {0700, {"--home-mode", "0"}, "makehome       -1 -1 0\n", ""},
    };
    dir_("bin", 0755);
    for (const Home &row : rows) {
        ASSERT_EQ(chmod(stage.c_str(), row.mode), 0);
        std::vector<std::string> args = row.args;
        args.push_back(stage.string());
        const Outcome o = scan(args);
        std::string want = row.err;
        if (want.starts_with("STAGE"))
            want.replace(0, 5, stage.string());
        const std::string what = row.args.empty() ? std::to_string(row.mode) : row.args[1];
        EXPECT_EQ(o.err, want) << what;
        EXPECT_EQ(o.status, 0) << what;
        EXPECT_EQ(o.out,
                  "# Plan B of a staged tree, made by planscan: start install in the stage.\n" +
                      std::string(row.makehome) + "makesubdir bin -1 -1 0755\n")
            << what;
    }
    // plan A opens its home and gives it no mode
    const Outcome a = scan({"--plan-a", "/opt/pkg", stage.string()});
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.status, 0);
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
              "owndir  home -\n"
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
         "/bin/two\\012lines: a name with a newline cannot be written in a plan\n"},
        {"a newline in a name, even with control characters allowed",
         [this] {
             dir_("bin", 0755);
             file("bin/two\nlines", 0644);
         },
         {"--allow-control-bytes"},
         "/bin/two\\012lines: a name with a newline cannot be written in a plan\n"},
        {"control characters in names, shown escaped, and a backslash doubled",
         [this] {
             dir_("bin", 0755);
             file("bin/tab\there", 0644);
             dir_("bin/\x1b[31mred", 0755);
             file("bin/del\x7f", 0644);
             file("bin/back\\slash", 0644);
         },
         {},
         "/bin/\\033[31mred: a name with a control character; --allow-control-bytes writes it "
         "quoted\n"
         "STAGE/bin/del\\177: a name with a control character; --allow-control-bytes writes it "
         "quoted\n"
         "STAGE/bin/tab\\011here: a name with a control character; --allow-control-bytes writes "
         "it quoted\n"},
        {"a control character in a link",
         [this] {
             dir_("bin", 0755);
             link("\x1b]0;title\x07", "bin/l");
         },
         {},
         "/bin/l: a link to a name with a control character; --allow-control-bytes writes it "
         "quoted\n"},
        {"a CSI and a byte that is not UTF-8 in names, shown escaped, UTF-8 text let through",
         [this] {
             dir_("bin", 0755);
             file(
                 "bin/csi\xc2\x9b"
                 "2J",
                 0644);
             file("bin/\xffname", 0644);
             file("bin/gr\xc3\xbc\xc3\x9f", 0644);
             file("bin/cut\xc3", 0644);
         },
         {},
         "/bin/csi\\302\\2332J: a name with a C1 control or a byte that is not UTF-8; "
         "--allow-control-bytes writes it as it is\n"
         "STAGE/bin/cut\\303: a name with a C1 control or a byte that is not UTF-8; "
         "--allow-control-bytes writes it as it is\n"
         "STAGE/bin/\\377name: a name with a C1 control or a byte that is not UTF-8; "
         "--allow-control-bytes writes it as it is\n"},
        {"a CSI in a link",
         [this] {
             dir_("bin", 0755);
             link(
                 "\xc2\x9b"
                 "2J",
                 "bin/l");
         },
         {},
         "/bin/l: a link to a name with a C1 control or a byte that is not UTF-8; "
         "--allow-control-bytes writes it as it is\n"},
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

// An argument error is its line and where the usage is, and nothing is scanned.
TEST_F(Planscan, RefusesWrongArguments)
{
    struct Row {
        std::vector<std::string> args;
        std::string err;  // its line, before "Try 'planscan --help'."
    };
    const std::vector<Row> rows = {
        {{}, "missing STAGE"},
        {{"--owners"}, "missing STAGE"},
        {{stage.string(), stage.string()}, "extra operand '" + stage.string() + "'"},
        {{"--plan-a"}, "option '--plan-a' requires an argument"},
        {{stage.string(), "--plan-a"}, "option '--plan-a' requires an argument"},
        {{"--all", stage.string()}, "unrecognized option '--all'"},
        {{"-", stage.string()}, "unrecognized option '-'"},
        {{stage.string(), "--home-mode"}, "option '--home-mode' requires an argument"},
        {{"--plan-a", "opt/x", stage.string()}, "home 'opt/x' is not an absolute path"},
        {{"--home-mode", "755", stage.string()},
         "--home-mode '755' is not an octal number with a leading 0"},
        {{"--home-mode", "0755", "--plan-a", "/opt/x", stage.string()},
         "--home-mode is for plan B: plan A opens its home as it is"},
        {{stage.string(), "--own"}, "option '--own' requires an argument"},
        {{stage.string(), "--config"}, "option '--config' requires an argument"},
        {{stage.string(), "--home"}, "option '--home' requires an argument"},
        {{"--own", "/share", stage.string()},
         "--own '/share' is not below the home '/usr/local': name a directory below it, "
         "absolute or relative to it"},
        {{"--own", "share/../etc", stage.string()},
         "--own 'share/../etc' is not a relative path of plain names"},
        {{"--home", "/opt/k", "--own", "/opt/k/share//doc", stage.string()},
         "--own '/opt/k/share//doc' is not an absolute path of plain names"},
        {{"--own", "/usr/localx", stage.string()},
         "--own '/usr/localx' is not below the home '/usr/local': name a directory below it, "
         "absolute or relative to it"},
        {{"--config", "a//b", stage.string()},
         "--config 'a//b' is not a relative path of plain names"},
        {{"--home", "opt/k", stage.string()}, "home 'opt/k' is not an absolute path"},
        {{"--home", "/opt/k", "--plan-a", "/opt/k", stage.string()},
         "--home is for plan B: plan A's home is the one of --plan-a"},
    };
    for (const Row &row : rows) {
        const Outcome o = scan(row.args);
        EXPECT_EQ(o.err, "planscan: " + row.err + "\nTry 'planscan --help'.\n") << row.err;
        EXPECT_EQ(o.status, 2) << row.err;
        EXPECT_EQ(o.out, "") << row.err;
    }
}

// --help, wherever it stands, writes the usage and scans nothing; one that cannot be written
// is a failure.
TEST_F(Planscan, WritesItsUsageAsked)
{
    const Outcome help = scan({"--owners", "--help", "no such stage"});
    EXPECT_TRUE(help.out.starts_with("Usage: planscan [OPTION]... STAGE\n")) << help.out;
    EXPECT_NE(help.out.find("\n  --allow-control-bytes  "), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.status, 0);
    const Outcome full = scan({"--help"}, "/dev/full");
    EXPECT_EQ(full.err, "planscan: cannot write the help: No space left on device\n");
    EXPECT_EQ(full.status, 1);
}

// Allowed, names and links with control characters are written quoted, as they are; a
// C1 control, which a plan may hold unquoted, as it is.
TEST_F(Planscan, WritesControlCharactersQuotedWhenAllowed)
{
    dir_("bin", 0755);
    file("bin/tab\there", 0644);
    file("bin/\x1b[31mred", 0644);
    link("\x1b]0;title\x07", "bin/l");
    link(
        "\xc2\x9b"
        "2J",
        "bin/csi\xc2\x9b");
    const Outcome o = scan({"--allow-control-bytes", stage.string()});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "# Plan B of a staged tree, made by planscan: start install in the stage.\n"
              "makehome       -1 -1 0755\n"
              "makesubdir bin -1 -1 0755\n"
              "copyinto bin \"\x1b[31mred\" -1 -1 0644 < \"bin/\x1b[31mred\"\n"
              "linkinto bin csi\xc2\x9b      \xc2\x9b"
              "2J\n"
              "linkinto bin l          \"\x1b]0;title\x07\"\n"
              "copyinto bin \"tab\there\" -1 -1 0644 < \"bin/tab\there\"\n");
}

// The directories of a chain deeper than any plan, levels down from the stage, each
// named d: made from their parents' descriptors, since their paths outgrow the system's.
void chain(const fs::path &stage, int levels)
{
    int fd = open(stage.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < levels && fd != -1; ++level) {
        mkdirat(fd, "d", 0755);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    ASSERT_NE(fd, -1);
    close(fd);
}

// A tree is scanned with a stack of the walk's own, under a small stack of the
// process and 64 descriptors, one kept open at a time whatever the depth: to the
// deepest path a plan holds (4095 bytes: 2048 levels of d), and 10,000 levels
// deep, where a path too long for any plan is refused.
TEST_F(Planscan, ScansATreeOfAnyDepth)
{
    const std::string smallstack = "ulimit -s 128 && ulimit -n 64 && exec \"$0\" \"$@\"";
    std::string deepest = "d";
    for (int level = 2; level <= 2048; ++level)
        deepest += "/d";
    chain(stage, 2048);
    const Outcome fits = spawn({"/bin/sh", "-c", smallstack, PLANSCAN, stage.string()});
    EXPECT_EQ(fits.err, "");
    EXPECT_EQ(fits.status, 0);
    EXPECT_TRUE(fits.out.ends_with("\nmakesubdir " + deepest + " -1 -1 0755\n"))
        << fits.out.substr(fits.out.size() - std::min<std::size_t>(fits.out.size(), 200));

    chain(stage, 10000);
    const Outcome over = spawn({"/bin/sh", "-c", smallstack, PLANSCAN, stage.string()});
    EXPECT_EQ(over.err, stage.string() + "/" + deepest +
                            "/d: is longer than 4095 bytes, the longest path a plan holds\n");
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.out, "");
}

struct Writable {
    const char *what;
    std::function<void()> make;
    const char *err;  // STAGE in it stands for the stage, UID for the user running the test
    bool needsroot = false;
};

// What another user can write may change between the scan and the install: each such
// directory draws a warning, and the plan is written all the same.
TEST_F(Planscan, WarnsOfAStageThatOthersCanWrite)
{
    const std::vector<Writable> rows = {
        {"a directory that others can write", [this] { dir_("bin", 0757); },
         "STAGE/bin: warning: another user can write it (owner UID, mode 0757): it may change "
         "between the scan and the install\n"},
        {"a sticky directory and a stage of the group",
         [this] {
             ASSERT_EQ(chmod(stage.c_str(), 0775), 0);
             dir_("bin", 0755);
             dir_("tmp", 01777);
         },
         "STAGE: warning: another user can write it (owner UID, mode 0775): it may change "
         "between the scan and the install\n"
         "STAGE/tmp: warning: another user can write it (owner UID, mode 01777): it may change "
         "between the scan and the install\n"
         "STAGE: the home is written 0755, the stage's root is 0775; --home-mode MODE to keep "
         "another\n"},
        {"a directory of another user",
         [this] {
             dir_("bin", 0755);
             ASSERT_EQ(chown(at("bin").c_str(), 1234, 1234), 0);
         },
         "STAGE/bin: warning: another user can write it (owner 1234, mode 0755): it may change "
         "between the scan and the install\n",
         true},
        {"directories of root, scanned by root",
         [this] {
             dir_("bin", 0755);
             ASSERT_EQ(chown(at("bin").c_str(), 0, 0), 0);
         },
         "", true},
    };
    for (const Writable &row : rows) {
        if (row.needsroot && !root())
            continue;
        fs::remove_all(stage);
        dir_("", 0755);
        row.make();
        const Outcome o = scan({stage.string()});
        std::string want = row.err;
        for (std::size_t at = 0; (at = want.find("STAGE", at)) != std::string::npos;)
            want.replace(at, 5, stage.string());
        for (std::size_t at = 0; (at = want.find("UID", at)) != std::string::npos;)
            want.replace(at, 3, std::to_string(geteuid()));
        EXPECT_EQ(o.err, want) << row.what;
        EXPECT_EQ(o.status, 0) << row.what;
        EXPECT_NE(o.out, "") << row.what;
    }
}

struct Swap {
    int call;  // the openat of the scan at which the directory is swapped for a link
    const char *err;
    const char *out;
};

// Another user's stage, as root scans it: its directory usr/sub is swapped for a link
// to a directory of root's own, held there at the scan's N-th openat (1: usr looked
// at, 2: usr opened, 3: sub looked at, 4: sub opened). Root's file never reaches the
// plan: the link is a link, or the directory that was looked at is gone.
TEST_F(Planscan, RefusesADirectorySwappedForALink)
{
    if (!root())
        GTEST_SKIP() << "needs root to scan a stage of another user";
    ASSERT_EQ(chmod(work.c_str(), 0711), 0);  // for the other user to reach the stage
    const fs::path secret = work / "secret";
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    {
        std::ofstream out(secret / "key");
        out << "root's own\n";
    }
    const std::string warnings =
        stage.string() +
        ": warning: another user can write it (owner 1234, mode 0755): it may change between "
        "the scan and the install\n" +
        stage.string() +
        "/usr: warning: another user can write it (owner 1234, mode 0755): it may change "
        "between the scan and the install\n";
    const std::string head =
        "# Plan B of a staged tree, made by planscan: start install in the "
        "stage.\nmakehome       -1 -1 0755\nmakesubdir usr -1 -1 0755\n";
    const std::vector<Swap> rows = {
        {3, "", "linkinto usr sub SECRET\n"},
        {4, "/usr/sub: was replaced while it was scanned\n", ""},
    };
    for (const Swap &row : rows) {
        fs::remove_all(stage);
        dir_("", 0755);
        dir_("usr", 0755);
        dir_("usr/sub", 0755);
        for (const char *path : {"", "usr"})
            ASSERT_EQ(chown(at(path).c_str(), 1234, 1234), 0);
        const std::string swap = "setpriv --reuid=1234 --regid=1234 --clear-groups sh -c 'mv " +
                                 at("usr/sub") + " " + at("usr/old") + " && ln -s " +
                                 secret.string() + " " + at("usr/sub") + "'";
        const Outcome o = spawn({PLANSCAN, stage.string()}, "",
                                {std::string("LD_PRELOAD=") + HOLDAT,
                                 "HOLDAT=openat " + std::to_string(row.call) + " " + swap,
                                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
        std::string out = row.out;
        if (!out.empty())
            out = head + out.replace(out.find("SECRET"), 6, secret.string());
        EXPECT_EQ(o.err, warnings + (*row.err != '\0' ? stage.string() + row.err : "")) << row.call;
        EXPECT_EQ(o.status, out.empty() ? 1 : 0) << row.call;
        EXPECT_EQ(o.out, out) << row.call;
        EXPECT_EQ(o.out.find("/key"), std::string::npos) << row.call;
        EXPECT_TRUE(fs::is_symlink(at("usr/sub"))) << row.call << ": the swap was not made";
    }
}

struct Move {
    const char *what;
    std::vector<const char *> dirs;  // the stage's directories, parents first
    int call;                        // the openat of the scan before which the move is made
    const char *move;                // shell, run in the stage
    const char *moved;               // a path that only the move makes
    const char *err;
};

// The stage changed by its own user between the scan's steps, held at the N-th openat: a
// directory replaced by another directory between its status and its opening (usr/sub: 3
// looked at, 4 opened), and a directory moved elsewhere in the stage while the scan is in it
// (a/sub: 5 its file looked at, 6 back up by ".."). The same device, another inode: each is
// refused, and no plan is written of a tree that was never there.
TEST_F(Planscan, RefusesADirectoryReplacedOrMovedInTheStage)
{
    const std::vector<Move> rows = {
        {"replaced by another directory",
         {"usr", "usr/sub"},
         4,
         "mv usr/sub usr/old && mkdir usr/sub && touch usr/sub/planted",
         "usr/sub/planted",
         "/usr/sub: was replaced while it was scanned\n"},
        {"moved elsewhere in the stage",
         {"a", "a/sub", "b"},
         6,
         "mv a/sub b/sub",
         "b/sub",
         "/a/sub: was moved while it was scanned\n"},
    };
    for (const Move &row : rows) {
        fs::remove_all(stage);
        dir_("", 0755);
        for (const char *dir : row.dirs)
            dir_(dir, 0755);
        file(std::string(row.dirs[1]) + "/f", 0644);
        const std::string move = std::string("cd ") + stage.string() + " && " + row.move;
        const Outcome o = spawn({PLANSCAN, stage.string()}, "",
                                {std::string("LD_PRELOAD=") + HOLDAT,
                                 "HOLDAT=openat " + std::to_string(row.call) + " " + move,
                                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
        EXPECT_EQ(o.err, stage.string() + row.err) << row.what;
        EXPECT_EQ(o.status, 1) << row.what;
        EXPECT_EQ(o.out, "") << row.what;
        EXPECT_TRUE(fs::exists(at(row.moved))) << row.what << ": the move was not made";
    }
}

}  // namespace

// By default each copy carries its size and SHA-256 after its source and its
// mark config, widening no column; a further name and a link carry none.
TEST_F(Planscan, WritesTheSizeAndDigestOfEachCopy)
{
    dir_("bin", 0755);
    file("bin/tool", 0755, "tool\n");
    file("bin/empty", 0644);
    ASSERT_EQ(::link(at("bin/tool").c_str(), at("bin/tool2").c_str()), 0);
    link("tool", "bin/link");
    dir_("etc", 0755);
    file("etc/knot.conf", 0644, "knot.conf\n");
    const std::string plan =
        "# Plan B of a staged tree, made by planscan: start install in the stage.\n"
        "makehome       -1 -1 0755\n"
        "makesubdir bin -1 -1 0755\n"
        "makesubdir etc -1 -1 0755\n"
        "copyinto     bin empty     -1 -1 0644 < bin/empty size=0 "
        "sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
        "linkinto     bin link      tool\n"
        "copyinto     bin tool      -1 -1 0755 < bin/tool size=5 "
        "sha256=67948dd9afd6afe5043b0029d5aa7cf0f8b2824baf16f4f097d40d830edb686d\n"
        "hardlinkinto bin tool2     bin tool\n"
        "copyinto     etc knot.conf -1 -1 0644 < etc/knot.conf config size=10 "
        "sha256=3e764e4a3f8e7bbbd63ec8e0dfb2ab9c239657727664222d6270d2cc0700e0cc\n";
    const Outcome o = scan({"--digests", stage.string()});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, plan);
    const Outcome a = scan({"--digests", "--plan-a", "/opt/knot", stage.string()});
    EXPECT_NE(a.out.find("copyfile home bin tool      -1 -1 0755 < bin/tool size=5 sha256=6794"),
              std::string::npos)
        << a.out;
    // unreadable, the file stops the scan, unless its digest is left out; root reads it as nobody
    ASSERT_EQ(chmod(at("bin/tool").c_str(), 0), 0);
    std::vector<std::string> as;
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(work.c_str(), 0755), 0);
        as = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    const auto asuser = [&](std::vector<std::string> args) {
        args.insert(args.begin(), PLANSCAN);
        args.insert(args.begin(), as.begin(), as.end());
        return spawn(args);
    };
    const Outcome closed = asuser({stage.string()});
    EXPECT_EQ(closed.err, stage.string() +
                              "/bin/tool: cannot read the file for its digest (--no-digests "
                              "leaves it out): Permission denied\n");
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.out, "");
    const Outcome left = asuser({"--no-digests", stage.string()});
    EXPECT_EQ(left.err, "");
    EXPECT_EQ(left.status, 0);
}

// The home is the plan's own unless other packages share it, and so is each
// directory of --own, declared after the step that makes it; a file below etc/,
// by any of its names, and each of --config is configuration, unless --no-config
// (for etc/ alone).
TEST_F(Planscan, DeclaresItsOwnDirectoriesAndMarksConfiguration)
{
    dir_("bin", 0755);
    file("bin/tool", 0755, "tool\n");
    file("bin/knot.rc", 0644);
    dir_("etc", 0755);
    file("etc/knot.conf", 0644);
    link("knot.conf", "etc/knot.link");
    dir_("etc/alias", 0755);
    ASSERT_EQ(::link(at("bin/tool").c_str(), at("etc/alias/tool").c_str()), 0);
    dir_("share", 0755);
    dir_("share/doc", 0755);
    dir_("share/doc/knot", 0755);
    file("share/doc/knot/README", 0644);

    const std::string rows =
        "makesubdir bin            -1 -1 0755\n"
        "makesubdir etc            -1 -1 0755\n"
        "makesubdir etc/alias      -1 -1 0755\n"
        "makesubdir share          -1 -1 0755\n"
        "makesubdir share/doc      -1 -1 0755\n"
        "makesubdir share/doc/knot -1 -1 0755\n"
        "ownsubdir  share/doc/knot\n";
    const Outcome b = scan({"--home", "/opt/knot", "--own", "share/doc/knot", "--config",
                            "bin/knot.rc", stage.string()});
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out,
              "# Plan B of a staged tree, made by planscan: start install in the stage.\n"
              "makehome                  -1 -1 0755\n"
              "ownhome\n" +
                  rows +
                  "copyinto     bin            knot.rc   -1 -1 0644 < bin/knot.rc   config\n"
                  "copyinto     bin            tool      -1 -1 0755 < bin/tool      config\n"
                  "hardlinkinto etc/alias      tool      bin tool\n"
                  "copyinto     etc            knot.conf -1 -1 0644 < etc/knot.conf config\n"
                  "linkinto     etc            knot.link knot.conf\n"
                  "copyinto     share/doc/knot README    -1 -1 0644 < share/doc/knot/README\n");

    // --own absolute below the home names the same directory; the home itself is its own then
    const Outcome absolute = scan({"--home", "/opt/knot", "--own", "/opt/knot/share/doc/knot",
                                   "--config", "bin/knot.rc", stage.string()});
    EXPECT_EQ(absolute.err, "");
    EXPECT_EQ(absolute.out, b.out);
    const Outcome ownhome = scan({"--own", "/usr/local", stage.string()});
    EXPECT_NE(ownhome.out.find("\nownhome\n"), std::string::npos) << ownhome.out;
    const Outcome root = scan({"--home", "/", "--own", "/share/doc", stage.string()});
    EXPECT_NE(root.out.find("\nownsubdir  share/doc\n"), std::string::npos) << root.out;

    // a shared home: no ownhome; --no-config: what is below etc/ is not configuration
    const Outcome shared = scan({"--no-config", "--own", "share/doc/knot", stage.string()});
    EXPECT_EQ(shared.status, 0) << shared.err;
    EXPECT_EQ(shared.out.find("ownhome"), std::string::npos) << shared.out;
    EXPECT_NE(shared.out.find(rows), std::string::npos) << shared.out;
    EXPECT_EQ(shared.out.find("config"), std::string::npos) << shared.out;

    for (const char *home : {"/", "/usr", "/usr/local"}) {
        const Outcome a = scan({"--plan-a", home, stage.string()});
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(a.out.find("owndir"), std::string::npos) << home << "\n" << a.out;
        const Outcome b2 = scan({"--home", home, stage.string()});
        EXPECT_EQ(b2.out.find("ownhome"), std::string::npos) << home << "\n" << b2.out;
    }
    const Outcome a = scan({"--plan-a", "/opt/knot", "--own", "share/doc", stage.string()});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find("home = opendir    /opt/knot\nowndir  home -\n"), std::string::npos)
        << a.out;
    EXPECT_NE(a.out.find("makedir d2   doc   -1 -1 0755\nowndir  home share/doc\n"),
              std::string::npos)
        << a.out;
    EXPECT_NE(
        a.out.find("copyfile home etc            knot.conf -1 -1 0644 < etc/knot.conf config\n"),
        std::string::npos)
        << a.out;

    const Outcome wrong =
        scan({"--own", "bin/tool", "--own", "nothere", "--config", "etc", stage.string()});
    EXPECT_EQ(wrong.err,
              stage.string() + "/bin/tool: is no directory of the stage, which --own names\n" +
                  stage.string() + "/nothere: is no directory of the stage, which --own names\n" +
                  stage.string() + "/etc: is no file of the stage, which --config names\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.out, "");
}
