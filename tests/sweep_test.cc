// Every system call of installer and install, failed and then killed in turn,
// each in a fresh sandbox: a failure ends in the tool's one report and never in
// a success; the tree holds the earlier steps complete and at most a private
// start of the step in flight; a second run completes the plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/sandbox.h"

namespace {

namespace fs = std::filesystem;

// Something below /usr/local: its path ("." for /usr/local), kind and mode; a
// file's source below the start directory, a link's contents.
struct Node {
    const char *path;
    char kind;
    std::uint32_t mode;
    const char *source = nullptr;
};

// A step of a plan: the call of a trace that begins it, the call that it
// must have made before the next step can begin (null: none), and what it
// leaves when complete (no path: it only opens a directory).
struct Step {
    const char *begins;
    Node puts;
    const char *ends = nullptr;
    bool hardlink = false;  // puts a further name of a file that an earlier step copied
};

struct Tool {
    const char *name;
    fs::path binary;
    const char *first;   // its first call after the loader
    int status;          // of a failure
    const char *report;  // the whole standard error of an EIO failure
    const char *setup;
    std::vector<Node> before;  // /usr/local before the run
    std::vector<Step> steps;
    const char *large;  // a source of several buffers; the others hold a line
    const char *empty;
    const char *tempprefix;  // of the temporary names of new targets
};

// The steps are read from the plan files; names and patterns live as long as the test.
const char *keep(std::string s)
{
    static std::deque<std::string> kept;
    return kept.emplace_back(std::move(s)).c_str();
}

std::uint32_t mode(const std::string &octal)
{
    return static_cast<std::uint32_t>(std::stoul(octal, nullptr, 8));
}

// A path below /usr/local as the tree names it.
const char *below(const std::string &path)
{
    const std::string top = "/usr/local";
    EXPECT_TRUE(path.starts_with(top)) << path;
    return keep(path == top ? "." : path.substr(top.size() + 1));
}

// A copy's source: what follows "<", or else the target's name.
const char *source(const std::vector<std::string> &f, std::size_t name)
{
    return keep(f.size() > name + 5 && f[name + 4] == "<" ? f[name + 5] : f[name]);
}

// Plan A. opendir begins with the open of the root, or of the start directory,
// on its walk to its path, makedir, makelink and opensubdir with
// the return to their handle (the handles' descriptors follow the source's 3
// in the order of registration), copyfile with the return to the source (3).
// linkfile begins with the return to its handle, the first name's directory
// being kept from its copy, and puts what that copy put, under its own name,
// by a renameat in its directory.
std::vector<Step> planasteps(const std::vector<std::vector<std::string>> &plan)
{
    std::map<std::string, std::pair<int, std::string>> handles;  // descriptor, path
    std::map<std::string, Node> copies;                          // by path: what the copy there put
    std::vector<Step> steps;
    for (const auto &f : plan) {
        const int next = 4 + static_cast<int>(handles.size());
        if (f[0] == "linkfile") {
            const auto &[fd, dir] = handles.at(f[1]);
            const std::string dir2 = handles.at(f[4]).second;
            const Node copy = copies.at(dir2 + (f[5] == "-" ? "" : "/" + f[5]) + "/" + f[6]);
            const std::string path = dir + (f[2] == "-" ? "" : "/" + f[2]) + "/" + f[3];
            steps.push_back({keep("fchdir(" + std::to_string(fd) + ")"),
                             {below(path), 'f', copy.mode, copy.source},
                             "renameat(",
                             true});
            copies[path] = copy;
        } else if (f[0] == "makedir" || f[0] == "copyfile" || f[0] == "makelink") {
            const auto &[fd, dir] = handles.at(f[1]);
            const std::string in = f[0] == "makedir" || f[2] == "-" ? dir : dir + "/" + f[2];
            if (f[0] == "makedir")
                steps.push_back({keep("fchdir(" + std::to_string(fd) + ")"),
                                 {below(dir + "/" + f[2]), 'd', mode(f[5])},
                                 "fchmod("});
            else if (f[0] == "makelink")
                steps.push_back({keep("fchdir(" + std::to_string(fd) + ")"),
                                 {below(in + "/" + f[3]), 'l', 0777, keep(f[4])},
                                 "rename("});
            else {
                steps.push_back({"fchdir(3)",
                                 {below(in + "/" + f[3]), 'f', mode(f[6]), source(f, 3)},
                                 "rename("});
                copies[in + "/" + f[3]] = steps.back().puts;
            }
        } else if (f[2] == "opendir") {
            const bool absolute = f[3].starts_with("/");
            steps.push_back({absolute ? "openat(AT_FDCWD, \"/\", O_RDONLY|O_PATH|O_DIRECTORY)"
                                      : "openat(AT_FDCWD, \".\", O_RDONLY|O_PATH|O_DIRECTORY)",
                             {nullptr, 0, 0}});
            handles[f[0]] = {next, f[3]};
        } else {
            const auto &[fd, dir] = handles.at(f[3]);
            steps.push_back({keep("fchdir(" + std::to_string(fd) + ")"), {nullptr, 0, 0}});
            handles[f[0]] = {next, dir + "/" + f[4]};
        }
    }
    return steps;
}

// Plan B. makehome begins with the open of the root on its way to the parent
// of home, makesubdir with its change into home (kept from makehome) and
// linkinto with its change into the directory kept from the copy before it: a
// directory's step ends with its mode, a link's with its rename. copyinto
// begins with its return to the source (3) and ends with its rename.
// hardlinkinto begins, as linkinto, with its change into its kept directory and
// puts what the copy of its first name put. The directories are forced to disk
// after the last step.
std::vector<Step> planbsteps(const std::vector<std::vector<std::string>> &plan)
{
    const std::string home = sandbox::homedir();
    std::vector<Step> steps;
    std::map<std::string, Node> files;  // by path: what a copy put there
    for (const auto &f : plan) {
        if (f[0] == "copyinto")
            files[f[1] + "/" + f[2]] = {below(home + "/" + f[1] + "/" + f[2]), 'f', mode(f[5]),
                                        source(f, 2)};
        if (f[0] == "makehome")
            steps.push_back({"openat(AT_FDCWD, \"/\", O_RDONLY|O_DIRECTORY)",
                             {below(home), 'd', mode(f[3])},
                             "fchmod("});
        else if (f[0] == "makesubdir")
            steps.push_back({"fchdir(", {below(home + "/" + f[1]), 'd', mode(f[4])}, "fchmod("});
        else if (f[0] == "copyinto")
            steps.push_back({"fchdir(3)",
                             {below(home + "/" + f[1] + "/" + f[2]), 'f', mode(f[5]), source(f, 2)},
                             "rename("});
        else if (f[0] == "hardlinkinto") {
            const Node copy = files.at(f[3] + "/" + f[4]);
            files[f[1] + "/" + f[2]] = copy;
            steps.push_back({"fchdir(",
                             {below(home + "/" + f[1] + "/" + f[2]), 'f', copy.mode, copy.source},
                             "renameat(",
                             true});
        } else if (f[0] == "linkinto")
            steps.push_back({"fchdir(",
                             {below(home + "/" + f[1] + "/" + f[2]), 'l', 0777, keep(f[3])},
                             "rename("});
        else
            ADD_FAILURE() << "the sweep knows no " << f[0];
    }
    return steps;
}

// The sources of the first two files that a plan copies.
const char *copied(const std::vector<Step> &steps, int which)
{
    for (const Step &s : steps)
        if (s.puts.kind == 'f' && !s.hardlink && which-- == 0)
            return s.puts.source;
    return "";
}

Tool installer(const char *name, const fs::path &binary,
               const std::vector<std::vector<std::string>> &plan)
{
    const std::vector<Step> steps = planasteps(plan);
    return {name,
            binary,
            "openat(AT_FDCWD, \".\", O_RDONLY|O_PATH|O_DIRECTORY)",
            1,
            "installer error: [^\n]*:\n  Input/output error\n",
            "mkdir -p /usr/local/bin /usr/local/man",
            {{".", 'd', 0755}, {"bin", 'd', 0755}, {"man", 'd', 0755}},
            steps,
            copied(steps, 0),
            copied(steps, 1),
            ".installer-"};
}

Tool install(const char *name, const fs::path &binary,
             const std::vector<std::vector<std::string>> &plan)
{
    const std::vector<Step> steps = planbsteps(plan);
    return {name,
            binary,
            "openat(AT_FDCWD, \".\", O_RDONLY|O_NONBLOCK)",
            111,
            "install: fatal: [^\n]*: input/output error\n",
            "",
            {{".", 'd', 0755}},
            steps,
            copied(steps, 0),
            copied(steps, 1),
            ".install-"};
}

// Crosses both tools' buffers: two of install's 8192 bytes and four of installer's 4096, and more.
constexpr std::size_t large = 2 * 8192 + 100;

long nsteps(const Tool &tool) { return static_cast<long>(tool.steps.size()); }

std::string base(const std::string &path) { return path.substr(path.rfind('/') + 1); }

using Sources = std::map<std::string, std::string>;  // by path below the start directory

// Numbered lines, so that a misplaced chunk does not pass for a prefix.
Sources sources(const Tool &tool)
{
    Sources src;
    for (const Step &s : tool.steps) {
        if (s.puts.kind != 'f')
            continue;
        const std::string name = s.puts.source;
        std::string text;
        if (name == tool.large) {
            for (int line = 0; text.size() < large; ++line)
                text += name + " " + std::to_string(line) + "\n";
            text.resize(large);
        } else if (name != tool.empty) {
            text = name + "\n";
        }
        src[name] = text;
    }
    return src;
}

// A call of the clean run, where its failure or a kill is tried.
struct Point {
    std::string call;  // its line in the trace
    std::string name;
    int k;          // its number among the calls of its name, the loader's included
    long inflight;  // its step; -1 before the first, steps.size() at the end
    bool passes;    // a failure of it that the tool lets pass by design
};

std::string result(const std::string &line) { return line.substr(line.rfind("= ") + 2); }

std::string withoutresult(const std::string &line)
{
    const std::size_t end = line.find_last_not_of(' ', line.rfind(" = "));
    return line.substr(0, end + 1);
}

// The tool's calls from its first own one to the end. Let pass: umask, whose
// result is the old mask; the stats by which a copy checks that input and
// target are not one file (the target is normally missing), not the one of
// its output that a plan with hard links makes, nor the one of a directory kept
// for the copy; the input's close and the
// closes of the directories opened on the way to a target.
std::vector<Point> points(const Tool &tool, const std::string &trace)
{
    std::vector<Point> out;
    std::map<std::string, int> counts;
    std::istringstream lines(trace);
    std::string line;
    long inflight = -1;
    std::string input;           // descriptor of the input of the copy in flight
    std::string output;          // and of its output
    std::set<std::string> dirs;  // descriptors of directories opened on the way
    bool ended = true;           // whether the step in flight has made its last call
    bool on = false;
    while (std::getline(lines, line)) {
        const std::string name = line.substr(0, line.find('('));
        const int k = ++counts[name];
        on = on || line.starts_with(tool.first);
        if (!on || line.starts_with("+++") || line.starts_with("---"))
            continue;
        if (name == "exit_group")
            inflight = nsteps(tool);
        else if (ended && inflight + 1 < nsteps(tool) &&
                 line.starts_with(tool.steps[inflight + 1].begins)) {
            ++inflight;
            input.clear();
            output.clear();
            ended = tool.steps[inflight].ends == nullptr;
        }
        if (!ended && line.starts_with(tool.steps[inflight].ends))
            ended = true;
        const bool copy = inflight >= 0 && inflight < nsteps(tool) &&
                          tool.steps[inflight].puts.kind == 'f' && !tool.steps[inflight].hardlink;
        if (copy && name == "openat" && input.empty())
            input = result(line);
        if (copy && name == "openat" && line.find("O_EXCL") != std::string::npos)
            output = result(line);
        const std::string fd = line.substr(line.find('(') + 1, line.find(')') - line.find('(') - 1);
        const bool dirclose = name == "close" && dirs.erase(fd) > 0;
        if (line.find("O_DIRECTORY") != std::string::npos && !result(line).starts_with("-"))
            dirs.insert(result(line));
        const bool passes = name == "umask" || dirclose ||
                            (copy && (name == "newfstatat" || name == "fstat" || name == "statx") &&
                             (line.find("(" + input + ", \"\"") != std::string::npos ||
                              line.find("(AT_FDCWD, ") != std::string::npos)) ||
                            (copy && line.starts_with("close(" + input + ")"));
        out.push_back({withoutresult(line), name, k, inflight, passes});
    }
    return out;
}

std::string quoted(const std::string &text)
{
    std::string q = "\"";
    for (const char c : text)
        q += c == '\n' ? std::string("\\n") : std::string(1, c);
    return q + "\"";
}

std::string parent(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string octal(std::uint32_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// Whether name is a temporary name of the tool's: its prefix and 12 of [a-z2-7].
bool istemp(const Tool &tool, const std::string &name)
{
    static const std::regex random("[a-z2-7]{12}");
    const std::string prefix = tool.tempprefix;
    return name.starts_with(prefix) && std::regex_match(name.substr(prefix.size()), random);
}

// Whether what lies at path in copy holds what n puts there: a file its
// source's bytes, a link its contents.
bool holds(const Sources &src, const fs::path &copy, const std::string &path, const Node &n)
{
    if (n.kind == 'f')
        return sandbox::readfile(copy / path) == src.at(n.source);
    if (n.kind == 'l') {
        std::error_code none;
        return fs::read_symlink(copy / path, none) == n.source;
    }
    return true;
}

// What is wrong with tree (files copied to copy) when the steps before
// inflight are complete: empty when nothing is. The step in flight may be
// complete; when it makes a directory, it may have left it private: 0700
// (02700 under a set-group-id parent). A file's target appears only whole.
// When temp is given, one temporary file of the step in flight may lie beside
// its target, at 0600 holding a prefix of the source or whole at its mode, and
// its path is kept in temp; a temp already kept must be the one found.
std::string checktree(const Tool &tool, const Sources &src, const sandbox::Tree &tree,
                      const fs::path &copy, long inflight, std::string *temp = nullptr,
                      const Node *tempstep = nullptr)
{
    std::map<std::string, Node> want;
    for (const Node &n : tool.before)
        want[n.path] = n;
    for (long i = 0; i < inflight && i < nsteps(tool); ++i)
        if (tool.steps[i].puts.path != nullptr)
            want[tool.steps[i].puts.path] = tool.steps[i].puts;
    const Node *flight =
        inflight >= 0 && inflight < nsteps(tool) && tool.steps[inflight].puts.path != nullptr
            ? &tool.steps[inflight].puts
            : nullptr;
    const Node *begun = inflight >= 0 && inflight < nsteps(tool) &&
                                tool.steps[inflight].puts.path != nullptr &&
                                want.count(tool.steps[inflight].puts.path) == 0
                            ? &tool.steps[inflight].puts
                            : nullptr;
    for (const auto &[path, e] : tree) {
        const std::string got = std::string(1, e.type) + " " + octal(e.mode) + " " + path;
        const auto w = want.find(path);
        if (flight != nullptr && path == flight->path && e.type == flight->kind &&
            e.mode == flight->mode && holds(src, copy, path, *flight))
            continue;  // the step in flight is complete but for calls that change nothing
        if (w != want.end() || (begun != nullptr && begun->kind != 'd' && path == begun->path)) {
            const Node &n = w != want.end() ? w->second : *begun;
            if (e.type != n.kind || e.mode != n.mode)
                return got + " where " + n.kind + " " + octal(n.mode) + " belongs";
            if (!holds(src, copy, path, n))
                return path + " does not hold its source";
            continue;
        }
        if (temp != nullptr && tempstep != nullptr && tempstep->kind != 'd' &&
            parent(path) == parent(tempstep->path) && istemp(tool, base(path))) {
            if (!temp->empty() && *temp != path)
                return got + " is a second temporary file";
            *temp = path;
            if (tempstep->kind == 'l' && e.type == 'l' && holds(src, copy, path, *tempstep))
                continue;
            const std::string whole = tempstep->kind == 'f' ? src.at(tempstep->source) : "";
            const std::string held = sandbox::readfile(copy / path);
            if (e.type == 'f' && e.mode == 0600 && whole.starts_with(held))
                continue;
            if (e.type == 'f' && e.mode == tempstep->mode && held == whole)
                continue;
            return got + " is a temporary file neither private nor whole";
        }
        if (begun == nullptr || path != begun->path)
            return got + " should not be there";
        const std::uint32_t inherit = tree.at(parent(path)).mode & 02000;
        if (e.type != 'd' || e.mode != (0700 | inherit))
            return got + " in flight where d " + octal(0700 | inherit) + " is private";
    }
    for (const auto &[path, n] : want)
        if (tree.count(path) == 0)
            return path + " is missing";
    return "";
}

std::string checkrun(const sandbox::Run &run, int status, const std::regex &err)
{
    if (run.status != status || !std::regex_match(run.err, err) || !run.out.empty())
        return "status " + std::to_string(run.status) + ", stderr " + quoted(run.err) +
               (run.out.empty() ? "" : ", stdout " + quoted(run.out));
    return "";
}

// Fails (or kills) the tool at one call, then runs it again cleanly; empty
// when both runs held.
std::string trypoint(const Tool &tool, const Sources &src, const fs::path &fixture, const Point &p,
                     bool kill)
{
    sandbox::Options opts;
    opts.setup = tool.setup;
    opts.runs = 2;
    opts.strace1 = "-e trace=" + p.name + " -e inject=" + p.name +
                   (kill ? ":signal=KILL" : ":error=EIO") + ":when=" + std::to_string(p.k);
    opts.between = "mkdir ../first && cp -a /usr/local/. ../first/";
    const sandbox::Result r = sandbox::run(tool.binary, fixture, opts);
    const bool passes = !kill && p.passes;
    const std::regex silent("");
    std::string wrong = kill     ? checkrun(r.runs[0], 128 + SIGKILL, silent)
                        : passes ? checkrun(r.runs[0], 0, silent)
                                 : checkrun(r.runs[0], tool.status, std::regex(tool.report));
    if (!wrong.empty())
        return "run 1: " + wrong;
    // a kill may leave the temporary file of the copy in flight, which a later run leaves alone;
    // a reported failure removes it
    const Node *copying = kill && p.inflight >= 0 && p.inflight < nsteps(tool)
                              ? &tool.steps[p.inflight].puts
                              : nullptr;
    std::string temp;
    wrong = checktree(tool, src, r.runs[0].tree, r.work / "first",
                      passes ? nsteps(tool) : p.inflight, &temp, copying);
    if (!wrong.empty())
        return "after run 1: " + wrong;
    wrong = checkrun(r.runs[1], 0, silent);
    if (!wrong.empty())
        return "run 2: " + wrong;
    const std::string left = temp;
    wrong = checktree(tool, src, r.runs[1].tree, r.work / "root", nsteps(tool), &temp, copying);
    if (wrong.empty() && temp != left)
        wrong = "a temporary file " + temp + " appeared";
    return wrong.empty() ? "" : "after run 2: " + wrong;
}

fs::path makefixture(const Sources &src)
{
    char name[] = "/tmp/sweep.XXXXXX";
    if (mkdtemp(name) == nullptr)
        return {};
    for (const auto &[file, text] : src) {
        fs::create_directories((fs::path(name) / file).parent_path());
        sandbox::writefile(fs::path(name) / file, text);
    }
    return name;
}

void sweep(const Tool &tool)
{
    const Sources src = sources(tool);
    const fs::path made = makefixture(src);
    ASSERT_FALSE(made.empty());
    sandbox::Options clean;
    clean.setup = tool.setup;
    clean.strace = "-s 0";
    const sandbox::Result ref = sandbox::run(tool.binary, made, clean);
    fs::remove_all(made);
    const fs::path fixture = ref.work / "src";  // the tools leave their start directory alone
    ASSERT_EQ(ref.last().status, 0) << ref.last().err;
    ASSERT_EQ(checktree(tool, src, ref.last().tree, ref.work / "root", nsteps(tool)), "");
    const std::vector<Point> calls = points(tool, ref.last().trace);
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.back().name, "exit_group");
    ASSERT_EQ(calls[calls.size() - 2].inflight, nsteps(tool) - 1)
        << "a step's first call is not in the trace";

    // exit_group cannot fail: only a kill is tried there, which must find the plan complete.
    struct Try {
        const Point *point;
        bool kill;
        std::string wrong;
    };
    std::vector<Try> tries;
    for (const Point &p : calls) {
        if (p.name != "exit_group")
            tries.push_back({&p, false, ""});
        tries.push_back({&p, true, ""});
    }
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> workers;
    for (unsigned n = 0; n < std::max(2u, std::thread::hardware_concurrency()); ++n)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < tries.size();)
                tries[i].wrong = trypoint(tool, src, fixture, *tries[i].point, tries[i].kill);
        });
    for (std::thread &w : workers)
        w.join();

    int failed = 0, failedheld = 0, killed = 0, killedheld = 0;
    std::string faults;
    int shown = 0;
    for (const Try &t : tries) {
        (t.kill ? killed : failed) += 1;
        (t.kill ? killedheld : failedheld) += t.wrong.empty() ? 1 : 0;
        if (!t.wrong.empty() && shown++ < 8)
            faults += std::string("  ") + (t.kill ? "killed at " : "failed at ") + t.point->name +
                      " #" + std::to_string(t.point->k) + " " + t.point->call + ": " + t.wrong +
                      "\n";
    }
    std::printf("%s: %d points tried, %d held (failed %d, held %d; killed %d, held %d)\n%s",
                tool.name, failed + killed, failedheld + killedheld, failed, failedheld, killed,
                killedheld, faults.c_str());
    EXPECT_EQ(failedheld, failed) << faults;
    EXPECT_EQ(killedheld, killed) << faults;
}

TEST(Sweep, InstallerReportsEveryFailureAndRecoversFromEveryKill)
{
    REQUIRE_SANDBOX();
    sweep(installer("installer", sandbox::bin("installer"), sandbox::plan('a')));
}

TEST(Sweep, InstallReportsEveryFailureAndRecoversFromEveryKill)
{
    REQUIRE_SANDBOX();
    sweep(install("install", sandbox::bin("install"), sandbox::plan('b')));
}

// Copies from sources of other names, and links, which the sample's plans do not make.
TEST(Sweep, InstallerOfSourcesAndLinksReportsEveryFailureAndRecoversFromEveryKill)
{
    REQUIRE_SANDBOX();
    sweep(
        installer("installer of sources and links", INSTALLER_SWEEP, sandbox::plan(SWEEP_PLAN_A)));
}

TEST(Sweep, InstallOfSourcesAndLinksReportsEveryFailureAndRecoversFromEveryKill)
{
    REQUIRE_SANDBOX();
    sweep(install("install of sources and links", INSTALL_SWEEP, sandbox::plan(SWEEP_PLAN_B)));
}

}  // namespace
