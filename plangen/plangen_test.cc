// plangen on small plan files: each fault stops it with its FILE:LINE report
// and no code written; good plans give code that says what they say.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string err;
    std::string code;  // empty when no output was written
};

std::string readfile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Plangen : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/plangen-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        work = dir;
    }
    void TearDown() override { fs::remove_all(work); }

    Outcome generate(const char *kind, const std::string &plan)
    {
        {
            std::ofstream out(work / "plan", std::ios::binary);
            out << plan;
        }
        return generatefile(kind, (work / "plan").string());
    }

    Outcome generatefile(const char *kind, const std::string &planfile)
    {
        const std::string output = (work / "out.cc").string();
        const std::string err = (work / "err").string();
        fs::remove(output);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> args = {PLANGEN, kind, planfile, output};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = -1;
        if (posix_spawn(&pid, PLANGEN, &actions, nullptr, argv.data(), environ) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readfile(err),
                fs::exists(output) ? readfile(output) : ""};
    }

    fs::path work;
};

struct Bad {
    char kind;
    const char *plan;
    const char *err;  // after "PLANFILE:"
};

// One row per fault; the plan's file name is left out of err.
const Bad bad[] = {
    // operations and fields
    {'a', "bin = opendir /usr/local/bin\nmovefile bin - x -1 -1 0755\n",
     "2: unknown operation 'movefile'\n"},
    {'a', "makehome -1 -1 02755\n", "1: makehome is an operation of plan B, not of plan A\n"},
    {'b', "bin = opendir /usr/local/bin\n",
     "1: opendir is an operation of plan A, not of plan B\n"},
    {'a', "bin = opendir /usr/local/bin\ncopyfile bin gantry -1 -1 0755\n",
     "2: wrong number of fields for copyfile: write 'copyfile HANDLE SUBDIR FILE UID GID MODE'\n"},
    {'a', "opendir /usr/local/bin\n",
     "1: wrong number of fields for opendir: write 'HANDLE = opendir PATH'\n"},
    {'a', "bin = opendir /usr/local/bin\nx = makedir bin man1 -1 -1 0755\n",
     "2: wrong number of fields for makedir: write 'makedir HANDLE NAME UID GID MODE'\n"},
    {'b', "makehome -1 -1 02755 # a comment\nmakesubdir bin -1 -1\n",
     "2: wrong number of fields for makesubdir: write 'makesubdir SUBDIR UID GID MODE'\n"},
    // numbers
    {'b', "makehome root -1 02755\n", "1: owner 'root' is not a decimal number\n"},
    {'b', "makehome -2 -1 02755\n", "1: owner -2 is below -1\n"},
    {'b', "makehome -1 2147483648 02755\n",
     "1: group 2147483648 is outside the 32-bit signed range\n"},
    {'b', "makehome -1 99999999999999999999999 0755\n",
     "1: group 99999999999999999999999 is outside the 32-bit signed range\n"},
    {'b', "makehome -1 -1 755\n", "1: mode '755' is not an octal number with a leading 0\n"},
    {'b', "makehome -1 -1 0789\n", "1: mode '0789' is not an octal number with a leading 0\n"},
    {'b', "makehome -1 -1 010000\n", "1: mode 010000 is over 07777\n"},
    {'b', "zerofill bin f -5 -1 -1 0644\n", "1: length -5 is negative\n"},
    {'b', "zerofill bin f 1k -1 -1 0644\n", "1: length '1k' is not a decimal number\n"},
    // handles
    {'a', "copyfile bin - gantry -1 -1 0755\nbin = opendir /usr/local/bin\n",
     "1: handle 'bin' is used before it is defined\n"},
    {'a', "bin = opendir /usr/local/bin\nbin = opendir /usr/local/sbin\n",
     "2: handle 'bin' is defined twice\n"},
    {'a', "1bin = opendir /usr/local/bin\n",
     "1: handle '1bin' is not an identifier (letters, digits, _; no digit first)\n"},
    // names
    {'a', "bin = opendir usr/local/bin\n", "1: path 'usr/local/bin' is not absolute\n"},
    {'a', "man = opendir /usr/local/man\nmakedir man man/man1 -1 -1 0755\n",
     "2: name 'man/man1' holds a '/': it must be a plain name\n"},
    {'a', "man = opendir /usr/local/man\nup = opensubdir man ../etc\n",
     "2: name '../etc' is not a relative path of plain names\n"},
    {'a', "bin = opendir /usr/local/bin\ncopyfile bin - .. -1 -1 0755\n",
     "2: file '..' is not a plain name\n"},
    {'b', "copyinto /bin bollard -1 -1 0755\n",
     "1: subdir '/bin' is not a relative path of plain names\n"},
    {'b', "copyinto man//man1 bollard.1 -1 -1 0644\n",
     "1: subdir 'man//man1' is not a relative path of plain names\n"},
    {'b', "copyinto bin bol\x01lard -1 -1 0755\n",
     "1: file 'bol\\x01lard' holds a control character\n"},
    {'b', "copyinto bin bol#lard -1 -1 0755\n", "1: file 'bol#lard' holds a '#'\n"},
    // the same target twice, also by another spelling of its directory
    {'b', "copyinto bin bollard -1 -1 0755\ncopyinto bin bollard -1 -1 0700\n",
     "2: target 'HOMEDIR/bin/bollard' is already put in place by line 1\n"},
    {'a',
     "a = opendir /usr/local/bin\nb = opendir /usr/local//bin/\ncopyfile a - x -1 -1 0755\n"
     "copyfile b - x -1 -1 0755\n",
     "4: target '/usr/local//bin//x' is already put in place by line 3\n"},
    // the plan as a whole
    {'b', "# nothing but a comment\n\n", "1: the plan has no steps\n"},
    {'a',
     "d0 = opendir /a\nd1 = opendir /a\nd2 = opendir /a\nd3 = opendir /a\nd4 = opendir /a\n"
     "d5 = opendir /a\nd6 = opendir /a\nd7 = opendir /a\nd8 = opendir /a\nd9 = opendir /a\n"
     "d10 = opendir /a\nd11 = opendir /a\nd12 = opendir /a\nd13 = opendir /a\n"
     "d14 = opendir /a\nd15 = opensubdir d0 b\nd16 = opendir /a\n",
     "17: more than 16 directory registrations: planview's table holds 16\n"},
    // every fault of a line and of the file is reported, not only the first
    {'b', "makehome x -2 9\ncopyinto bin . -1 -1 0755\n",
     "1: owner 'x' is not a decimal number\n1: group -2 is below -1\n"
     "1: mode '9' is not an octal number with a leading 0\n2: file '.' is not a plain name\n"},
};

