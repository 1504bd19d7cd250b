/*
 * Runs a tool in a throwaway work directory through an outside script and hands back what each run
 * left behind. run copies the sources in, writes the options and hooks as files, starts the
 * script, then reads the numbered output files into a Result, whose destructor removes the
 * directory. The expect helpers build on run and turn its texts, status and tree into test
 * failures. The last functions work on strace text alone: the trace of one run gives the call
 * number with which inject makes a later run fail at that same call.
 */
#include "tests/sandbox.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

extern char **environ;

namespace sandbox {

fs::path bin(const std::string &tool) { return fs::path(TOOLS_BIN_DIR) / tool; }
fs::path sample() { return fs::path(SAMPLE_DIR); }

// A file that cannot be opened reads as the empty string, with no error. run depends on this for
// results that the script did not write.
std::string readfile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writefile(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

Result::~Result()
{
    // Setting SANDBOX_KEEP to any value, even an empty one, leaves the directory for inspection.
    // Removal errors are swallowed, since a destructor must not throw.
    if (!work.empty() && std::getenv("SANDBOX_KEEP") == nullptr) {
        std::error_code ignored;
        fs::remove_all(work, ignored);
    }
}

std::string Result::content(const std::string &path) const
{
    // The path must be relative: joining an absolute one would drop the work directory in front of
    // it.
    return readfile(work / "root" / path);
}

std::vector<std::vector<std::string>> plan(char kind)
{
    // Any letter other than 'a' selects plan B.
    return plan(fs::path(kind == 'a' ? PLAN_A_FILE : PLAN_B_FILE));
}

std::vector<std::vector<std::string>> plan(const fs::path &file)
{
    std::istringstream lines(readfile(file));
    std::vector<std::vector<std::string>> steps;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        // Fields split at white space, and a word starting with # ends the line, so "makehome -1
        // -1 02755 # top" gives four fields. Blank and comment lines give no step.
        for (std::string w; words >> w && !w.starts_with('#');)
            fields.push_back(w);
        if (!fields.empty())
            steps.push_back(fields);
    }
    return steps;
}

std::string homedir() { return HOMEDIR_PATH; }

// The first argument must be a path to the program, as posix_spawn does not search PATH. Returns
// -1 if nothing was started, else the exit status, or 128 plus the signal: 137 for SIGKILL.
static int spawnwait(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::string &unavailable()
{
    // The probe runs once per process, on the first call, and its answer is kept. An empty string
    // means the sandbox can be used; otherwise the text says why not.
    static const std::string why = [] {
        FILE *said = popen("/usr/bin/unshare -m --propagation private true 2>&1", "r");
        if (said == nullptr)
            return std::string("cannot run /usr/bin/unshare");
        std::string text;
        char chunk[256];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, said)) > 0;)
            text.append(chunk, n);
        const int status = pclose(said);
        if (status == 0)
            return std::string();
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        // This is the raw wait status, not the exit code: an exit with 1 shows as 256.
        return text.empty() ? "unshare ended with wait status " + std::to_string(status) : text;
    }();
    return why;
}

bool available() { return unavailable().empty(); }

// The trace without the sanitizer runtime's sigaltstack calls, which the tools never make.
static std::string owncalls(const std::string &trace)
{
    if (!sanitized)
        return trace;
    std::istringstream lines(trace);
    std::string own;
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("sigaltstack("))
            own += line + "\n";
    return own;
}

static Tree parsetree(const std::string &text)
{
    Tree tree;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        char type;
        std::string mode;
        Entry e {};
        std::string path;
        // Each line holds type, octal mode, size, inode and path. The path ends at the first
        // blank, and a line without a readable mode makes stoul throw.
        fields >> type >> mode >> e.size >> e.ino >> path;
        e.type = type;
        e.mode = static_cast<std::uint32_t>(std::stoul(mode, nullptr, 8));
        tree[path] = e;
    }
    return tree;
}

static fs::path makework()
{
    char name[] = "/tmp/sandbox.XXXXXX";
    if (mkdtemp(name) == nullptr)
        std::abort();
    // mkdtemp creates the directory with mode 0700, which would shut out a run under another user.
    fs::permissions(name, fs::perms(0755));
    return name;
}

Result run(const fs::path &tool, const fs::path &src, const Options &opts,
           const std::vector<std::string> &names)
{
    Result r;
    r.work = makework();
    const fs::path start = r.work / "src";
    fs::create_directory(start);
    if (names.empty()) {
        fs::copy(src, start, fs::copy_options::recursive);
    } else {
        for (const std::string &n : names)
            fs::copy(src / n, start / n);
    }
    fs::permissions(start, fs::perms(0755));
    writefile(r.work / "setup", opts.setup);
    writefile(r.work / "between", opts.between);
    if (!opts.after.empty())
        writefile(r.work / "after", opts.after);
    std::ostringstream o;
    // Values go between single quotes unescaped, so no option may itself contain a single quote.
    o << "size='" << opts.size << "'\nruns=" << opts.runs << "\nuser='" << opts.user
      << "'\nstrace='" << opts.strace << "'\nstrace1='" << opts.strace1 << "'\nstart='"
      << opts.start << "'\nfsize='" << opts.fsize << "'\nargs='" << opts.args << "'\npreload='"
      << opts.preload << "'\nnofile='" << opts.nofile << "'\n";
    writefile(r.work / "opts", o.str());

    spawnwait({SANDBOX_SCRIPT, r.work.string(), tool.string()});
    // A sanitizer report fails the calling test: AddressSanitizer writes it to san/, and
    // UndefinedBehaviorSanitizer of g++ to stderr, both ending the tool with status 86.
    std::error_code none;
    // With the error code, a missing san directory is an empty range instead of an exception.
    for (const fs::path &report : fs::directory_iterator(r.work / "san", none))
        ADD_FAILURE() << "sanitizer report " << report << ":\n" << readfile(report);
    for (int n = 1; n <= opts.runs; ++n) {
        const std::string p = (r.work / std::to_string(n)).string();
        Run run;
        run.out = readfile(p + ".out");
        run.err = readfile(p + ".err");
        const std::string rc = readfile(p + ".rc");
        // No recorded status becomes -1, which no exit status can equal.
        run.status = rc.empty() ? -1 : std::stoi(rc);
        run.trace = owncalls(readfile(p + ".trace"));
        run.tree = parsetree(readfile(p + ".tree"));
        if (run.status == 86)
            ADD_FAILURE() << "run " << n << " ended with the sanitizers' status 86:\n" << run.err;
        r.runs.push_back(run);
    }
    r.after = readfile(r.work / "after.out");
    return r;
}

