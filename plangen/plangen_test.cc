// plangen on small plan files: each fault stops it with its FILE:LINE report
// and no code written; good plans give code that says what they say.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs the PLANGEN program as a child process on plans written into a fresh temporary directory,
// then compares its exit status, its standard error and the C++ source it writes with exact
// expected text. Tests hand a plan to the fixture, which writes it to disk, spawns the program and
// returns the three results as one value. Faulty and doubtful plans sit in tables whose expected
// messages leave out the plan's path; the loops put it back before comparing. Good plans are
// checked against literal output, so a change of one space in the generated code shows up here.
// The child gets this process's environment through environ.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// What one run of the program left behind, gathered after the child has ended, so a test can check
// all three together without touching the files again.
struct Outcome {
    // The exit code, or -1 when the child could not be started or was ended by a signal; a test
    // that wants 1 therefore does not mistake a crash for an orderly refusal.
    int status;
    std::string err;
    std::string code;  // empty when no output was written
};

std::string readfile(const fs::path &path)
{
    // A file that cannot be opened gives an empty string, not an error: the stream has nothing to
    // deliver and text stays empty. An absent file and an empty one thus look the same to the
    // caller, which is why spawn asks fs::exists about the output first.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// googletest builds a new fixture object for each test, so tests do not share a directory. Within
// one test, however, repeated calls reuse the same "plan", "err" and "out.cc" names, and the table
// tests call it once per row. Results must therefore be copied out before the next run, which
// Outcome does by holding strings.
class Plangen : public testing::Test {
protected:
    void SetUp() override
    {
        // A writable array and not a pointer to the literal, because mkdtemp replaces the six X
        // characters in place with the name it chose.
        char dir[] = "/tmp/plangen-test.XXXXXX";
        // A fatal assertion in SetUp keeps googletest from running the test body, so no plan is
        // written relative to an empty work path.
        ASSERT_NE(mkdtemp(dir), nullptr);
        work = dir;
    }
    // Runs after failed assertions too, and takes the plan, the captured errors and the output
    // with it; a plan that needs a closer look has to be printed by the assertion, as the tests do
    // with their << operands.
    void TearDown() override { fs::remove_all(work); }

    // Runs the program in its ordinary form: the kind is "a" or "b", and the plan text goes to the
    // file "plan", overwriting the one of an earlier call. Messages in Outcome::err start with
    // that file's full path.
    Outcome generate(const char *kind, const std::string &plan)
    {
        {
            // The inner block closes the stream, and so flushes it, before the child starts;
            // without it the child could read a plan that is still empty or cut short. Binary mode
            // keeps CR, NUL and high bytes as the row gives them.
            std::ofstream out(work / "plan", std::ios::binary);
            out << plan;
        }
        return generatefile(kind, (work / "plan").string());
    }

    // Takes a path and not a text, so that a test can also name a file that does not exist or a
    // directory.
    Outcome generatefile(const char *kind, const std::string &planfile)
    {
        // The output path has to come last: spawn takes the last argument as the file to delete
        // beforehand and to read back afterwards.
        return spawn({PLANGEN, kind, planfile, (work / "out.cc").string()});
    }

    // The checkers' table of the plan, its sources in dir ("-": none).
    Outcome generatesums(const char *kind, const std::string &plan, const std::string &dir)
    {
        {
            // The same closing block as in generate: the plan must be on disk before the child
            // opens it.
            std::ofstream out(work / "plan", std::ios::binary);
            out << plan;
        }
        return spawn(
            {PLANGEN, "sums", kind, (work / "plan").string(), dir, (work / "out.cc").string()});
    }

    // plangen with args, the last its output.
    Outcome spawn(std::vector<std::string> args)
    {
        const std::string output = args.back();
        const std::string err = (work / "err").string();
        // An output left by the previous run in the same test must not pass for this run's: with
        // it gone, a refused plan shows up as code "", and code can only come from the child
        // started below. Removing a file that is not there is no error.
        fs::remove(output);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends descriptor 2 of the child to the file "err". O_TRUNC matters when a test runs
        // several plans, as a shorter message would otherwise keep the tail of a longer one.
        // Standard output is not redirected.
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // The pointers stay valid only while args is neither resized nor changed, so nothing may
        // be added to it from here on. The null pointer pushed last ends the list, as posix_spawn
        // requires.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // The starting value also covers a failed posix_spawn: -1 has all its low bits set, so
        // WIFEXITED is false for it and the returned status is -1, as it is for a child killed by
        // a signal.
        int status = -1;
        // PLANGEN comes from the build as a macro and is used as a path: posix_spawn, unlike
        // posix_spawnp, does not search PATH. Waiting here means that both files are complete when
        // they are read below.
        if (posix_spawn(&pid, PLANGEN, &actions, nullptr, argv.data(), environ) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        // An output that exists but is empty gives the same code as no output at all. The tests
        // for refused plans compare with "", and those for accepted plans compare with text or ask
        // for something other than "".
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readfile(err),
                fs::exists(output) ? readfile(output) : ""};
    }

    // Set by SetUp and read by the test bodies as well, which place source files here and build
    // the expected messages from it.
    fs::path work;
};

// One refused plan and the full text expected on standard error. A row may expect several lines,
// in the order in which they are printed; the comparison is for equality, so a missing, extra or
// reordered message fails.
struct Bad {
    // 'a' or 'b', turned into the one-letter argument by the loop that runs the table.
    char kind;
    // A std::string and not a char pointer, because one plan holds a NUL byte and others are put
    // together from long names when the table is built.
    std::string plan;
    std::string err;  // after "PLANFILE:"
};

// n bytes of names of 100 bytes joined by "/"
std::string longpath(std::size_t n)
{
    std::string path;
    // Index 100 is the first to get "/", then 201, 302 and so on, which makes runs of 100 "p". A
    // path must not end in "/", so n - 1 must not leave 100 when divided by 101: n = 101 would end
    // in one, while 4094, 4095 and 4096 end at the remainders 53, 54 and 55.
    for (std::size_t i = 0; i < n; ++i)
        path += i % 101 == 100 ? '/' : 'p';
    return path;
}

// One byte over the longest name accepted; the test of accepted forms uses 255. This string and
// the next one stand above the table because objects in one source file are initialised from top
// to bottom, and the rows copy from them while the table is being built.
const std::string name256(256, 'n');
// One byte over the longest path accepted. The rows that expect a shortened message cut their own
// text from it, since such a message shows 64 bytes and then the full length. For the plan path
// "/" plus longpath(4095), the shown part is "/" and the first 63 bytes.
const std::string path4096 = longpath(4096);
// An array, so that its row can pass the length as sizeof nulplan - 1, which drops just the
// closing NUL. Built from the pointer alone, the string would stop at the NUL inside the quotes,
// and the row would test a field without a closing quote instead.
const char nulplan[] = "copyinto bin \"a\0b\" -1 -1 0644\n";

// One row per fault; the plan's file name is left out of err.
const Bad bad[] = {
    // operations and fields
    {'a', "bin = opendir /usr/local/bin\nmovefile bin - x -1 -1 0755\n",
     "2: unknown operation 'movefile'\n"},
    {'a', "makehome -1 -1 02755\n", "1: makehome is an operation of plan B, not of plan A\n"},
    {'b', "bin = opendir /usr/local/bin\n",
     "1: opendir is an operation of plan A, not of plan B\n"},
    {'a', "bin = opendir /usr/local/bin\ncopyfile bin gantry -1 -1 0755\n",
     "2: wrong number of fields for copyfile: write 'copyfile HANDLE SUBDIR FILE UID GID MODE [< "
     "SOURCE] [config] [size=N sha256=HEX]'\n"},
    {'b', "copyinto bin f -1 -1 0644 size=01 sha256=" + std::string(64, 'a') + "\n",
     "1: size '01' has a leading zero\n"},
    {'b', "copyinto bin f -1 -1 0644 config size=1 sha256=ABC\n",
     "1: sha256 'ABC' is not 64 lowercase hexadecimal digits\n"},
    {'b', "copyinto bin f -1 -1 0644 size=1\n",
     "1: wrong number of fields for copyinto: write 'copyinto SUBDIR FILE UID GID MODE [< "
     "SOURCE] [config] [size=N sha256=HEX]'\n"},
    {'a', "opendir /usr/local/bin\n",
     "1: wrong number of fields for opendir: write 'HANDLE = opendir PATH'\n"},
    {'a', "bin = opendir /usr/local/bin\nx = makedir bin man1 -1 -1 0755\n",
     "2: wrong number of fields for makedir: write 'makedir HANDLE NAME UID GID MODE'\n"},
    {'b', "makehome -1 -1 02755 # a comment\nmakesubdir bin -1 -1\n",
     "2: wrong number of fields for makesubdir: write 'makesubdir SUBDIR UID GID MODE'\n"},
    {'a', "x =\n",
     "1: 'x =' names no operation: write 'HANDLE = opendir PATH' or 'HANDLE = opensubdir HANDLE "
     "NAME'\n"},
    // tabs split fields as spaces do; a quoted field is never "=" nor "-"
    {'b', "makesubdir\tbin\t-1\t-1\n",
     "1: wrong number of fields for makesubdir: write 'makesubdir SUBDIR UID GID MODE'\n"},
    {'a', "x \"=\" opendir /a\n", "1: unknown operation 'x'\n"},
    {'a',
     "d = opendir /d\ncopyfile d \"-\" f -1 -1 0644\ncopyfile d - f -1 -1 0644 < g\n"
     "copyfile d \"-\" f -1 -1 0644 < h\n",
     "4: target '/d/-/f' is already put in place by line 2\n"},
    // lines: numbered from 1 over blank and comment lines, CR LF ends a line, a lone CR does not,
    // and a last line without its newline is read
    {'b', "\n# a comment\n   \n\t# another\nmakehome x -1 0755\n",
     "5: owner 'x' is not a decimal number\n"},
    {'b', "makehome -1 -1 0755\r\n\r\nmakesubdir bin -1 -1 755\r\n",
     "3: mode '755' is not an octal number with a leading 0\n"},
    {'b', "makehome -1 -1 0755\rmakesubdir bin -1 -1 0755\rcopyinto bin f -1 -1 0644\r",
     "1: a carriage return in the middle of the line: lines end with LF or CR LF\n"},
    {'b', "zerofill bin f -\r -1 -1 0644\n",
     "1: a carriage return in the middle of the line: lines end with LF or CR LF\n"},
    {'b', "makehome -1 -1 0755\nmakesubdir bin -1 -1 755",
     "2: mode '755' is not an octal number "
     "with a leading 0\n"},
    // quoted fields
    {'b', "copyinto bin \"a b -1 -1 0644\n",
     "1: quoted field '\"a b -1 -1 0644' has no closing quote on its line\n"},
    {'b', "copyinto bin \"a b\\\" -1 -1 0644\n",
     "1: quoted field '\"a b\\\" -1 -1 0644' has no closing quote on its line\n"},
    {'b', "copyinto bin \"tab\\tname\" -1 -1 0644\n",
     "1: quoted field '\"tab\\t' holds an escape other than \\\" and \\\\\n"},
    {'b', "copyinto bin \"a\"b -1 -1 0644\n",
     "1: quoted field '\"a\"b' goes on after its closing quote\n"},
    {'b', std::string(nulplan, sizeof nulplan - 1),
     "1: quoted field '\"a\\x00' holds a NUL byte\n"},
    // numbers: -1 or decimal with no leading zero (modes: ReadsAModeAsChmodWritesIt)
    {'b', "makehome root -1 02755\n", "1: owner 'root' is not a decimal number\n"},
    {'b', "makehome -2 -1 02755\n", "1: owner '-2' is below -1\n"},
    {'b', "makehome -01 -001 02755\n",
     "1: owner '-01' has a leading zero\n1: group '-001' has a leading zero\n"},
    {'b', "makehome -0 007 02755\n",
     "1: owner '-0' has a sign: only -1 is written with one\n1: group '007' has a leading zero\n"},
    {'b', "makehome -1 2147483648 02755\n",
     "1: group '2147483648' is outside the 32-bit signed range\n"},
    {'b', "makehome -1 99999999999999999999999 0755\n",
     "1: group '99999999999999999999999' is outside the 32-bit signed range\n"},
    {'b', "makehome 9223372036854775808 18446744073709551616 0755\n",
     "1: owner '9223372036854775808' is outside the 32-bit signed range\n"
     "1: group '18446744073709551616' is outside the 32-bit signed range\n"},
    {'b', "zerofill bin f -5 -1 -1 0644\n", "1: length '-5' is negative\n"},
    {'b', "zerofill bin f -0 -1 -1 0644\n", "1: length '-0' has a sign\n"},
    {'b', "zerofill bin f 0100 -1 -1 0644\n", "1: length '0100' has a leading zero\n"},
    {'b', "zerofill bin f 1k -1 -1 0644\n", "1: length '1k' is not a decimal number\n"},
    {'b', "zerofill bin f 2147483648 -1 -1 0644\n",
     "1: length '2147483648' is outside the 32-bit signed range\n"},
    // handles
    {'a', "copyfile bin - gantry -1 -1 0755\nbin = opendir /usr/local/bin\n",
     "1: handle 'bin' is used before it is defined\n"},
    {'a', "bin = opendir /usr/local/bin\nbin = opendir /usr/local/sbin\n",
     "2: handle 'bin' is defined twice\n"},
    {'a', "1bin = opendir /usr/local/bin\n",
     "1: handle '1bin' is not an identifier (letters, digits, _; no digit first)\n"},
    // a handle whose definition failed is still defined: its uses are not reported again
    {'a',
     "x = opendir rel\nmakedir x d -1 -1 0755\ny = opensubdir x d\ncopyfile y - f -1 -1 0644\n"
     "z = opendir\nmakelink z - l t\nw =\nmakedir w d -1 -1 0755\n",
     "1: path 'rel' is not absolute\n"
     "5: wrong number of fields for opendir: write 'HANDLE = opendir PATH'\n"
     "7: 'w =' names no operation: write 'HANDLE = opendir PATH' or 'HANDLE = opensubdir HANDLE "
     "NAME'\n"},
    // names and paths
    {'a', "bin = opendir usr/local/bin\n", "1: path 'usr/local/bin' is not absolute\n"},
    {'a',
     "a = opendir /x/./y\nb = opendir /x/../y\nc = opendir /x//y\nd = opendir /x/y/\n"
     "e = opendir /\n",
     "1: path '/x/./y' is not an absolute path of plain names\n"
     "2: path '/x/../y' is not an absolute path of plain names\n"
     "3: path '/x//y' is not an absolute path of plain names\n"
     "4: path '/x/y/' is not an absolute path of plain names\n"
     "5: path '/' is not an absolute path of plain names\n"},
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
    {'b', "copyinto bin bol\x7flard -1 -1 0755\n",
     "1: file 'bol\\x7flard' holds a control character\n"},
    {'b', "copyinto bin bol#lard -1 -1 0755\n", "1: file 'bol#lard' holds a '#'\n"},
    {'b', "copyinto bin \"\" -1 -1 0755\n", "1: file '' is not a plain name\n"},
    {'b', "copyinto bin \"a/b\" -1 -1 0755\n",
     "1: file 'a/b' holds a '/': it must be a plain name\n"},
    // the system's limits: 255 bytes for a name, 4095 for a path
    {'b', "copyinto bin " + name256 + " -1 -1 0755\n",
     "1: file '" + name256.substr(0, 64) + "'... (256 bytes) is longer than 255 bytes\n"},
    {'b', "makesubdir a/" + name256 + " -1 -1 0755\n",
     "1: subdir 'a/" + name256.substr(0, 62) +
         "'... (258 bytes) holds a name longer than 255 "
         "bytes\n"},
    {'b', "makesubdir " + path4096 + " -1 -1 0755\n",
     "1: subdir '" + path4096.substr(0, 64) + "'... (4096 bytes) is longer than 4095 bytes\n"},
    {'a', "d = opendir /" + longpath(4095) + "\n",
     "1: path '/" + path4096.substr(0, 63) + "'... (4096 bytes) is longer than 4095 bytes\n"},
    // sources
    {'b', "copyinto bin f -1 -1 0644 < ../f\n",
     "1: source '../f' is not a relative path of plain names\n"},
    {'a', "d = opendir /d\ncopyfile d - f -1 -1 0644 < /etc/f\n",
     "2: source '/etc/f' is not a relative path of plain names\n"},
    {'b', "copyinto bin f -1 -1 0644 < de//f.mo\ncopyinto bin g -1 -1 0644 < \"\"\n",
     "1: source 'de//f.mo' is not a relative path of plain names\n"
     "2: source '' is not a relative path of plain names\n"},
    {'b', "copyinto bin f -1 -1 0644 < a\x01\n", "1: source 'a\\x01' holds a control character\n"},
    {'b', "copyinto bin f -1 -1 0644 <\n",
     "1: wrong number of fields for copyinto: write 'copyinto SUBDIR FILE UID GID MODE [< "
     "SOURCE] [config] [size=N sha256=HEX]'\n"},
    {'b', "copyinto bin f -1 -1 0644 \"<\" g\n",
     "1: wrong number of fields for copyinto: write 'copyinto SUBDIR FILE UID GID MODE [< "
     "SOURCE] [config] [size=N sha256=HEX]'\n"},
    {'b', "zerofill bin f 0 -1 -1 0644 < g\n",
     "1: wrong number of fields for zerofill: write 'zerofill SUBDIR FILE LEN UID GID MODE "
     "[config]'\n"},
    // directories of the plan's own and configuration files
    {'b', "ownhome\nownsubdir etc\nownhome\nownsubdir etc\n",
     "3: directory 'HOMEDIR' is already declared the plan's own by line 1\n"
     "4: directory 'HOMEDIR/etc' is already declared the plan's own by line 2\n"},
    {'b', "ownhome -\nownsubdir\nownsubdir /etc\n",
     "1: wrong number of fields for ownhome: write 'ownhome'\n"
     "2: wrong number of fields for ownsubdir: write 'ownsubdir SUBDIR'\n"
     "3: subdir '/etc' is not a relative path of plain names\n"},
    {'a',
     "h = opendir /o\nowndir h\nowndir g -\nowndir h a//b\nowndir h -\nowndir h \"-\"\n"
     "owndir h -\n",
     "2: wrong number of fields for owndir: write 'owndir HANDLE SUBDIR'\n"
     "3: handle 'g' is used before it is defined\n"
     "4: subdir 'a//b' is not a relative path of plain names\n"
     "7: directory '/o' is already declared the plan's own by line 5\n"},
    {'b',
     "linkinto etc l t config\nhardlinkinto etc g etc f config\n"
     "copyinto etc f -1 -1 0644 \"config\"\ncopyinto etc f -1 -1 0644 config config\n",
     "1: wrong number of fields for linkinto: write 'linkinto SUBDIR NAME TARGET'\n"
     "2: wrong number of fields for hardlinkinto: write 'hardlinkinto SUBDIR NAME SUBDIR2 "
     "NAME2'\n"
     "3: wrong number of fields for copyinto: write 'copyinto SUBDIR FILE UID GID MODE [< "
     "SOURCE] [config] [size=N sha256=HEX]'\n"
     "4: wrong number of fields for copyinto: write 'copyinto SUBDIR FILE UID GID MODE [< "
     "SOURCE] [config] [size=N sha256=HEX]'\n"},
    // links
    {'b', "linkinto bin x \"\"\n", "1: link target '' is empty\n"},
    {'b', "linkinto bin x \"two\nlines\"\n",
     "1: quoted field '\"two' has no closing quote on its line\n"
     "2: unknown operation 'lines\"'\n"},
    {'b',
     "linkinto bin x a\x01"
     "b\nlinkinto bin y a#b\n",
     "1: link target 'a\\x01b' holds a control character\n2: link target 'a#b' holds a '#'\n"},
    {'b', "linkinto bin x \"" + path4096 + "\"\n",
     "1: link target '" + path4096.substr(0, 64) + "'... (4096 bytes) is longer than 4095 bytes\n"},
    {'a', "d = opendir /d\nmakelink d - a/b c\nmakelink d - c\n",
     "2: name 'a/b' holds a '/': it must be a plain name\n"
     "3: wrong number of fields for makelink: write 'makelink HANDLE SUBDIR NAME TARGET'\n"},
    {'b', "copyinto bin x -1 -1 0755\nlinkinto bin x y\n",
     "2: target 'HOMEDIR/bin/x' is already put in place by line 1\n"},
    // messages show every byte that would not show as \xNN, and only the start of a long field
    {'b', "\xef\xbb\xbfmakehome -1 -1 0755\n", "1: unknown operation '\\xef\\xbb\\xbfmakehome'\n"},
    {'b', "make\xc2\x85home -1 -1 0755\nmake\xffhome -1 -1 0755\ncaf\xc3\xa9 -1 -1 0755\n",
     "1: unknown operation 'make\\xc2\\x85home'\n2: unknown operation 'make\\xffhome'\n"
     "3: unknown operation 'caf\xc3\xa9'\n"},
    {'b', "makehome " + std::string(1 << 20, '7') + " -1 0755\n",
     "1: owner '" + std::string(64, '7') +
         "'... (1048576 bytes) is outside the 32-bit signed "
         "range\n"},
    // the same target twice
    {'b', "copyinto bin bollard -1 -1 0755\ncopyinto bin bollard -1 -1 0700\n",
     "2: target 'HOMEDIR/bin/bollard' is already put in place by line 1\n"},
    {'a',
     "a = opendir /usr/local/bin\nb = opendir /usr/local/bin\ncopyfile a - x -1 -1 0755\n"
     "copyfile b - x -1 -1 0755\n",
     "4: target '/usr/local/bin/x' is already put in place by line 3\n"},
    // hard links: to a file that an earlier copy installs, within one opendir's directories
    {'a',
     "bin = opendir /usr/local/bin\nlinkfile bin - bunzip2 bin - bzip2\n"
     "copyfile bin - bzip2 -1 -1 0755\n",
     "2: hard link to '/usr/local/bin/bzip2', which no earlier copyfile installs: the first "
     "name must be a file that the plan installs before the link\n"},
    {'b', "makehome -1 -1 0755\nmakesubdir bin -1 -1 0755\nhardlinkinto bin bunzip2 bin bzip2\n",
     "3: hard link to 'HOMEDIR/bin/bzip2', which no earlier copyinto or zerofill installs: the "
     "first name must be a file that the plan installs before the link\n"},
    {'a',
     "man = opendir /usr/local/man\nmakedir man man1 -1 -1 0755\n"
     "linkfile man - x man - man1\n",
     "3: hard link to '/usr/local/man/man1', which line 2 makes a directory or a symbolic link: "
     "the first name must be a file that the plan installs before the link\n"},
    {'b', "makesubdir bin -1 -1 0755\nlinkinto bin sh dash\nhardlinkinto bin bash bin sh\n",
     "3: hard link to 'HOMEDIR/bin/sh', which line 2 makes a directory or a symbolic link: the "
     "first name must be a file that the plan installs before the link\n"},
    {'a',
     "bin = opendir /usr/local/bin\ncopyfile bin - bzip2 -1 -1 0755\n"
     "linkfile bin - bzip2 bin - bzip2\n",
     "3: hard link '/usr/local/bin/bzip2' to itself: the first name must be another path\n"},
    {'b', "copyinto bin bzip2 -1 -1 0755\nhardlinkinto bin bzip2 bin bzip2\n",
     "2: hard link 'HOMEDIR/bin/bzip2' to itself: the first name must be another path\n"},
    {'a',
     "bin = opendir /usr/local/bin\nman = opendir /usr/local/man\n"
     "copyfile bin - bzip2 -1 -1 0755\nm1 = opensubdir man man1\n"
     "linkfile m1 - bzip2.1 bin - bzip2\n",
     "5: hard link '/usr/local/man/man1/bzip2.1' to '/usr/local/bin/bzip2' across opendir "
     "'/usr/local/man' and opendir '/usr/local/bin', which may lie on different file systems: "
     "link within one opendir's directories\n"},
    {'a',
     "bin = opendir /usr/local/bin\ncopyfile bin - bzip2 -1 -1 0755\n"
     "copyfile bin - bzcat -1 -1 0755\nlinkfile bin - bzcat bin - bzip2\n",
     "4: target '/usr/local/bin/bzcat' is already put in place by line 3\n"},
    {'b',
     "copyinto bin bzip2 -1 -1 0755\ncopyinto bin bzcat -1 -1 0755\n"
     "hardlinkinto bin bzcat bin bzip2\n",
     "3: target 'HOMEDIR/bin/bzcat' is already put in place by line 2\n"},
    {'a',
     "bin = opendir /usr/local/bin\ncopyfile bin - bzip2 -1 -1 0755\n"
     "linkfile bin ../x bzcat lib - .\n",
     "3: handle 'lib' is used before it is defined\n"
     "3: subdir '../x' is not a relative path of plain names\n"
     "3: name2 '.' is not a plain name\n"},
    {'b', "hardlinkinto bin bzcat bin\n",
     "1: wrong number of fields for hardlinkinto: write 'hardlinkinto SUBDIR NAME SUBDIR2 "
     "NAME2'\n"},
    {'a', "bin = opendir /usr/local/bin\nlinkfile bin - bzcat bin bzip2\n",
     "2: wrong number of fields for linkfile: write 'linkfile HANDLE SUBDIR NAME HANDLE2 "
     "SUBDIR2 NAME2'\n"},
    // the plan as a whole
    {'b', "# nothing but a comment\n\n", "1: the plan has no steps\n"},
    {'a',
     "d0 = opendir /a\nd1 = opendir /a\nd2 = opendir /a\nd3 = opendir /a\nd4 = opendir /a\n"
     "d5 = opendir /a\nd6 = opendir /a\nd7 = opendir /a\nd8 = opendir /a\nd9 = opendir /a\n"
     "d10 = opendir /a\nd11 = opendir /a\nd12 = opendir /a\nd13 = opendir /a\n"
     "d14 = opendir /a\nd15 = opensubdir d0 b\nd16 = opendir /a\n",
     "17: more than 16 directory registrations: planview's table holds 16\n"},
    // faulty registrations count too, so that one run tells every fault
    {'a',
     "d0 = opendir a\nd1 = opendir /a\nd2 = opendir /a\nd3 = opendir /a\nd4 = opendir /a\n"
     "d5 = opendir /a\nd6 = opendir /a\nd7 = opendir /a\nd8 = opendir /a\nd9 = opendir /a\n"
     "d10 = opendir /a\nd11 = opendir /a\nd12 = opendir /a\nd13 = opendir /a\n"
     "d14 = opendir /a\nd15 = opensubdir d0 b\nd16 = opendir\n",
     "1: path 'a' is not absolute\n"
     "17: more than 16 directory registrations: planview's table holds 16\n"
     "17: wrong number of fields for opendir: write 'HANDLE = opendir PATH'\n"},
    // every fault of a line and of the file is reported, not only the first
    {'b', "makehome x -2 9\ncopyinto bin . -1 -1 0755\n",
     "1: owner 'x' is not a decimal number\n1: group '-2' is below -1\n"
     "1: mode '9' is not an octal number with a leading 0\n2: file '.' is not a plain name\n"},
};

// Checks that a refused plan gives the expected messages, exit status 1 and no code. The program
// is run once per row, and the checks do not stop the loop, so one run of the test shows all rows
// that differ.
TEST_F(Plangen, RefusesEveryFaultWithItsLine)
{
    for (const Bad &row : bad) {
        // Makes a C string of the single letter, since generate passes its kind on as a program
        // argument.
        const char kind[] = {row.kind, '\0'};
        const Outcome o = generate(kind, row.plan);
        const std::string planfile = (work / "plan").string();
        std::string want;
        std::istringstream lines(row.err);
        // Puts the plan's path and a colon before each expected line: "2: unknown operation
        // 'movefile'" becomes "<work>/plan:2: unknown operation 'movefile'". A row with three
        // lines gets three prefixes. getline removes the newline, so it is added again.
        for (std::string line; std::getline(lines, line);)
            want += planfile + ":" + line + "\n";
        // Prints at most 300 bytes of the plan, because one row has an owner field of a megabyte.
        // Rows that differ only further on look alike in a failure report.
        EXPECT_EQ(o.err, want) << row.plan.substr(0, 300);
        EXPECT_EQ(o.status, 1) << row.plan.substr(0, 300);
        EXPECT_EQ(o.code, "") << row.plan.substr(0, 300);
    }
}

// A mode is 0 and up to four octal digits, as chmod 0000 and stat -c %04a write it, in both
// plans; the code has one spelling of each value.
TEST_F(Plangen, ReadsAModeAsChmodWritesIt)
{
    // One spelling with either the accepted form in code or the words of its refusal. An empty
    // fault is what marks the spelling as accepted, so a refused one must have its fault filled
    // in.
    struct Mode {
        std::string spelling;  // as the plan writes it
        std::string code;      // as the generated code writes it, when accepted
        std::string fault;     // the words after "mode 'SPELLING'", when refused
    };
    // The last two groups differ by value and not by length. "000644" and "010000" both have five
    // digits after the first 0; the first is worth 0644 and is refused for its length, the second
    // exceeds 07777 and is refused for its value. "00755" has four digits after the first 0, is
    // accepted and comes out as 0755.
    const Mode modes[] = {
        {"0", "0", ""},
        {"00", "0", ""},
        {"0000", "0", ""},
        {"0007", "07", ""},
        {"01", "01", ""},
        {"0644", "0644", ""},
        {"00755", "0755", ""},
        {"04755", "04755", ""},
        {"07777", "07777", ""},
        {"755", "", "is not an octal number with a leading 0"},
        {"4755", "", "is not an octal number with a leading 0"},
        {"0789", "", "is not an octal number with a leading 0"},
        {"0788", "", "is not an octal number with a leading 0"},
        {"-0644", "", "is not an octal number with a leading 0"},
        {"0x1ff", "", "is not an octal number with a leading 0"},
        {"\"\"", "", "is not an octal number with a leading 0"},
        {"000000", "", "has more than 4 octal digits after its leading 0"},
        {"000644", "", "has more than 4 octal digits after its leading 0"},
        {"0000000000000000000000000007", "", "has more than 4 octal digits after its leading 0"},
        {"010000", "", "is over 07777"},
        {"077777", "", "is over 07777"},
        {"07777777777777777777777777777", "", "is over 07777"},
    };
    for (const Mode &m : modes) {
        // The row whose spelling is a pair of quotes gives the plan an empty quoted field.
        // Messages show a field's content without its quotes, so the expected text there is mode
        // ''.
        const std::string shown = m.spelling == "\"\"" ? "" : m.spelling;
        // Tries the same spelling in both plans: kind, plan text, and the line that the generated
        // code must hold. For a refused mode the third entry is built with an empty code and not
        // looked at.
        const std::string plans[][3] = {
            // a subdirectory: a home that others cannot enter draws a warning of its own
            {"b", "makesubdir d -1 -1 " + m.spelling + "\n",
             "    {op::makesubdir, \"d\", nullptr, 0, -1, -1, " + m.code + "},\n"},
            {"a", "d = opendir /d\nmakedir d x -1 -1 " + m.spelling + "\n",
             "    makedir(h1, \"x\", -1, -1, " + m.code + ");\n"}};
        for (const auto &[kind, plan, line] : plans) {
            const Outcome o = generate(kind.c_str(), plan);
            const int at = kind == "b" ? 1 : 2;
            if (m.fault.empty()) {
                EXPECT_EQ(o.err, "") << plan;
                EXPECT_EQ(o.status, 0) << plan;
                // Searches for the whole line with its indent and newline, so 07 cannot be found
                // inside a longer number such as 0755.
                EXPECT_NE(o.code.find(line), std::string::npos) << plan << o.code;
            } else {
                EXPECT_EQ(o.err, (work / "plan").string() + ":" + std::to_string(at) + ": mode '" +
                                     shown + "' " + m.fault + "\n")
                    << plan;
                EXPECT_EQ(o.status, 1) << plan;
                EXPECT_EQ(o.code, "") << plan;
            }
        }
    }
}

TEST_F(Plangen, RefusesAFileThatCannotBeRead)
{
    const std::string missing = (work / "missing").string();
    const Outcome o = generatefile("a", missing);
    EXPECT_EQ(o.err, missing + ":1: cannot read the plan file: No such file or directory\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.code, "");
    // A directory is a separate case: on Linux it can be opened for reading, and the error comes
    // only with the first read. Expecting "Is a directory" shows that a failed read is told and
    // not taken for an empty plan.
    const Outcome dir = generatefile("b", work.string());
    EXPECT_EQ(dir.err, work.string() + ":1: cannot read the plan file: Is a directory\n");
    EXPECT_EQ(dir.status, 1);
}

// The checkers' table: the size and SHA-256 of each file in the plan's order, a
// zero-filled one's from its length, none of a link or a further name; a source
// missing stops it at its line.
TEST_F(Plangen, RecordsEachFileOfThePlanOrStopsAtAMissingSource)
{
    {
        // The temporary stream is destroyed at the end of the statement, which closes the file
        // before the program is run.
        std::ofstream(work / "abc", std::ios::binary) << "abc";
        std::ofstream(work / "empty", std::ios::binary);
    }
    // One row as the program must print it: the size, the 32 digest bytes, and the flag that the
    // plan's config mark sets, false here because no step of this plan has that mark.
    const std::string abc =
        "{3u, {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, "
        "0x40, 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, "
        "0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad}, false},\n";
    const std::string empty =
        "{0u, {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, "
        "0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, "
        "0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55}, false},\n";
    // Six steps that must give three rows. x takes its bytes from the source abc, z is zero bytes
    // long, and the copy named abc has no "<", so its source is the file of its own name. The
    // home, the symbolic link y and the further name w add none.
    const std::string plan =
        "makehome -1 -1 0755\ncopyinto bin x -1 -1 0755 < abc\n"
        "linkinto bin y x\nzerofill bin z 0 -1 -1 0644\n"
        "copyinto bin abc -1 -1 0755\nhardlinkinto bin w bin abc\n";
    const Outcome o = generatesums("b", plan, work.string());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // The order abc, empty, abc follows the steps x, z, abc. The same source used twice gives two
    // rows, as the table goes by installed file. The closing row is not counted in sumcount, which
    // is 3.
    EXPECT_NE(o.code.find("const sum sums[] = {\n    " + abc + "    " + empty + "    " + abc +
                          "    {0, {}, false},  // the end\n};\nconst std::size_t sumcount = 3;\n"),
              std::string::npos)
        << o.code;
    // With "-" for the directory and no sums in the plan there is nothing to take sizes from: the
    // table holds just its end row, and the count is 0. The zero-filled file gets no row then
    // either.
    const Outcome none = generatesums("b", plan, "-");
    EXPECT_NE(
        none.code.find("const sum sums[] = {{0, {}, false}};\nconst std::size_t sumcount = 0;\n"),
        std::string::npos)
        << none.code;
    const Outcome missing = generatesums(
        "a", "d = opendir /opt\ncopyfile d - abc -1 -1 0644\ncopyfile d - gone -1 -1 0644\n",
        work.string());
    EXPECT_EQ(missing.err, (work / "plan").string() + ":3: source 'gone' cannot be read in '" +
                               work.string() + "': No such file or directory\n");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.code, "");
}

// A plan that writes each copy's size and SHA-256 is its own table; with the
// sources too, both must agree, and a plan that writes them for some copies
// alone needs the sources.
TEST_F(Plangen, TakesTheSumsThatThePlanWrites)
{
    {
        std::ofstream(work / "abc", std::ios::binary) << "abc";
        std::ofstream(work / "empty", std::ios::binary);
    }
    const std::string abc =
        "size=3 sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string empty =
        "size=0 sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // The same steps as the plan below without the written sums. Run with the source directory, it
    // gives the table that the written sums must reproduce.
    const std::string bare =
        "makehome -1 -1 0755\ncopyinto bin x -1 -1 0755 < abc\n"
        "zerofill bin z 0 -1 -1 0644\ncopyinto bin empty -1 -1 0644 config\n";
    const std::string plan =
        "makehome -1 -1 0755\ncopyinto bin x -1 -1 0755 < abc " + abc +
        "\nzerofill bin z 0 -1 -1 0644\ncopyinto bin empty -1 -1 0644 config " + empty + "\n";
    // Fatal on failure, because the comparisons below use this output as their standard.
    const Outcome sources = generatesums("b", bare, work.string());
    ASSERT_EQ(sources.status, 0) << sources.err;
    // With "-" the written sums are the only origin of the table; with the directory the files are
    // read as well and must agree. Both must give the same bytes as the bare plan. The zerofill
    // step has no sums in either case, and "-" accepts that, since its content follows from its
    // length.
    for (const std::string &dir : {std::string("-"), work.string()}) {
        const Outcome o = generatesums("b", plan, dir);
        EXPECT_EQ(o.err, "") << dir;
        EXPECT_EQ(o.status, 0) << dir;
        EXPECT_EQ(o.code, sources.code) << dir;
    }
    // Written sums concern the checkers' table alone: the installing code must be the same with
    // and without them.
    EXPECT_EQ(generate("b", plan).code, generate("b", bare).code);

    // "size=3 " is seven characters long, so substr(7) starts at "sha256=". The result has the
    // right digest and a wrong size, which shows that the size is compared in its own right.
    const std::string wrong = "size=4 " + abc.substr(7);
    const Outcome differ = generatesums(
        "a", "d = opendir /opt\ncopyfile d - abc -1 -1 0644 < abc " + wrong + "\n", work.string());
    EXPECT_EQ(differ.err, (work / "plan").string() + ":2: source 'abc' in '" + work.string() +
                              "' is " + abc + ", not the plan's " + wrong + "\n");
    EXPECT_EQ(differ.status, 1);
    EXPECT_EQ(differ.code, "");

    const Outcome some = generatesums(
        "b", "copyinto bin x -1 -1 0755 < abc " + abc + "\ncopyinto bin empty -1 -1 0644\n", "-");
    EXPECT_EQ(some.err, (work / "plan").string() +
                            ":2: copy of 'empty' has no size=N sha256=HEX, which line 1 writes: "
                            "give them for every copy, or build with PLAN_SOURCES\n");
    EXPECT_EQ(some.status, 1);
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
    // High bytes must come out as three octal digits: an octal escape ends after three, so the "t"
    // that follows \251, or a digit in its place, cannot become part of it. A hexadecimal escape
    // has no such end. "?" is escaped as well, so that no two in a row can start a trigraph.
    EXPECT_NE(
        o.code.find("    copyfile(h1, \"sub/\\303\\251t\\303\\251\", \"q\\\"\\\\\\?\\?\", 1000, 0, "
                    "04755);\n"),
        std::string::npos)
        << o.code;
}

TEST_F(Plangen, WritesPlanBAsATableInItsOrder)
{
    // Covers fields split by a leading tab and by two spaces, and a comment after a step. The
    // zerofill line puts 2147483647 in the group column and 0 in the others, so a swap of the
    // group with a neighbouring column would show.
    const Outcome o = generate("b",
                               "makehome -1 -1 0755\n"
                               "\tmakesubdir  share/man -1 -1 0755 # tab, spaces, comment\n"
                               "zerofill share/man empty 0 0 2147483647 0\n"
                               "copyinto share/man page.1 -1 -1 01777\n");
    // The warnings are not compared here: share/man is made while no step makes share, which draws
    // a warning but leaves the status at 0.
    EXPECT_EQ(o.status, 0) << o.err;
    // Columns that do not apply to a step hold nullptr or 0: makehome has neither subdir nor file,
    // and makesubdir has no file.
    EXPECT_NE(o.code.find("const step steps[] = {\n"
                          "    {op::makehome, nullptr, nullptr, 0, -1, -1, 0755},\n"
                          "    {op::makesubdir, \"share/man\", nullptr, 0, -1, -1, 0755},\n"
                          "    {op::zerofill, \"share/man\", \"empty\", 0, 0, 2147483647, 0},\n"
                          "    {op::copyinto, \"share/man\", \"page.1\", 0, -1, -1, 01777},\n"
                          "};\n"),
              std::string::npos)
        << o.code;
}

// Every quoted form becomes an exact literal, whatever its bytes: a copy's source
// only when it is not the file's name, a handle never used marked so that the unit
// builds without warnings.
TEST_F(Plangen, WritesSourcesLinksAndQuotedNamesExactly)
{
    // Each step exercises another form: quotes and a backslash in a quoted name, a source that
    // differs from the file, one that equals it, a real tab in a link's name, and a control byte
    // in a quoted link target.
    const Outcome a = generate("a",
                               "top = opendir \"/opt/a b\"\n"
                               "spare = opendir /opt/spare\n"
                               "copyfile top - \"we \\\"ird\\\" \\\\name\" -1 -1 0644\n"
                               "copyfile top \"s d\" \"q??\" 0 0 04755 < \"src/caf\xc3\xa9\"\n"
                               "copyfile top - same -1 -1 0644 < same\n"
                               "makelink top - \"a\tb\" \"../x \\\"y\\\"\"\n"
                               "makelink top lib so.1 \"/abs/\x01t\"\n");
    EXPECT_EQ(a.status, 0);
    // The unused handle costs a warning and not the status. The generated code still opens that
    // directory, so the call is kept and the variable is marked.
    EXPECT_EQ(a.err,
              (work / "plan").string() + ":2: warning: handle 'spare' is defined but never used\n");
    // Handles are numbered h1, h2 in the order of their definition, with the plan's name in a
    // comment. In plan A a source stands between the file and the owner; for the file "same" it is
    // left out, as it equals the name.
    EXPECT_EQ(a.code,
              "// Generated by plangen from a plan file: edit the plan file, not this.\n"
              "#include \"plana/plana.h\"\n"
              "\n"
              "namespace plana {\n"
              "\n"
              "void runplan()\n"
              "{\n"
              "    const dirhandle h1 = opendir(\"/opt/a b\");  // top\n"
              "    [[maybe_unused]] const dirhandle h2 = opendir(\"/opt/spare\");  // spare\n"
              "    copyfile(h1, nullptr, \"we \\\"ird\\\" \\\\name\", -1, -1, 0644);\n"
              "    copyfile(h1, \"s d\", \"q\\?\\?\", \"src/caf\\303\\251\", 0, 0, 04755);\n"
              "    copyfile(h1, nullptr, \"same\", -1, -1, 0644);\n"
              "    makelink(h1, nullptr, \"a\\011b\", \"../x \\\"y\\\"\");\n"
              "    makelink(h1, \"lib\", \"so.1\", \"/abs/\\001t\");\n"
              "}\n"
              "\n"
              "}  // namespace plana\n");

    // Uses "=" as a plain subdir name: after an operation's name it is a field like others and
    // does not turn the line into a handle's definition.
    const Outcome b = generate("b",
                               "makehome -1 -1 0755\n"
                               "makesubdir = -1 -1 0755\n"
                               "copyinto = \"a b\" -1 -1 0644 < \"src/a b\"\n"
                               "copyinto = c -1 -1 0644 < c\n"
                               "zerofill = z 2147483647 2147483647 -1 07777\n"
                               "linkinto = l \"t\\\\x\"\n");
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.err, "");
    // Trailing columns are left out where they have nothing to hold. A source takes the eighth
    // column, and a link target the ninth, with nullptr before it. The copy of c from c shows no
    // source. The plan gives no mode for a symbolic link, and the row has 0777.
    EXPECT_EQ(b.code,
              "// Generated by plangen from a plan file: edit the plan file, not this.\n"
              "#include \"install/planb.h\"\n"
              "\n"
              "namespace planb {\n"
              "\n"
              "// operation, subdir, file, length, owner, group, mode, source, link target\n"
              "const step steps[] = {\n"
              "    {op::makehome, nullptr, nullptr, 0, -1, -1, 0755},\n"
              "    {op::makesubdir, \"=\", nullptr, 0, -1, -1, 0755},\n"
              "    {op::copyinto, \"=\", \"a b\", 0, -1, -1, 0644, \"src/a b\"},\n"
              "    {op::copyinto, \"=\", \"c\", 0, -1, -1, 0644},\n"
              "    {op::zerofill, \"=\", \"z\", 2147483647, 2147483647, -1, 07777},\n"
              "    {op::linkinto, \"=\", \"l\", 0, -1, -1, 0777, nullptr, \"t\\\\x\"},\n"
              "};\n"
              "const std::size_t stepcount = sizeof steps / sizeof steps[0];\n"
              "\n"
              "}  // namespace planb\n");
}

