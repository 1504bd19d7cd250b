// planscan: writes the plan of a staged tree, so that the tools built from it
// put in place what the tree holds.
// Usage: planscan [--plan-a HOME] [--owners] [--home-mode MODE] [--allow-control-bytes]
//                 [--home HOME] [--own DIR]... [--config PATH]... [--no-config]
//                 [--no-digests] STAGE
//        planscan --help
//
// The plan goes to standard output: plan B, or with --plan-a a plan A whose
// directories are opened below HOME. Its sources are paths relative to STAGE,
// so the tools are started in STAGE. Owners and groups are -1, or with --owners
// those of the stage. The home is declared the plan's own unless it is one that
// other packages share, and so is each --own DIR; each file below etc/ and each
// --config PATH is marked configuration; each copy carries its size and SHA-256.
// Whatever no plan can make is reported as "PATH: what is wrong"; nothing is
// written to standard output then, and the status is 1.
// Every name is opened from its parent's descriptor and never followed, so
// that a stage another user changes while it is scanned cannot lead the scan
// out of it; such a stage draws a warning.
#include <dirent.h>
#include <fcntl.h>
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

#include <openssl/evp.h>

#include "plangen/planformat.h"
#include "planview/showbytes.h"

namespace {

using planformat::written;

constexpr int nofollow = O_NOFOLLOW;  // a name of the stage is never followed

struct entry {
    std::string path;       // below the stage, names joined by "/"; empty for the stage itself
    char type = '-';        // 'd', '-' or 'l'
    std::int64_t uid = -1;  // -1: left as it is
    std::int64_t gid = -1;
    std::uint32_t mode = 0;
    std::string target;            // a link's contents
    std::pair<dev_t, ino_t> file;  // a file of more than one name; else zeros
    std::string sameas;            // a hard link: the path of the same file that comes first
    planformat::digest sum {};     // a file's size and SHA-256, unless --no-digests
};

const char *stage;
const char *planahome;  // null: plan B
bool owners;
bool controlbytes;                   // names with control characters or not UTF-8 are written
std::int32_t homemode = -1;          // -1: 0755
const char *planbhome;               // the home that plan B is built with; null: /usr/local
bool noconfig;                       // no file is configuration for being below etc/
bool nodigests;                      // no copy is written with its size and SHA-256
std::vector<const char *> owngiven;  // --own as given: relative to the home or absolute below it
std::set<std::string> owndirs;       // --own, below the stage ("": the home itself)
std::set<std::string> configfiles;   // --config, below the stage
int faults;
std::vector<entry> entries;
// A file of more than one name: whether its digest was read, and the digest.
std::map<std::pair<dev_t, ino_t>, std::pair<bool, planformat::digest>> summedfiles;

// The home the plan is built with: --plan-a's, --home's, or /usr/local.
std::string home()
{
    return planahome != nullptr ? planahome : planbhome != nullptr ? planbhome : "/usr/local";
}

std::string onstage(const std::string &path)
{
    return path.empty() ? stage : std::string(stage) + "/" + path;
}

// A line of standard error on a path, as the stage was named, shown as the
// listings show it: a control byte of a name cannot steer the terminal.
void report(const std::string &path, const char *kind, const std::string &what)
{
    planview::showbytes(stderr, onstage(path).c_str());
    std::fprintf(stderr, ": %s%s\n", kind, what.c_str());
}

void fault(const std::string &path, const std::string &what)
{
    report(path, "", what);
    ++faults;
}

void warning(const std::string &path, const std::string &what) { report(path, "warning: ", what); }

std::string failed(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// What a name or a link's target holds that the listings show escaped, and what
// --allow-control-bytes lets through: "" for nothing, else the words of its fault.
std::string unshown(const std::string &s)
{
    bool other = false;  // a C1 control or a byte that is not UTF-8
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t point = 0;
        const std::size_t n = planview::utf8sequence(s.data() + i, s.size() - i, point);
        if (n == 1 && planview::controlpoint(point))
            return "a control character; --allow-control-bytes writes it quoted";
        other = other || n == 0 || planview::controlpoint(point);
        i += n == 0 ? 1 : n;
    }
    return other ? "a C1 control or a byte that is not UTF-8; --allow-control-bytes writes it "
                   "as it is"
                 : "";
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

// What another user can change between the scan and the install.
void othersmaywrite(const std::string &path, const struct stat &st)
{
    if ((st.st_mode & 022) == 0 && (st.st_uid == geteuid() || st.st_uid == 0))
        return;
    warning(path, "another user can write it (owner " + std::to_string(st.st_uid) + ", mode " +
                      planformat::writtenmode(st.st_mode & 07777) +
                      "): it may change between the scan and the install");
}

// The entry of one thing of the stage, from the status of its descriptor.
entry described(const std::string &path, const struct stat &st)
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
    return e;
}

// The names of an open directory, in byte order; false after its fault.
bool readnames(int fd, const std::string &path, std::vector<std::string> &names)
{
    const int copy = dup(fd);
    DIR *dir = copy == -1 ? nullptr : fdopendir(copy);
    if (dir == nullptr) {
        fault(path, failed("cannot read the directory"));
        if (copy != -1)
            close(copy);
        return false;
    }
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
        errno = error;
        fault(path, failed("cannot read the directory"));
        return false;
    }
    std::sort(names.begin(), names.end());
    return true;
}