testing::AssertionResult samebytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    std::size_t at = 0;
    // If one text is a prefix of the other, the offset is the shorter length: "ab" against "abc"
    // gives 2.
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected, first difference at offset " << at;
}

void expectfailures(const fs::path &tool, const fs::path &src, std::span<const Failure> cases,
                    int status)
{
    for (const Failure &c : cases) {
        SCOPED_TRACE(c.what);
        Options opts;
        opts.setup = c.setup;
        opts.strace = c.strace;
        opts.user = c.user;
        // An empty size keeps the default of Options.
        if (!c.size.empty())
            opts.size = c.size;
        const Result r = run(tool, src, opts);
        EXPECT_EQ(r.last().err, c.err);
        EXPECT_EQ(r.last().out, "");
        EXPECT_EQ(r.last().status, status);
        EXPECT_EQ(describe(r.last().tree), c.tree);
    }
}

void expectsamefile(const fs::path &tool, std::span<const Start> starts, const std::string &file,
                    const std::string &report, int status)
{
    const std::string want = readfile(sample() / file);
    for (const Start &s : starts) {
        SCOPED_TRACE(s.what);
        Options opts;
        opts.setup = s.setup;
        opts.start = s.start;
        const Result r = run(tool, sample(), opts);
        EXPECT_EQ(r.last().out, "");
        // A start with a source expects the tool to refuse and leave that file, named relative to
        // the work directory, with its bytes and mode 0640. A null source expects a normal
        // install.
        if (s.source != nullptr) {
            EXPECT_EQ(r.last().err, report);
            EXPECT_EQ(r.last().status, status);
            EXPECT_TRUE(samebytes(readfile(r.work / s.source), want));
            EXPECT_EQ(fs::status(r.work / s.source).permissions(), fs::perms(0640));
        } else {
            EXPECT_EQ(r.last().err, "");
            EXPECT_EQ(r.last().status, 0);
            EXPECT_TRUE(samebytes(r.content("bin/" + file), want));
            EXPECT_EQ(r.last().tree.at("bin/" + file).mode, 0755U);
        }
    }
}

std::string describe(const Tree &tree)
{
    // Size and inode are left out, so that expected texts hold from run to run.
    std::ostringstream text;
    for (const auto &[path, e] : tree) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", e.mode);
        text << e.type << ' ' << mode << ' ' << path << '\n';
    }
    return text.str();
}

}  // namespace sandbox

namespace sandbox {

// Returns the matching call's number among calls of the same name, as strace's when= counts them.
// With matches numbered 2 and 5, occurrence 1 gives 2 and -1 gives 5, while 0 or 3 gives -1.
int callnumber(const std::string &trace, const std::string &pattern, int occurrence)
{
    const std::regex match(pattern);
    std::map<std::string, int> counts;
    std::vector<int> found;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string name = line.substr(0, line.find('('));
        // Counted before the pattern is tried, because calls that do not match also advance
        // strace's count.
        const int k = ++counts[name];
        if (std::regex_search(line, match))
            found.push_back(k);
    }
    const long at = occurrence > 0 ? occurrence - 1 : static_cast<long>(found.size()) + occurrence;
    return at >= 0 && at < static_cast<long>(found.size()) ? found[static_cast<std::size_t>(at)]
                                                           : -1;
}

std::string inject(const std::string &reference, const char *call, const char *pattern,
                   int occurrence, const char *error)
{
    // The number belongs to the name on the matched line, so the pattern should match only lines
    // of the call being injected. The later run must also make the same calls up to that point.
    const int k = callnumber(reference, pattern, occurrence);
    EXPECT_GT(k, 0) << pattern;
    return std::string("-s 0 -e inject=") + call + ":error=" + error + ":when=" + std::to_string(k);
}

std::vector<std::string> calls(const std::string &trace, const std::string &from)
{
    std::vector<std::string> out;
    std::istringstream lines(trace);
    std::string line;
    bool on = false;
    // strace pads before the result to align it, and addresses and stat contents vary between
    // runs. After both replacements, "fstat(3, {st_mode=S_IFREG|0644, st_size=5})   = 0" reads
    // "fstat(3, _) = 0".
    const std::regex spaces(R"( += )");
    const std::regex blank(R"(\{st_mode=[^}]*\}|0x[0-9a-f]+)");
    while (std::getline(lines, line)) {
        // Once a line starts with from, it and all later lines count; if none does, the result is
        // empty.
        on = on || line.starts_with(from);
        if (on && !line.starts_with("+++") && !line.starts_with("exit_group"))
            out.push_back(std::regex_replace(std::regex_replace(line, spaces, " = "), blank, "_"));
    }
    return out;
}

}  // namespace sandbox