// A further name is called with the copy's own handle, subdir and name, whatever
// form the plan gives the first name, and with the copy's owner, group and mode; a
// link to a further name is one to its file. A plan with hard links comes with a
// slot for each file it installs.
TEST_F(Plangen, WritesHardLinksWithTheirFirstNamesCopy)
{
    // bzip2 is copied through top with subdir bin, and then bin is opened as a handle of its own,
    // so the same file has two forms in the plan. The second link names bunzip2, itself a link, as
    // its first name.
    const Outcome a = generate("a",
                               "top = opendir /opt/t\n"
                               "copyfile top bin bzip2 0 0 04755\n"
                               "bin = opensubdir top bin\n"
                               "linkfile bin - bunzip2 top bin bzip2\n"
                               "linkfile top - bzcat bin - bunzip2\n"
                               "copyfile bin - other -1 -1 0644\n");
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    // Both links must name the file as the copy did: h1, "bin", "bzip2". bzcat was linked to
    // bunzip2 and is traced back to that copy, and both repeat its 0, 0, 04755. Two copies give
    // two slots; the links, being further names of a file already counted, add none.
    EXPECT_EQ(a.code,
              "// Generated by plangen from a plan file: edit the plan file, not this.\n"
              "#include \"plana/plana.h\"\n"
              "\n"
              "namespace plana {\n"
              "\n"
              "void runplan()\n"
              "{\n"
              "    const dirhandle h1 = opendir(\"/opt/t\");  // top\n"
              "    copyfile(h1, \"bin\", \"bzip2\", 0, 0, 04755);\n"
              "    const dirhandle h2 = opensubdir(h1, \"bin\");  // bin\n"
              "    linkfile(h2, nullptr, \"bunzip2\", h1, \"bin\", \"bzip2\", 0, 0, 04755);\n"
              "    linkfile(h1, nullptr, \"bzcat\", h1, \"bin\", \"bzip2\", 0, 0, 04755);\n"
              "    copyfile(h2, nullptr, \"other\", -1, -1, 0644);\n"
              "}\n"
              "\n"
              "// What the tool left at each file it installs, for the hard links to check.\n"
              "installedfile installed[2];\n"
              "const std::size_t installedslots = 2;\n"
              "\n"
              "}  // namespace plana\n");

    // The same rules for plan B, here also with a zero-filled file as first name: the link "c d"
    // takes owner 0, group 0 and mode 0600 from ledger. Its subdir differs from that of its first
    // name, which plan B allows as everything lies below one home.
    const Outcome b = generate("b",
                               "makehome -1 -1 0755\n"
                               "copyinto bin bzip2 -1 -1 0755 < src/bz\n"
                               "hardlinkinto bin bunzip2 bin bzip2\n"
                               "zerofill var/lib ledger 3 0 0 0600\n"
                               "hardlinkinto \"a b\" \"c d\" var/lib ledger\n"
                               "hardlinkinto sbin bzcat bin bunzip2\n");
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, "");
    // A plan with hard links gets two more column names and fills them as the tenth and eleventh
    // values, after nullptr for source and link target. bzcat points to bzip2 and not to bunzip2.
    // The slots are again two, for bzip2 and ledger.
    EXPECT_EQ(b.code,
              "// Generated by plangen from a plan file: edit the plan file, not this.\n"
              "#include \"install/planb.h\"\n"
              "\n"
              "namespace planb {\n"
              "\n"
              "// operation, subdir, file, length, owner, group, mode, source, link target, "
              "first subdir, first file\n"
              "const step steps[] = {\n"
              "    {op::makehome, nullptr, nullptr, 0, -1, -1, 0755},\n"
              "    {op::copyinto, \"bin\", \"bzip2\", 0, -1, -1, 0755, \"src/bz\"},\n"
              "    {op::hardlinkinto, \"bin\", \"bunzip2\", 0, -1, -1, 0755, nullptr, nullptr, "
              "\"bin\", \"bzip2\"},\n"
              "    {op::zerofill, \"var/lib\", \"ledger\", 3, 0, 0, 0600},\n"
              "    {op::hardlinkinto, \"a b\", \"c d\", 0, 0, 0, 0600, nullptr, nullptr, "
              "\"var/lib\", \"ledger\"},\n"
              "    {op::hardlinkinto, \"sbin\", \"bzcat\", 0, -1, -1, 0755, nullptr, nullptr, "
              "\"bin\", \"bzip2\"},\n"
              "};\n"
              "const std::size_t stepcount = sizeof steps / sizeof steps[0];\n"
              "\n"
              "// What the tool left at each file it installs, for the hard links to check.\n"
              "installedfile installed[2];\n"
              "const std::size_t installedslots = 2;\n"
              "\n"
              "}  // namespace planb\n");
}