// The directory name in the directory of dirfd, opened for its names: the one
// whose status was taken, not a link put in its place since; -1 after its fault.
int opendirectory(int dirfd, const std::string &name, const std::string &path,
                  const struct stat &st)
{
    const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC);
    if (fd == -1 && errno != ENOTDIR && errno != ELOOP) {
        fault(path, failed("cannot read the directory"));
        return -1;
    }
    struct stat now {};
    if (fd == -1 || fstat(fd, &now) == -1 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        fault(path, "was replaced while it was scanned");
        if (fd != -1)
            close(fd);
        return -1;
    }
    return fd;
}

// A link's contents, read from its own descriptor; false after its fault.
bool readtarget(int fd, const std::string &path, std::string &target)
{
    char text[PATH_MAX + 1];
    const ssize_t n = readlinkat(fd, "", text, sizeof text);
    if (n < 0 || n == sizeof text) {
        if (n >= 0)
            errno = ENAMETOOLONG;
        fault(path, failed("cannot read the link"));
        return false;
    }
    target.assign(text, static_cast<std::size_t>(n));
    if (!planformat::writable(target)) {
        fault(path, "a link to a name with a newline cannot be written in a plan");
        return false;
    }
    const std::string unshowable = controlbytes ? "" : unshown(target);
    if (!unshowable.empty()) {
        fault(path, "a link to a name with " + unshowable);
        return false;
    }
    return true;
}

// The name that a plan can write, or its fault.
bool plannable(const std::string &name, const std::string &path)
{
    if (!planformat::writable(name)) {
        fault(path, "a name with a newline cannot be written in a plan");
        return false;
    }
    const std::string unshowable = controlbytes ? "" : unshown(name);
    if (!unshowable.empty()) {
        fault(path, "a name with " + unshowable);
        return false;
    }
    if (path.size() > planformat::maxpath) {
        fault(path, "is longer than " + std::to_string(planformat::maxpath) +
                        " bytes, the longest path a plan holds");
        return false;
    }
    return true;
}

// The size and SHA-256 of the file name in the directory of dirfd, the one
// whose status was taken; false after its fault.
bool summed(int dirfd, const std::string &name, const std::string &path, const struct stat &st,
            planformat::digest &sum)
{
    const int fd =
        openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat now {};
    if (fd == -1 || fstat(fd, &now) == -1) {
        fault(path, failed("cannot read the file for its digest (--no-digests leaves it out)"));
        if (fd != -1)
            close(fd);
        return false;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = now.st_dev == st.st_dev && now.st_ino == st.st_ino && ctx != nullptr &&
              EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    if (!ok)
        fault(path, ctx == nullptr ? "no SHA-256 from the crypto library"
                                   : "was replaced while it was scanned");
    sum.size = 0;
    char chunk[65536];
    for (ssize_t n = 0; ok && (n = read(fd, chunk, sizeof chunk)) != 0;) {
        if (n > 0) {
            EVP_DigestUpdate(ctx, chunk, static_cast<std::size_t>(n));
            sum.size += static_cast<std::uint64_t>(n);
        } else if (errno != EINTR) {
            fault(path, failed("cannot read the file for its digest"));
            ok = false;
        }
    }
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, sum.sha256, &len) == 1;
    EVP_MD_CTX_free(ctx);
    close(fd);
    return ok;
}