TEST_F(Plangen, RefusesEveryFaultWithItsLine)
{
    for (const Bad &row : bad) {
        const char kind[] = {row.kind, '\0'};
        const Outcome o = generate(kind, row.plan);
        const std::string planfile = (work / "plan").string();
        std::string want;
        std::istringstream lines(row.err);
        for (std::string line; std::getline(lines, line);)
            want += planfile + ":" + line + "\n";
        EXPECT_EQ(o.err, want) << row.plan;
        EXPECT_EQ(o.status, 1) << row.plan;
        EXPECT_EQ(o.code, "") << row.plan;
    }
}

TEST_F(Plangen, RefusesAFileThatCannotBeRead)
{
    const std::string missing = (work / "missing").string();
    const Outcome o = generatefile("a", missing);
    EXPECT_EQ(o.err, missing + ":1: cannot read the plan file: No such file or directory\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.code, "");
    const Outcome dir = generatefile("b", work.string());
    EXPECT_EQ(dir.err, work.string() + ":1: cannot read the plan file: Is a directory\n");
    EXPECT_EQ(dir.status, 1);
}

// Names may hold any byte but NUL, controls, blanks and "#": quotes and
// backslashes are escaped and high bytes written as octal, so the compiled
// string is exactly the name.
TEST_F(Plangen, WritesNamesAsExactStringLiterals)
{
    const Outcome o = generate("a",
                               "x = opendir /opt/a\"b\\c\n"
                               "copyfile x sub/\xc3\xa9t\xc3\xa9 q\"\\?? 1000 0 04755\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.code.find("    const dirhandle h1 = opendir(\"/opt/a\\\"b\\\\c\");  // x\n"),
              std::string::npos)
        << o.code;
    EXPECT_NE(
        o.code.find("    copyfile(h1, \"sub/\\303\\251t\\303\\251\", \"q\\\"\\\\\\?\\?\", 1000, 0, "
                    "04755);\n"),
        std::string::npos)
        << o.code;
}

TEST_F(Plangen, WritesPlanBAsATableInItsOrder)
{
    const Outcome o = generate("b",
                               "makehome -1 -1 0755\n"
                               "\tmakesubdir  share/man -1 -1 0755 # tab, spaces, comment\n"
                               "zerofill share/man empty 0 0 2147483647 0\n"
                               "copyinto share/man page.1 -1 -1 01777\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.code.find("const step steps[] = {\n"
                          "    {op::makehome, nullptr, nullptr, 0, -1, -1, 0755},\n"
                          "    {op::makesubdir, \"share/man\", nullptr, 0, -1, -1, 0755},\n"
                          "    {op::zerofill, \"share/man\", \"empty\", 0, 0, 2147483647, 0},\n"
                          "    {op::copyinto, \"share/man\", \"page.1\", 0, -1, -1, 01777},\n"
                          "};\n"),
              std::string::npos)
        << o.code;
}

}  // namespace