// CR LF line ends, tabs between fields and a last line without its newline read as
// the plain form does; the longest name and paths the system takes are accepted.
TEST_F(Plangen, ReadsEveryFormOfTheSameStepsAlike)
{
    const std::string plain =
        "makehome -1 -1 0755\nmakesubdir bin -1 -1 0755\ncopyinto bin f 2147483647 -1 07777\n";
    // The plain form is run first and must succeed, as its output is the standard for all the
    // forms below.
    const Outcome want = generate("b", plain);
    ASSERT_EQ(want.status, 0) << want.err;
    // Looks at one row of the standard itself, so that the forms are not merely equal to each
    // other but carry the right numbers.
    EXPECT_NE(want.code.find("    {op::copyinto, \"bin\", \"f\", 0, 2147483647, -1, 07777},\n"),
              std::string::npos)
        << want.code;
    // In turn: CR LF throughout; tabs, trailing blanks and no last newline; comments, a blank
    // line, mixed line ends and a closing CR without LF; and quoted fields, with a source equal to
    // the file's name. A CR is taken as part of the line end there, whereas the refused plans have
    // it with more text after it.
    const std::string forms[] = {
        "makehome -1 -1 0755\r\nmakesubdir bin -1 -1 0755\r\ncopyinto bin f 2147483647 -1 07777\r\n",
        "makehome\t-1\t-1\t0755\nmakesubdir\tbin -1\t \t-1 0755\t\ncopyinto bin f 2147483647 -1 "
        "07777",
        "# comment\n\nmakehome -1 -1 0755 # comment\nmakesubdir bin -1 -1 0755\r\n"
        "copyinto bin f 2147483647 -1 07777\r",
        "\"makehome\" \"-1\" -1 \"0755\"\nmakesubdir \"bin\" -1 -1 0755\n"
        "copyinto bin \"f\" 2147483647 -1 07777 < \"f\"\n",
    };
    for (const std::string &form : forms) {
        const Outcome o = generate("b", form);
        EXPECT_EQ(o.status, 0) << form << o.err;
        EXPECT_EQ(o.code, want.code) << form;
    }
    // The accepted side of the limits. The opendir path is "/" plus 4094 bytes, thus 4095 in all,
    // and the subdir, the source and the link target are 4095 each; the names are 255. One byte
    // more in a name or a path is a row of the table of refused plans.
    const std::string name255(255, 'n');
    const Outcome longest = generate(
        "a", "d = opendir /" + longpath(4094) + "\nmakedir d " + name255 +
                 " -1 -1 0755\ncopyfile d " + longpath(4095) + " " + name255 + " -1 -1 0644 < " +
                 longpath(4095) + "\nmakelink d - l \"" + longpath(4095) + "\"\n");
    EXPECT_EQ(longest.status, 0) << longest.err.substr(0, 300);
}