// The size and SHA-256 of a file of entry e, read once for all its names:
// false after its fault, which is reported at the first name read.
bool digestonce(int dirfd, const std::string &name, const std::string &path, const struct stat &st,
                entry &e)
{
    if (e.file == std::pair<dev_t, ino_t> {})
        return summed(dirfd, name, path, st, e.sum);
    const auto found = summedfiles.find(e.file);
    if (found == summedfiles.end()) {
        const bool ok = summed(dirfd, name, path, st, e.sum);
        summedfiles[e.file] = {ok, e.sum};
        return ok;
    }
    e.sum = found->second.second;
    return found->second.first;
}

// One thing of the stage, name in the directory of dirfd, opened without
// following it and known by its descriptor's status. Returns the descriptor of
// a directory to scan next, or -1.
int visit(int dirfd, const std::string &name, const std::string &path)
{
    if (!plannable(name, path))
        return -1;
    const int fd = openat(dirfd, name.c_str(), O_PATH | nofollow | O_CLOEXEC);
    struct stat st {};
    if (fd == -1 || fstat(fd, &st) == -1) {
        fault(path, failed("cannot read"));
        if (fd != -1)
            close(fd);
        return -1;
    }
    entry e = described(path, st);
    int next = -1;
    const refusal *r = std::find_if(std::begin(refused), std::end(refused), [&](const refusal &k) {
        return (st.st_mode & S_IFMT) == k.type;
    });
    if (S_ISDIR(st.st_mode)) {
        next = opendirectory(dirfd, name, path, st);
        e.type = 'd';
        if (next != -1) {
            othersmaywrite(path, st);
            entries.push_back(e);
        }
    } else if (S_ISLNK(st.st_mode)) {
        e.type = 'l';
        if (readtarget(fd, path, e.target))
            entries.push_back(e);
    } else if (r != std::end(refused)) {
        fault(path,
              std::string("is ") + r->what + ": a plan makes directories, files and links only");
    } else if (nodigests || digestonce(dirfd, name, path, st, e)) {
        entries.push_back(e);
    }
    close(fd);
    return next;
}

// A directory being scanned: its names, the next one to visit, where its own
// path ends in the path of the walk, and what it is.
struct level {
    std::vector<std::string> names;
    std::size_t next;
    std::size_t pathsize;
    std::pair<dev_t, ino_t> id;
};

// Back from a scanned directory to its parent by "..": the parent must still be
// the directory that was scanned, or the walk cannot go on. -1 after its fault.
int up(int fd, const std::string &path, const level &parent)
{
    const int back = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    struct stat st {};
    if (back == -1 || fstat(back, &st) == -1 || std::pair {st.st_dev, st.st_ino} != parent.id) {
        fault(path, "was moved while it was scanned");
        if (back != -1)
            close(back);
        return -1;
    }
    return back;
}

// The walk below the open stage, parents before what they hold. It keeps its
// own stack and one directory open, so that a tree of any depth is scanned.
void walk(int fd, const struct stat &st)
{
    std::vector<level> stack;
    std::string path;
    std::vector<std::string> names;
    if (!readnames(fd, path, names)) {
        close(fd);
        return;
    }
    stack.push_back({std::move(names), 0, 0, {st.st_dev, st.st_ino}});
    while (fd != -1) {
        level &top = stack.back();
        if (top.next == top.names.size()) {
            const std::string done = path.substr(0, top.pathsize);
            stack.pop_back();
            if (stack.empty()) {
                close(fd);
                return;
            }
            fd = up(fd, done, stack.back());
            continue;
        }
        const std::string name = top.names[top.next++];
        path.resize(top.pathsize);
        path += path.empty() ? name : "/" + name;
        const int sub = visit(fd, name, path);
        if (sub == -1)
            continue;
        struct stat subst {};
        names.clear();
        if (fstat(sub, &subst) == -1 || !readnames(sub, path, names)) {
            close(sub);
            continue;
        }
        close(fd);
        fd = sub;
        stack.push_back({std::move(names), 0, path.size(), {subst.st_dev, subst.st_ino}});
    }
}

