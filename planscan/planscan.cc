// planscan: writes the plan of a staged tree, so that the tools built from it
// put in place what the tree holds.
// Usage: planscan [--plan-a HOME] [--owners] STAGE
//
// The plan goes to standard output: plan B, or with --plan-a a plan A whose
// directories are opened below HOME. Its sources are paths relative to STAGE,
// so the tools are started in STAGE. Owners and groups are -1, or with --owners
// those of the stage. Whatever no plan can make is reported as "PATH: what is
// wrong"; nothing is written to standard output then, and the status is 1.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plangen/planformat.h"

namespace {

using planformat::written;

constexpr int maxregistrations = 16;  // plan A: the size of planview's directory table

struct entry {
    std::string path;       // below the stage, names joined by "/"; empty for the stage itself
    char type = '-';        // 'd', '-' or 'l'
    std::int64_t uid = -1;  // -1: left as it is
    std::int64_t gid = -1;
    std::uint32_t mode = 0;
    std::string target;            // a link's contents
    std::pair<dev_t, ino_t> file;  // a file of more than one name; else zeros
    std::string sameas;            // a hard link: the path of the same file that comes first
};

const char *stage;
const char *planahome;  // null: plan B
bool owners;
int faults;
std::vector<entry> entries;

std::string onstage(const std::string &path)
{
    return path.empty() ? stage : std::string(stage) + "/" + path;
}

// The path of a message, as the stage was named, with any byte that cannot show as a code.
std::string shown(const std::string &path)
{
    std::string out;
    for (const unsigned char c : onstage(path)) {
        if (c < ' ' || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void fault(const std::string &path, const std::string &what)
{
    std::fprintf(stderr, "%s: %s\n", shown(path).c_str(), what.c_str());
    ++faults;
}

// The kinds of file that no plan makes.
struct refusal {
    mode_t type;
    const char *what;
};
constexpr refusal refused[] = {
    {S_IFIFO, "a FIFO"},
    {S_IFSOCK, "a socket"},
    {S_IFCHR, "a character device"},
    {S_IFBLK, "a block device"},
};

void scandir(const std::string &path);

// One thing of the stage, with what the plan needs of it.
void scan(const std::string &path, const struct stat &st)
{
    entry e {};
    e.path = path;
    e.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    if (S_ISREG(st.st_mode) && st.st_nlink > 1)
        e.file = {st.st_dev, st.st_ino};
    if (owners) {
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        if (e.uid > INT32_MAX || e.gid > INT32_MAX)
            fault(path, "owner " + std::to_string(e.uid) + " or group " + std::to_string(e.gid) +
                            " is over 2147483647, the largest a plan holds");
    }
    if (!planformat::writable(path)) {
        fault(path, "a name with a newline cannot be written in a plan");
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        e.type = 'd';
        entries.push_back(e);
        scandir(path);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX + 1];
        const ssize_t n = readlink(onstage(path).c_str(), target, sizeof target);
        if (n < 0 || n == sizeof target) {
            fault(path, std::string("cannot read the link: ") +
                            std::strerror(n < 0 ? errno : ENAMETOOLONG));
            return;
        }
        e.type = 'l';
        e.target.assign(target, static_cast<std::size_t>(n));
        if (!planformat::writable(e.target)) {
            fault(path, "a link to a name with a newline cannot be written in a plan");
            return;
        }
        entries.push_back(e);
        return;
    }
    const refusal *r = std::find_if(std::begin(refused), std::end(refused), [&](const refusal &k) {
        return (st.st_mode & S_IFMT) == k.type;
    });
    if (r != std::end(refused)) {
        fault(path,
              std::string("is ") + r->what + ": a plan makes directories, files and links only");
        return;
    }
    entries.push_back(e);
}

void scandir(const std::string &path)
{
    DIR *dir = ::opendir(onstage(path).c_str());
    if (dir == nullptr) {
        fault(path, std::string("cannot read the directory: ") + std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    // cppcheck-suppress readdirCalled ; one thread, and readdir_r is obsolete
    while (const dirent *d = readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.emplace_back(d->d_name);
        errno = 0;
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        fault(path, std::string("cannot read the directory: ") + std::strerror(error));
        return;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string sub = path;
        if (!sub.empty())
            sub += '/';
        sub += name;
        struct stat st {};
        if (lstat(onstage(sub).c_str(), &st) == -1)
            fault(sub, std::string("cannot read: ") + std::strerror(errno));
        else
            scan(sub, st);
    }
}

// The whole stage, in the byte order of the paths; each hard link after the
// first of its file is marked.
void scanstage()
{
    struct stat st {};
    if (stat(stage, &st) == -1) {
        fault("", std::string("cannot read: ") + std::strerror(errno));
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        fault("", "is not a directory");
        return;
    }
    scan("", st);
    std::sort(entries.begin(), entries.end(),
              [](const entry &a, const entry &b) { return a.path < b.path; });
    std::map<std::pair<dev_t, ino_t>, std::string> seen;
    for (entry &e : entries) {
        if (e.file == std::pair<dev_t, ino_t> {})
            continue;
        const auto [at, fresh] = seen.emplace(e.file, e.path);
        if (!fresh)
            e.sameas = at->second;
    }
}

// The parent of a path below the stage; empty for one at its top.
std::string parent(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string base(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// The lines of a plan: rows of fields, aligned in columns among the rows of one
// kind; a row's last field, which runs to the end of its line, widens no column.
struct row {
    std::string kind;
    std::vector<std::string> fields;
};
std::vector<row> rows;

void add(const std::string &kind, std::vector<std::string> fields)
{
    rows.push_back({kind, std::move(fields)});
}

void addowned(const std::string &kind, std::vector<std::string> fields, const entry &e)
{
    fields.push_back(std::to_string(e.uid));
    fields.push_back(std::to_string(e.gid));
    fields.push_back(planformat::writtenmode(e.mode));
    add(kind, std::move(fields));
}

std::string rendered()
{
    std::map<std::string, std::vector<std::size_t>> widths;
    for (const row &r : rows) {
        std::vector<std::size_t> &w = widths[r.kind];
        w.resize(std::max(w.size(), r.fields.size()));
        for (std::size_t i = 0; i + 1 < r.fields.size(); ++i)
            w[i] = std::max(w[i], r.fields[i].size());
    }
    std::string out;
    for (const row &r : rows) {
        std::string text;
        for (std::size_t i = 0; i < r.fields.size(); ++i) {
            text += r.fields[i];
            if (i + 1 < r.fields.size())
                text += std::string(widths[r.kind][i] - r.fields[i].size() + 1, ' ');
        }
        out += text + "\n";
    }
    return out;
}

void hardlinknote(const entry &e)
{
    if (!e.sameas.empty())
        add("#", {"# " + written(e.path) + " is a hard link of " + written(e.sameas) +
                  " in the stage: copied as a file of its own"});
}

// Plan B: the home with the mode of the stage itself, the directories parents
// first, then files and links.
void planb()
{
    add("#", {"# Plan B of a staged tree, made by planscan: start install in the stage."});
    for (const entry &e : entries) {
        if (e.type != 'd')
            continue;
        if (e.path.empty())
            addowned("d", {"makehome", ""}, e);
        else
            addowned("d", {"makesubdir", written(e.path)}, e);
    }
    for (const entry &e : entries) {
        if (e.type == 'd')
            continue;
        if (parent(e.path).empty()) {
            fault(e.path, "plan B puts files and links in subdirectories of its home only");
            continue;
        }
        const std::string subdir = written(parent(e.path));
        const std::string name = written(base(e.path));
        hardlinknote(e);
        if (e.type == 'l') {
            add("-", {"linkinto", subdir, name, written(e.target)});
        } else {
            addowned("-", {"copyinto", subdir, name}, e);
            rows.back().fields.push_back("<");
            rows.back().fields.push_back(written(e.path));
        }
    }
}

// Plan A: HOME opened, a handle for every directory that holds directories,
// files and links through HOME's handle.
void plana()
{
    std::set<std::string> parents;  // below HOME, which has a handle of its own
    for (const entry &e : entries)
        if (e.type == 'd' && !parent(e.path).empty())
            parents.insert(parent(e.path));
    if (parents.size() + 1 > maxregistrations) {
        fault("", "plan A names at most " + std::to_string(maxregistrations) +
                      " directories, and this tree needs " + std::to_string(parents.size() + 1) +
                      ": HOME and each directory that holds directories");
        return;
    }
    add("#", {"# Plan A of a staged tree, made by planscan: start installer in the stage."});
    add("=", {"home", "=", "opendir", written(planahome)});
    std::map<std::string, std::string> handles = {{"", "home"}};
    for (const entry &e : entries) {
        if (e.type != 'd' || e.path.empty())
            continue;
        addowned("d", {"makedir", handles[parent(e.path)], written(base(e.path))}, e);
        if (parents.contains(e.path)) {
            const std::string h = "d" + std::to_string(handles.size());
            handles[e.path] = h;
            add("=", {h, "=", "opensubdir", "home", written(e.path)});
        }
    }
    for (const entry &e : entries) {
        if (e.type == 'd')
            continue;
        const std::string subdir = parent(e.path).empty() ? "-" : written(parent(e.path));
        const std::string name = written(base(e.path));
        hardlinknote(e);
        if (e.type == 'l') {
            add("-", {"makelink", "home", subdir, name, written(e.target)});
        } else {
            addowned("-", {"copyfile", "home", subdir, name}, e);
            if (e.path != base(e.path)) {
                rows.back().fields.push_back("<");
                rows.back().fields.push_back(written(e.path));
            }
        }
    }
}

bool usage()
{
    std::fputs("usage: planscan [--plan-a HOME] [--owners] STAGE\n", stderr);
    return false;
}

bool options(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--owners") == 0) {
            owners = true;
        } else if (std::strcmp(argv[i], "--plan-a") == 0 && i + 1 < argc) {
            planahome = argv[++i];
        } else if (argv[i][0] == '-' || stage != nullptr) {
            return usage();
        } else {
            stage = argv[i];
        }
    }
    if (stage == nullptr)
        return usage();
    if (planahome != nullptr && planahome[0] != '/') {
        std::fprintf(stderr, "planscan: HOME must be an absolute path: %s\n", planahome);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (!options(argc, argv))
        return 2;
    scanstage();
    if (faults == 0) {
        if (planahome != nullptr)
            plana();
        else
            planb();
    }
    if (faults != 0)
        return 1;
    const std::string plan = rendered();
    if (std::fwrite(plan.data(), 1, plan.size(), stdout) != plan.size() ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "planscan: cannot write the plan: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