// The counterpart of Bad for plans that are accepted with a remark. The plans here hold no NUL
// byte, so plain pointers are enough.
struct Warned {
    char kind;
    const char *plan;
    // One line per warning, each beginning with its line number and the word "warning:".
    const char *err;  // after "PLANFILE:"
};

// What may work but most likely does not is told at its line, and the code is written.
const Warned warned[] = {
    // translations of one name, each from the name itself: all but one get another's bytes
    {'b',
     "makehome -1 -1 0755\nmakesubdir de -1 -1 0755\nmakesubdir fr -1 -1 0755\n"
     "copyinto de hello.mo -1 -1 0644\ncopyinto fr hello.mo -1 -1 0644\n"
     "copyinto fr hello2.mo -1 -1 0644 < hello.mo\ncopyinto de de.mo -1 -1 0644 < de/hello.mo\n",
     "5: warning: source 'hello.mo' is also copied by line 4\n"
     "6: warning: source 'hello.mo' is also copied by line 4\n"},
    {'a', "d = opendir /d\ne = opendir /e\ncopyfile d - f -1 -1 0644\ncopyfile e - f -1 -1 0644\n",
     "4: warning: source 'f' is also copied by line 3\n"},
    // a parent made later, or never, must already be on the target
    {'b',
     "makehome -1 -1 0755\nmakesubdir share/man -1 -1 0755\nmakesubdir share -1 -1 0755\n"
     "makesubdir share/man/man1 -1 -1 0755\nmakesubdir a/b/c -1 -1 0755\n",
     "2: warning: subdir 'share/man' needs its parent 'share' on the target: no earlier step "
     "makes it\n"
     "5: warning: subdir 'a/b/c' needs its parent 'a/b' on the target: no earlier step makes it\n"},
    // a home of mode 0700 left / so that nobody but root could enter it
    {'b', "makehome 0 0 0700\nmakesubdir bin -1 -1 0755\n",
     "1: warning: home mode '0700' lets no other user enter it (no o+x)\n"},
    {'b', "makehome -1 -1 02776\n",
     "1: warning: home mode '02776' lets no other user enter it (no o+x)\n"},
    {'a',
     "a = opendir /a\nb = opendir /b\nc = opensubdir a c\ncopyfile c - f -1 -1 0644\n"
     "d = opensubdir c d\n",
     "2: warning: handle 'b' is defined but never used\n"
     "5: warning: handle 'd' is defined but never used\n"},
};