// The whole stage, in the byte order of the paths; each hard link after the
// first of its file is marked.
void scanstage()
{
    // the stage as it was named: a link to it is its user's own choice
    const int fd = open(stage, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd == -1 || fstat(fd, &st) == -1) {
        fault("", errno == ENOTDIR ? "is not a directory" : failed("cannot read"));
        if (fd != -1)
            close(fd);
        return;
    }
    entry root = described("", st);
    root.type = 'd';
    entries.push_back(root);
    othersmaywrite("", st);
    walk(fd, st);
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

// The paths that --own and --config name must be a directory and a file of the stage.
void named(const std::set<std::string> &paths, char type)
{
    for (const std::string &path : paths) {
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const entry &e) { return e.path == path; });
        if ((found == entries.end() || found->type != type) && type == 'd')
            fault(path, "is no directory of the stage, which --own names");
        else if (found == entries.end() || found->type != type)
            fault(path, "is no file of the stage, which --config names");
    }
}

// The copies that are configuration: a file below etc/ or named by --config,
// by any of its names.
std::set<std::string> configcopies()
{
    std::set<std::string> copies;
    for (const entry &e : entries)
        if (e.type == '-' &&
            (configfiles.contains(e.path) || (!noconfig && e.path.starts_with("etc/"))))
            copies.insert(e.sameas.empty() ? e.path : e.sameas);
    return copies;
}

// The lines of the plan, as the format writes them.
std::vector<planformat::row> rows;

void add(const std::string &kind, std::vector<std::string> fields)
{
    rows.push_back({kind, std::move(fields), SIZE_MAX});
}

void addowned(const std::string &kind, std::vector<std::string> fields, const entry &e)
{
    fields.push_back(std::to_string(e.uid));
    fields.push_back(std::to_string(e.gid));
    fields.push_back(planformat::writtenmode(e.mode));
    add(kind, std::move(fields));
}

// The declaration of a directory of the plan's own, when it is one.
void addown(bool own, std::vector<std::string> fields)
{
    if (own)
        add("d", std::move(fields));
}

// The mark of a configuration file at the end of the row of its copy e, then
// its size and SHA-256, which widen no column.
void markconfig(const std::set<std::string> &config, const entry &e)
{
    if (config.contains(e.path))
        rows.back().fields.emplace_back("config");
    if (nodigests)
        return;
    rows.back().aligned = rows.back().fields.size() - 1;
    rows.back().fields.push_back(planformat::digestfields(e.sum));
}

// The home of plan B: 0755 unless told otherwise, since the stage's root is
// often a private directory (mktemp -d) while the home is often /usr/local or /.
void makehome(entry home)
{
    if (homemode == -1 && home.mode != 0755)
        report("", "",
               "the home is written 0755, the stage's root is " +
                   planformat::writtenmode(home.mode) + "; --home-mode MODE to keep another");
    home.mode = homemode == -1 ? 0755 : static_cast<std::uint32_t>(homemode);
    addowned("d", {"makehome", ""}, home);
}

// Plan B: the home, the directories parents first, then files and links; a
// further name of a file is a hard link to its first.
void planb()
{
    add("#", {"# Plan B of a staged tree, made by planscan: start install in the stage."});
    for (const entry &e : entries) {
        if (e.type != 'd')
            continue;
        if (e.path.empty())
            makehome(e);
        else
            addowned("d", {"makesubdir", written(e.path)}, e);
        if (e.path.empty())
            addown(!planformat::sharedhome(home()) || owndirs.contains(""), {"ownhome"});
        else
            addown(owndirs.contains(e.path), {"ownsubdir", written(e.path)});
    }
    const std::set<std::string> config = configcopies();
    for (const entry &e : entries) {
        if (e.type == 'd')
            continue;
        if (parent(e.path).empty()) {
            fault(e.path, "plan B puts files and links in subdirectories of its home only");
            continue;
        }
        const std::string subdir = written(parent(e.path));
        const std::string name = written(base(e.path));
        if (e.type == 'l') {
            add("-", {"linkinto", subdir, name, written(e.target)});
        } else if (!e.sameas.empty()) {
            // the first name as one last field, which widens no column of the copies
            add("-", {"hardlinkinto", subdir, name,
                      written(parent(e.sameas)) + " " + written(base(e.sameas))});
        } else {
            addowned("-", {"copyinto", subdir, name}, e);
            rows.back().fields.push_back("<");
            rows.back().fields.push_back(written(e.path));
            markconfig(config, e);
        }
    }
}

// Plan A's subdirectory of HOME that holds a path, or "-" for none.
std::string subdirof(const std::string &path)
{
    return parent(path).empty() ? "-" : written(parent(path));
}

// Plan A: HOME opened, a handle for every directory that holds directories,
// files and links through HOME's handle.
void plana()
{
    std::set<std::string> parents;  // below HOME, which has a handle of its own
    for (const entry &e : entries)
        if (e.type == 'd' && !parent(e.path).empty())
            parents.insert(parent(e.path));
    if (parents.size() + 1 > static_cast<std::size_t>(planformat::maxdirs)) {
        fault("", "plan A names at most " + std::to_string(planformat::maxdirs) +
                      " directories, and this tree needs " + std::to_string(parents.size() + 1) +
                      ": HOME and each directory that holds directories");
        return;
    }
    add("#", {"# Plan A of a staged tree, made by planscan: start installer in the stage."});
    add("=", {"home", "=", "opendir", written(planahome)});
    addown(!planformat::sharedhome(planahome) || owndirs.contains(""), {"owndir", "home", "-"});
    std::map<std::string, std::string> handles = {{"", "home"}};
    for (const entry &e : entries) {
        if (e.type != 'd' || e.path.empty())
            continue;
        addowned("d", {"makedir", handles[parent(e.path)], written(base(e.path))}, e);
        addown(owndirs.contains(e.path), {"owndir", "home", written(e.path)});
        if (parents.contains(e.path)) {
            const std::string h = "d" + std::to_string(handles.size());
            handles[e.path] = h;
            add("=", {h, "=", "opensubdir", "home", written(e.path)});
        }
    }
    const std::set<std::string> config = configcopies();
    for (const entry &e : entries) {
        if (e.type == 'd')
            continue;
        const std::string subdir = subdirof(e.path);
        const std::string name = written(base(e.path));
        if (e.type == 'l') {
            add("-", {"makelink", "home", subdir, name, written(e.target)});
        } else if (!e.sameas.empty()) {
            add("-", {"linkfile", "home", subdir, name,
                      "home " + subdirof(e.sameas) + " " + written(base(e.sameas))});
        } else {
            addowned("-", {"copyfile", "home", subdir, name}, e);
            if (e.path != base(e.path)) {
                rows.back().fields.push_back("<");
                rows.back().fields.push_back(written(e.path));
            }
            markconfig(config, e);
        }
    }
}

constexpr const char *help =
    "Usage: planscan [OPTION]... STAGE\n"
    "Writes the plan of the staged tree STAGE to standard output: plan B, or plan A\n"
    "with --plan-a. Its sources are paths relative to STAGE.\n"
    "\n"
    "  --plan-a HOME          plan A, its directories made below the absolute path HOME\n"
    "  --owners               the owners and groups of the stage, not -1\n"
    "  --home-mode MODE       plan B's home of mode MODE (0 and octal digits), not 0755\n"
    "  --allow-control-bytes  names with control characters, C1 controls or bytes that\n"
    "                         are not UTF-8, refused without it\n"
    "  --home HOME            plan B's home as it is built (HOMEDIR), by default\n"
    "                         /usr/local; the plan's own unless /, /usr or /usr/local\n"
    "  --own DIR              the directory DIR the plan's own: relative to the home\n"
    "                         (a directory of the stage), or absolute below it\n"
    "  --config PATH          the file PATH of the stage configuration\n"
    "  --no-config            files below etc/ not configuration for that alone\n"
    "  --no-digests           copies without their size=N sha256=HEX\n"
    "  --help                 this text\n"
    "\n"
    "Whatever no plan can make is reported on standard error, and nothing is written\n"
    "(status 1). See planscan(1).\n";

constexpr int scan = -1;  // the options' result when the stage is to be scanned

// An argument error: its line, and where the usage is; the status to end with.
int wrongarguments(const std::string &what)
{
    std::fprintf(stderr, "planscan: %s\nTry 'planscan --help'.\n", what.c_str());
    return 2;
}

// scan, or the status after the mode's fault.
int readhomemode(const char *text)
{
    const std::string wrong = planformat::readmode(text, homemode);
    return wrong.empty() ? scan
                         : wrongarguments("--home-mode " + planformat::shown(text) + " " + wrong);
}

// The value of the option at argv[i], which takes one; null after its fault.
const char *value(int argc, char **argv, int &i)
{
    if (i + 1 < argc)
        return argv[++i];
    wrongarguments(std::string("option '") + argv[i] + "' requires an argument");
    return nullptr;
}