// The opposite of the refusal test in its last two checks: the same exact comparison of messages,
// but status 0 and code that is not empty. What the code says is left to the tests of accepted
// plans.
TEST_F(Plangen, WarnsAtTheLineAndWritesTheCode)
{
    for (const Warned &row : warned) {
        const char kind[] = {row.kind, '\0'};
        const Outcome o = generate(kind, row.plan);
        std::string want;
        std::istringstream lines(row.err);
        for (std::string line; std::getline(lines, line);)
            want += (work / "plan").string() + ":" + line + "\n";
        EXPECT_EQ(o.err, want) << row.plan;
        EXPECT_EQ(o.status, 0) << row.plan;
        EXPECT_NE(o.code, "") << row.plan;
    }
}

// The code goes to a file beside the output and is renamed over it: a write that
// fails (here past a file size limit) leaves the old output whole and nothing else.
TEST_F(Plangen, AFailedWriteLeavesTheOldOutputAndNoOther)
{
    {
        // Sets up its files by hand and does not use the fixture's runner, which would delete the
        // old output and cannot put a limit on the child.
        std::ofstream plan(work / "plan", std::ios::binary);
        // A hundred steps give a hundred table rows of more than 50 characters, over 5000 bytes in
        // all. That passes the limit of 4096 set below; a plan of a few steps would fit under it,
        // and the write would succeed.
        for (int i = 0; i < 100; ++i)
            plan << "copyinto bin file" << i << " -1 -1 0644\n";
        std::ofstream old(work / "out.cc", std::ios::binary);
        old << "// the last good code\n";
    }
    // The three strings are made before the fork, so the child needs no allocation for them
    // between fork and exec.
    const std::string planfile = (work / "plan").string();
    const std::string output = (work / "out.cc").string();
    const std::string err = (work / "err").string();
    const pid_t pid = fork();
    if (pid == 0) {
        // The limit is set in the child alone and survives the exec. It bounds the size of any one
        // file the process writes; the one-line message in "err" stays far below it.
        const rlimit limit {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Passing the limit raises SIGXFSZ, whose default action ends the process. An ignored
        // signal stays ignored across exec, so the write fails with EFBIG instead, and the program
        // gets to report it and tidy up.
        signal(SIGXFSZ, SIG_IGN);
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard error becomes the file "err", by hand here, as spawn's file actions do it for
        // the other tests.
        dup2(fd, 2);
        execl(PLANGEN, PLANGEN, "b", planfile.c_str(), output.c_str(), nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and the stream buffers
        // copied from the test process, which would otherwise run or print twice. The code 127
        // then fails the check for 1 below.
        _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // Asks for an orderly exit as well as the code 1, so a child killed by the signal does not
    // pass.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // The message has no plan file or line before it: the plan is good, and the output path is
    // what failed.
    EXPECT_EQ(readfile(err), "plangen: cannot write " + output + ": File too large\n");
    EXPECT_EQ(readfile(output), "// the last good code\n");
    // Lists all that is in the directory. A partly written file left beside the output would
    // appear under a name of its own and make the list longer than the three expected entries.
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(work))
        left.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no fixed order, so they are sorted before the
    // comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> {"err", "out.cc", "plan"}));
}

}  // namespace

// A directory of the plan's own, declared or made below one, comes at the plan's
// end with every name the plan gives in it, in byte order: what it puts there,
// and a directory on the way to what it puts deeper, a handle's too.
TEST_F(Plangen, WritesItsOwnDirectoriesWithTheNamesItGivesThere)
{
    const Outcome a = generate("a",
                               "top = opendir /opt/t\n"
                               "owndir top -\n"
                               "makedir top share -1 -1 0755\n"
                               "man = opensubdir top share/man\n"
                               "copyfile man - b.1 -1 -1 0644\n"
                               "owndir top \"x y\"\n"
                               "makelink top share a b\n");
    EXPECT_EQ(a.status, 0) << a.err;
    // The owndir calls come after all other steps, wherever the plan declares them. own2 joins
    // "a", a link, with "man", known only from the path share/man. "x y" has no names, so it gets
    // nullptr and 0 and no array, as C++ has no arrays of length zero.
    EXPECT_EQ(a.code,
              "// Generated by plangen from a plan file: edit the plan file, not this.\n"
              "#include \"plana/plana.h\"\n"
              "\n"
              "namespace plana {\n"
              "\n"
              "namespace {\n"
              "\n"
              "// The names that the plan gives in each directory of its own, in byte order.\n"
              "const char *const own1[] = {\"share\"};\n"
              "const char *const own2[] = {\"a\", \"man\"};\n"
              "\n"
              "}  // namespace\n"
              "\n"
              "void runplan()\n"
              "{\n"
              "    const dirhandle h1 = opendir(\"/opt/t\");  // top\n"
              "    makedir(h1, \"share\", -1, -1, 0755);\n"
              "    const dirhandle h2 = opensubdir(h1, \"share/man\");  // man\n"
              "    copyfile(h2, nullptr, \"b.1\", -1, -1, 0644);\n"
              "    makelink(h1, \"share\", \"a\", \"b\");\n"
              "    owndir(h1, nullptr, own1, 1);\n"
              "    owndir(h1, \"share\", own2, 2);\n"
              "    owndir(h1, \"x y\", nullptr, 0);\n"
              "}\n"
              "\n"
              "}  // namespace plana\n");

    // etc is declared before the step that makes it. etc/d is made below it and belongs to the
    // plan as well, while lib lies outside and gets no row.
    const Outcome b = generate("b",
                               "makehome -1 -1 0755\n"
                               "ownsubdir etc\n"
                               "makesubdir etc -1 -1 0755\n"
                               "makesubdir etc/d -1 -1 0755\n"
                               "makesubdir lib -1 -1 0755\n"
                               "copyinto etc k.conf -1 -1 0644 config\n"
                               "zerofill etc/d z 0 -1 -1 0600\n");
    EXPECT_EQ(b.status, 0) << b.err;
    // The names of etc are its subdirectory d and its file k.conf. In an owndir row the unused
    // columns are filled up to the twelfth and thirteenth, the names and their count. The config
    // mark on k.conf leaves no trace here; it goes to the checkers' table.
    EXPECT_EQ(b.code,
              "// Generated by plangen from a plan file: edit the plan file, not this.\n"
              "#include \"install/planb.h\"\n"
              "\n"
              "namespace planb {\n"
              "\n"
              "namespace {\n"
              "\n"
              "// The names that the plan gives in each directory of its own, in byte order.\n"
              "const char *const own1[] = {\"d\", \"k.conf\"};\n"
              "const char *const own2[] = {\"z\"};\n"
              "\n"
              "}  // namespace\n"
              "\n"
              "// operation, subdir, file, length, owner, group, mode, source, link target, "
              "first subdir, first file, names, count\n"
              "const step steps[] = {\n"
              "    {op::makehome, nullptr, nullptr, 0, -1, -1, 0755},\n"
              "    {op::makesubdir, \"etc\", nullptr, 0, -1, -1, 0755},\n"
              "    {op::makesubdir, \"etc/d\", nullptr, 0, -1, -1, 0755},\n"
              "    {op::makesubdir, \"lib\", nullptr, 0, -1, -1, 0755},\n"
              "    {op::copyinto, \"etc\", \"k.conf\", 0, -1, -1, 0644},\n"
              "    {op::zerofill, \"etc/d\", \"z\", 0, -1, -1, 0600},\n"
              "    {op::owndir, \"etc\", nullptr, 0, -1, -1, 0, nullptr, nullptr, nullptr, "
              "nullptr, own1, 2},\n"
              "    {op::owndir, \"etc/d\", nullptr, 0, -1, -1, 0, nullptr, nullptr, nullptr, "
              "nullptr, own2, 1},\n"
              "};\n"
              "const std::size_t stepcount = sizeof steps / sizeof steps[0];\n"
              "\n"
              "}  // namespace planb\n");

    // A declaration alone is enough of a plan to be accepted. The home is written as a null
    // subdir, and with nothing put in it the names are null with a count of 0.
    const Outcome home = generate("b", "ownhome\n");
    EXPECT_NE(home.code.find("    {op::owndir, nullptr, nullptr, 0, -1, -1, 0, nullptr, nullptr, "
                             "nullptr, nullptr, nullptr, 0},\n"),
              std::string::npos)
        << home.code;
}

// A file marked configuration is marked in the checkers' table, wherever the
// mark stands; a source named config is a source.
TEST_F(Plangen, MarksConfigurationFilesInTheTable)
{
    // The source file is itself named config, so the word can stand for a source, a file name or
    // the mark, depending on its place in the line.
    std::ofstream(work / "config", std::ios::binary) << "abc";
    const Outcome o = generatesums("b",
                                   "copyinto etc a -1 -1 0644 < config config\n"
                                   "copyinto etc b -1 -1 0644 < config\n"
                                   "copyinto etc config -1 -1 0644 config\n"
                                   "zerofill etc z 0 -1 -1 0644 config\n",
                                   work.string());
    EXPECT_EQ(o.status, 0) << o.err;
    std::string flags;  // of each row, the end's too
    std::istringstream rows(o.code);
    // Reduces the table to one word per row. Rows are known by their indent of four blanks and a
    // brace, and "}, true}," is matched from the digest's closing brace on, so it tests the last
    // column. The end row matches the indent too, which gives the fifth word, false.
    for (std::string row; std::getline(rows, row);)
        if (row.starts_with("    {"))
            flags += row.find("}, true},") != std::string::npos ? "true " : "false ";
    EXPECT_EQ(flags, "true false true true false ") << o.code;
}