// A path below the stage, as the plan names it (plain names joined by "/"),
// kept in into: scan, or the status after its fault.
int belowstage(const std::string &option, const char *path, std::set<std::string> &into)
{
    const std::string wrong = planformat::relativepath({path, true});
    into.insert(path);
    return wrong.empty() ? scan
                         : wrongarguments(option + " " + planformat::shown(path) + " " + wrong);
}

// The options that take a value, and --no-config: whether argv[i] is one, its
// value taken; status is then scan, or the status after its fault.
bool valueoption(int argc, char **argv, int &i, int &status)
{
    const std::string arg = argv[i];
    status = scan;
    noconfig = noconfig || arg == "--no-config";
    nodigests = nodigests || arg == "--no-digests";
    if (arg != "--plan-a" && arg != "--home-mode" && arg != "--home" && arg != "--own" &&
        arg != "--config")
        return arg == "--no-config" || arg == "--no-digests";
    const char *given = value(argc, argv, i);
    if (given == nullptr)
        status = 2;
    else if (arg == "--plan-a")
        planahome = given;
    else if (arg == "--home-mode")
        status = readhomemode(given);
    else if (arg == "--home")
        planbhome = given;
    else if (arg == "--own")
        owngiven.push_back(given);
    else
        status = belowstage(arg, given, configfiles);
    return true;
}

// --own DIR, relative to the home or absolute below it (the home itself
// included), kept as the path below the stage: scan, or the status after its fault.
int ownoption(const std::string &dir)
{
    const std::string at = home() == "/" ? "/" : home() + "/";
    if (dir.empty() || dir[0] != '/')
        return belowstage("--own", dir.c_str(), owndirs);
    if (dir != home() && !dir.starts_with(at))
        return wrongarguments("--own " + planformat::shown(dir) + " is not below the home " +
                              planformat::shown(home()) +
                              ": name a directory below it, absolute or relative to it");
    const std::string wrong = dir == "/" ? "" : planformat::absolutepath({dir, true});
    if (!wrong.empty())
        return wrongarguments("--own " + planformat::shown(dir) + " " + wrong);
    owndirs.insert(dir == home() ? "" : dir.substr(at.size()));
    return scan;
}

// --home names plan B's home, as the home rule has it, and --own a directory
// below it: scan, or the status after their fault.
int homeoption()
{
    if (planbhome != nullptr && planahome != nullptr)
        return wrongarguments("--home is for plan B: plan A's home is the one of --plan-a");
    const std::string wrong = planformat::homepath(home());
    if (!wrong.empty())
        return wrongarguments("home " + planformat::shown(home()) + " " + wrong);
    for (const char *dir : owngiven) {
        const int status = ownoption(dir);
        if (status != scan)
            return status;
    }
    return scan;
}

// The help on standard output: the status to end with.
int showhelp()
{
    if (std::fputs(help, stdout) >= 0 && std::fflush(stdout) == 0)
        return 0;
    std::fprintf(stderr, "planscan: cannot write the help: %s\n", std::strerror(errno));
    return 1;
}

// The options and STAGE: scan, or the status to end with once the help is
// written or an argument error reported.
int options(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help")
            return showhelp();
        int status = scan;
        if (arg == "--owners") {
            owners = true;
        } else if (arg == "--allow-control-bytes") {
            controlbytes = true;
        } else if (valueoption(argc, argv, i, status)) {
            if (status != scan)
                return status;
        } else if (arg[0] == '-') {
            return wrongarguments("unrecognized option " + planformat::shown(arg));
        } else if (stage != nullptr) {
            return wrongarguments("extra operand " + planformat::shown(arg));
        } else {
            stage = argv[i];
        }
    }
    if (stage == nullptr)
        return wrongarguments("missing STAGE");
    if (planahome != nullptr && homemode != -1)
        return wrongarguments("--home-mode is for plan B: plan A opens its home as it is");
    return homeoption();
}

}  // namespace

int main(int argc, char **argv)
{
    const int status = options(argc, argv);
    if (status != scan)
        return status;
    scanstage();
    named(owndirs, 'd');
    named(configfiles, '-');
    if (faults == 0) {
        if (planahome != nullptr)
            plana();
        else
            planb();
    }
    if (faults != 0)
        return 1;
    const std::string plan = planformat::rendered(rows);
    if (std::fwrite(plan.data(), 1, plan.size(), stdout) != plan.size() ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "planscan: cannot write the plan: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
