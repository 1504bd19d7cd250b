#include "support/place.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

namespace {

constexpr int maxlinks = 40;  // the kernel's own limit of links in one lookup
constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t randomchars = 12;
constexpr std::size_t maxprefix = place_namesize - randomchars - 1;
constexpr int tries = 100;
static_assert(sizeof alphabet - 1 == 32, "five random bits a character");
static_assert(5 * randomchars <= 64, "one 64-bit draw a name");

// How a walk opens each name and which links it follows: flags of every open
// (O_RDONLY, or O_PATH for a directory that need not be readable), and
// whether a link is also judged by the directory that holds it.
struct rule {
    int flags;
    bool standing;
};

std::int32_t openwalk(std::int32_t dirfd, const char *path, std::size_t len, int links, rule r);

// Closes fd without disturbing the errno of the failure being returned.
std::int32_t failclosing(std::int32_t fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// Whether no one but root and the running user can put a link in dir or move
// one there (a rename needs no ownership of the link, only the right to write
// its directory): they own dir and no one else may write it, or it is sticky
// and the link is root's, which only they may then move.
bool standsfirm(std::int32_t dirfd, uid_t linkowner)
{
    struct stat st {};
    if (fstatat(dirfd, "", &st, AT_EMPTY_PATH) == -1)
        return false;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return (st.st_mode & S_ISVTX) != 0 && linkowner == 0;
}

// name in dirfd is not a directory. A link there is followed only when root
// or the running user owns it, the rule of the kernel's protected_symlinks,
// and, by the standing rule, only when it stands in a directory that no one
// else can put it in; its contents are read through a descriptor of that very
// link, so a link swapped in after the check is never read. The length of its
// contents in target, or -1.
ssize_t readownlink(std::int32_t dirfd, const char *name, int links, bool standing,
                    char (&target)[PATH_MAX])
{
    const int notdir = errno;
    const std::int32_t link = openat(dirfd, name, O_PATH | O_NOFOLLOW);
    if (link == -1)
        return -1;
    struct stat st {};
    if (fstat(link, &st) == -1)
        return failclosing(link);
    if (!S_ISLNK(st.st_mode)) {
        errno = notdir;
        return failclosing(link);
    }
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (standing && !standsfirm(dirfd, st.st_uid))) {
        errno = EACCES;
        return failclosing(link);
    }
    if (links >= maxlinks) {
        errno = ELOOP;
        return failclosing(link);
    }
    const ssize_t n = readlinkat(link, "", target, sizeof target);
    if (n == -1)
        return failclosing(link);
    close(link);
    if (n == static_cast<ssize_t>(sizeof target)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return n;
}

std::int32_t followlink(std::int32_t dirfd, const char *name, int links, rule r)
{
    char target[PATH_MAX];
    const ssize_t n = readownlink(dirfd, name, links, r.standing, target);
    if (n == -1)
        return -1;
    return openwalk(dirfd, target, static_cast<std::size_t>(n), links + 1, r);
}

std::int32_t openname(std::int32_t dirfd, const char *name, int links, rule r)
{
    const std::int32_t fd = openat(dirfd, name, r.flags | O_DIRECTORY | O_NOFOLLOW);
    if (fd != -1 || (errno != ENOTDIR && errno != ELOOP))
        return fd;
    return followlink(dirfd, name, links, r);
}

// The next name of path (len bytes, not NUL-terminated) from *i on, into name:
// 1, or 0 when no name is left; "." and empty names are passed over. -1 with
// ENAMETOOLONG for a name longer than NAME_MAX.
int nextname(const char *path, std::size_t len, std::size_t *i, char (&name)[NAME_MAX + 1])
{
    for (;;) {
        while (*i < len && path[*i] == '/')
            ++*i;
        if (*i == len)
            return 0;
        std::size_t end = *i;
        while (end < len && path[end] != '/')
            ++end;
        if (end - *i > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(name, path + *i, end - *i);
        name[end - *i] = '\0';
        *i = end;
        if (std::strcmp(name, ".") != 0)
            return 1;
    }
}

// The names of path (len bytes, not NUL-terminated) one at a time from dirfd,
// or from "/" when it is absolute; every descriptor on the way is closed.
std::int32_t openwalk(std::int32_t dirfd, const char *path, std::size_t len, int links, rule r)
{
    std::int32_t at = dirfd;
    bool own = false;  // whether at was opened here
    if (len > 0 && path[0] == '/') {
        at = open("/", r.flags | O_DIRECTORY);
        if (at == -1)
            return -1;
        own = true;
    }
    char name[NAME_MAX + 1];
    for (std::size_t i = 0;;) {
        const int got = nextname(path, len, &i, name);
        if (got == 0)
            break;
        if (got == -1)
            return own ? failclosing(at) : -1;
        const std::int32_t next = openname(at, name, links, r);
        if (own && next == -1)
            return failclosing(at);
        if (own)
            close(at);
        if (next == -1)
            return -1;
        at = next;
        own = true;
    }
    // no name but ".": the directory itself, on a descriptor of its own
    return own ? at : openat(dirfd, ".", r.flags | O_DIRECTORY);
}

// openat2 beneath dirfd, with no magic links; EXDEV, the kernel's word for a
// climb out, becomes the refusal of a link, and EAGAIN (a rename raced the
// lookup) is tried again.
std::int32_t openbeneath2(std::int32_t dirfd, const char *path, std::uint64_t resolve)
{
    open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
    for (int i = 0; i < tries; ++i) {
        const auto fd =
            static_cast<std::int32_t>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
        if (fd != -1 || errno != EAGAIN) {
            if (fd == -1 && errno == EXDEV)
                errno = EACCES;
            return fd;
        }
    }
    return -1;
}

// A walk beneath base: at is the directory reached, and below holds the names
// from base to it with every link resolved, so that ".." is taken by name from
// base again and can never climb out.
struct beneath {
    std::int32_t base;
    std::int32_t at;
    char below[PATH_MAX];
    std::size_t len;
};

void moveto(beneath *b, std::int32_t fd)
{
    if (b->at != b->base)
        close(b->at);
    b->at = fd;
}

std::int32_t beneathwalk(beneath *b, const char *path, std::size_t len, int links);

std::int32_t climb(beneath *b)
{
    if (b->len == 0) {
        errno = EACCES;
        return -1;
    }
    while (b->len > 0 && b->below[b->len - 1] != '/')
        --b->len;
    if (b->len > 0)
        --b->len;
    b->below[b->len] = '\0';
    const std::int32_t fd =
        openbeneath2(b->base, b->len == 0 ? "." : b->below, RESOLVE_NO_SYMLINKS);
    if (fd == -1)
        return -1;
    moveto(b, fd);
    return 0;
}

// A link at name in b->at, where a directory is expected: followed as
// followlink follows one, and only beneath base.
std::int32_t beneathlink(beneath *b, const char *name, int links)
{
    char target[PATH_MAX];
    const ssize_t n = readownlink(b->at, name, links, false, target);
    if (n == -1)
        return -1;
    if (n > 0 && target[0] == '/') {
        errno = EACCES;
        return -1;
    }
    return beneathwalk(b, target, static_cast<std::size_t>(n), links + 1);
}

std::int32_t beneathname(beneath *b, const char *name, int links)
{
    if (std::strcmp(name, "..") == 0)
        return climb(b);
    const std::int32_t fd = openat(b->at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd == -1)
        return errno == ENOTDIR || errno == ELOOP ? beneathlink(b, name, links) : -1;
    const std::size_t n = std::strlen(name);
    if (b->len + 1 + n >= sizeof b->below) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    if (b->len > 0)
        b->below[b->len++] = '/';
    std::memcpy(b->below + b->len, name, n + 1);
    b->len += n;
    moveto(b, fd);
    return 0;
}

// The names of path (len bytes, not NUL-terminated) one at a time from b->at.
std::int32_t beneathwalk(beneath *b, const char *path, std::size_t len, int links)
{
    char name[NAME_MAX + 1];
    for (std::size_t i = 0;;) {
        const int got = nextname(path, len, &i, name);
        if (got != 1)
            return got;
        if (beneathname(b, name, links) == -1)
            return -1;
    }
}

// A walk from "/" that holds still: at is the directory reached and way the
// names from "/" to it, links resolved, for the line that names a refusal.
struct fixed {
    std::int32_t at;
    char way[PATH_MAX];
    std::size_t len;
    char *refused;
};

void fixedmove(fixed *w, std::int32_t fd)
{
    close(w->at);
    w->at = fd;
}

// name appended to the way; false, with ENAMETOOLONG, when it does not fit.
bool fixedappend(fixed *w, const char *name)
{
    const std::size_t n = std::strlen(name);
    if (w->len + 1 + n >= sizeof w->way) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (w->len != 1)
        w->way[w->len++] = '/';
    std::memcpy(w->way + w->len, name, n + 1);
    w->len += n;
    return true;
}

// The refusal of name in the directory reached: EACCES, its way in refused.
std::int32_t fixedrefuse(const fixed *w, const char *name)
{
    std::memcpy(w->refused, w->way, w->len + 1);
    const std::size_t n = std::strlen(name);
    std::size_t at = w->len;
    if (at + 1 + n < sizeof w->way) {
        if (at != 1)
            w->refused[at++] = '/';
        std::memcpy(w->refused + at, name, n + 1);
    }
    errno = EACCES;
    return -1;
}

std::int32_t fixedwalk(fixed *w, const char *path, std::size_t len, int links);

// ".." is the parent that the directory was entered from, which it cannot
// have left: every directory on the way stands where no one else may move it.
std::int32_t fixedclimb(fixed *w)
{
    const std::int32_t fd = openat(w->at, "..", O_RDONLY | O_DIRECTORY);
    if (fd == -1)
        return -1;
    fixedmove(w, fd);
    while (w->len > 1 && w->way[w->len - 1] != '/')
        --w->len;
    if (w->len > 1)
        --w->len;
    w->way[w->len] = '\0';
    return 0;
}

std::int32_t fixedlink(fixed *w, const char *name, int links)
{
    char target[PATH_MAX];
    const ssize_t n = readownlink(w->at, name, links, true, target);
    if (n == -1)
        return errno == EACCES ? fixedrefuse(w, name) : -1;
    if (n > 0 && target[0] == '/') {
        const std::int32_t root = open("/", O_RDONLY | O_DIRECTORY);
        if (root == -1)
            return -1;
        fixedmove(w, root);
        std::memcpy(w->way, "/", 2);
        w->len = 1;
    }
    return fixedwalk(w, target, static_cast<std::size_t>(n), links + 1);
}

std::int32_t fixedname(fixed *w, const char *name, int links)
{
    if (std::strcmp(name, "..") == 0)
        return fixedclimb(w);
    const std::int32_t fd = openat(w->at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd == -1)
        return errno == ENOTDIR || errno == ELOOP ? fixedlink(w, name, links) : -1;
    struct stat st {};
    if (fstat(fd, &st) == -1)
        return failclosing(fd);
    // a rename needs the right to write the directory that holds it, not ownership
    if (!standsfirm(w->at, st.st_uid)) {
        close(fd);
        return fixedrefuse(w, name);
    }
    if (!fixedappend(w, name))
        return failclosing(fd);
    fixedmove(w, fd);
    return 0;
}

std::int32_t fixedwalk(fixed *w, const char *path, std::size_t len, int links)
{
    char name[NAME_MAX + 1];
    for (std::size_t i = 0;;) {
        const int got = nextname(path, len, &i, name);
        if (got != 1)
            return got;
        if (fixedname(w, name, links) == -1)
            return -1;
    }
}

// A judged walk from "/": the fixed walk's way, the directory's status, the
// directory that holds it and the name it has there, and who decides.
struct judged {
    fixed w;
    struct stat st;
    std::int32_t parent;  // -1: reached by ".."
    char last[NAME_MAX + 1];
    place_decider *decider;
    uid_t self;
};

// entry, in the directory of status dir: the first that another user could
// have changed decides; a root's entry where anyone may write is refused.
bool judge(judged *j, const struct stat &dir, const struct stat &entry)
{
    place_decider *const d = j->decider;
    if (d->decided)
        return true;
    const auto trusted = [j](uid_t uid) { return uid == 0 || uid == j->self; };
    if (!trusted(entry.st_uid) || !trusted(dir.st_uid)) {
        const struct stat &by = trusted(entry.st_uid) ? dir : entry;
        *d = {true, by.st_uid, by.st_gid};
        return true;
    }
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (dir.st_mode & S_ISVTX) != 0;
}

bool onproc(std::int32_t fd)
{
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

void judgedmove(judged *j, std::int32_t fd, const struct stat &st, const char *name)
{
    if (j->parent != -1)
        close(j->parent);
    j->parent = name != nullptr ? j->w.at : -1;
    if (name == nullptr)
        close(j->w.at);
    else
        std::memcpy(j->last, name, std::strlen(name) + 1);
    j->w.at = fd;
    j->st = st;
}

std::int32_t judgedwalk(judged *j, const char *path, std::size_t len, int links);

std::int32_t judgedclimb(judged *j)
{
    const std::int32_t fd = openat(j->w.at, "..", O_PATH | O_DIRECTORY);
    struct stat st {};
    if (fd == -1 || fstat(fd, &st) == -1)
        return fd == -1 ? -1 : failclosing(fd);
    judgedmove(j, fd, st, nullptr);
    fixed *const w = &j->w;
    while (w->len > 1 && w->way[w->len - 1] != '/')
        --w->len;
    if (w->len > 1)
        --w->len;
    w->way[w->len] = '\0';
    return 0;
}

// The link fd at name: its contents are walked from where it stands, or from
// "/" when absolute.
std::int32_t judgedlink(judged *j, std::int32_t fd, int links)
{
    char target[PATH_MAX];
    const ssize_t n = links >= maxlinks ? -1 : readlinkat(fd, "", target, sizeof target);
    if (links >= maxlinks)
        errno = ELOOP;
    if (n == static_cast<ssize_t>(sizeof target))
        errno = ENAMETOOLONG;
    close(fd);
    if (n == -1 || n == static_cast<ssize_t>(sizeof target))
        return -1;
    if (n > 0 && target[0] == '/') {
        const std::int32_t root = open("/", O_PATH | O_DIRECTORY);
        struct stat st {};
        if (root == -1 || fstat(root, &st) == -1)
            return root == -1 ? -1 : failclosing(root);
        judgedmove(j, root, st, nullptr);
        std::memcpy(j->w.way, "/", 2);
        j->w.len = 1;
    }
    return judgedwalk(j, target, static_cast<std::size_t>(n), links + 1);
}

std::int32_t judgedname(judged *j, const char *name, int links)
{
    if (std::strcmp(name, "..") == 0)
        return judgedclimb(j);
    const std::int32_t fd = openat(j->w.at, name, O_PATH | O_NOFOLLOW);
    struct stat st {};
    if (fd == -1 || fstat(fd, &st) == -1)
        return fd == -1 ? -1 : failclosing(fd);
    if (!judge(j, j->st, st) || onproc(fd)) {
        const int why = onproc(fd) ? EXDEV : EACCES;
        close(fd);
        fixedrefuse(&j->w, name);
        errno = why;
        return -1;
    }
    if (S_ISLNK(st.st_mode))
        return judgedlink(j, fd, links);
    if (!fixedappend(&j->w, name))
        return failclosing(fd);
    judgedmove(j, fd, st, name);
    return 0;
}

std::int32_t judgedwalk(judged *j, const char *path, std::size_t len, int links)
{
    char name[NAME_MAX + 1];
    for (std::size_t i = 0;;) {
        const int got = nextname(path, len, &i, name);
        if (got != 1)
            return got;
        if (S_ISDIR(j->st.st_mode) == 0) {
            errno = ENOTDIR;
            return -1;
        }
        if (judgedname(j, name, links) == -1)
            return -1;
    }
}

// The entry the walk reached, open read-only: the same inode, found again by
// its name (a directory through itself), since an O_PATH descriptor reads nothing.
std::int32_t judgedopen(const judged *j, bool directory)
{
    const bool isdir = S_ISDIR(j->st.st_mode);
    if (!isdir && !S_ISREG(j->st.st_mode))
        errno = EINVAL;
    else if (isdir != directory)
        errno = isdir ? EISDIR : ENOTDIR;
    else if (isdir)
        return openat(j->w.at, ".", O_RDONLY | O_DIRECTORY);
    else {
        const std::int32_t fd =
            openat(j->parent, j->last, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        struct stat st {};
        if (fd == -1 || fstat(fd, &st) == -1)
            return fd == -1 ? -1 : failclosing(fd);
        if (st.st_dev == j->st.st_dev && st.st_ino == j->st.st_ino)
            return fd;
        close(fd);
        errno = EAGAIN;  // swapped since it was judged
    }
    return -1;
}

// prefix and 12 random characters: 60 bits that no one can guess or take first.
bool freshname(const char *prefix, char *tempname)
{
    const std::size_t n = std::strlen(prefix);
    if (n > maxprefix) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::uint64_t bits = 0;
    const ssize_t got = getrandom(&bits, sizeof bits, 0);
    if (got != static_cast<ssize_t>(sizeof bits)) {
        if (got != -1)
            errno = EIO;
        return false;
    }
    std::memcpy(tempname, prefix, n);
    for (std::size_t i = 0; i < randomchars; ++i, bits >>= 5)
        tempname[n + i] = alphabet[bits & 31];
    tempname[n + randomchars] = '\0';
    return true;
}

// The directory that a walk beneath base reached must still be beneath it, as
// openat2 would see it: found again from base by the names walked, as the same
// device and inode. A directory moved out during the walk is refused.
bool stillbeneath(const beneath *b)
{
    struct stat reached {};
    if (fstat(b->at, &reached) == -1)
        return false;
    const std::int32_t again =
        openbeneath2(b->base, b->len == 0 ? "." : b->below, RESOLVE_NO_SYMLINKS);
    if (again == -1) {
        errno = EACCES;
        return false;
    }
    struct stat found {};
    const bool same = fstat(again, &found) == 0 && found.st_dev == reached.st_dev &&
                      found.st_ino == reached.st_ino;
    close(again);
    if (!same)
        errno = EACCES;
    return same;
}

constexpr rule ownlinks = {O_RDONLY, false};
constexpr rule firmlinks = {O_RDONLY, true};
constexpr rule firmpaths = {O_PATH, true};

}  // namespace

// cppcheck-suppress unusedFunction ; the checkers' walks, which the tools do not take
std::int32_t place_opendir(std::int32_t dirfd, const char *name)
{
    return openname(dirfd, name, 0, ownlinks);
}

// cppcheck-suppress unusedFunction ; the checkers' walks, which the tools do not take
std::int32_t place_openpath(std::int32_t dirfd, const char *path)
{
    return openwalk(dirfd, path, std::strlen(path), 0, ownlinks);
}

namespace {

std::int32_t openparent(std::int32_t dirfd, const char *path, const char **last, rule r)
{
    const char *slash = std::strrchr(path, '/');
    *last = slash == nullptr ? path : slash + 1;
    if (slash == nullptr)
        return openat(dirfd, ".", r.flags | O_DIRECTORY);
    // "/x": the parent is the root itself
    return openwalk(dirfd, path, slash == path ? 1 : static_cast<std::size_t>(slash - path), 0, r);
}

}  // namespace

// cppcheck-suppress unusedFunction ; the checkers' walks, which the tools do not take
std::int32_t place_openparent(std::int32_t dirfd, const char *path, const char **last)
{
    return openparent(dirfd, path, last, ownlinks);
}

std::int32_t place_openfirmdir(std::int32_t dirfd, const char *name)
{
    return openname(dirfd, name, 0, firmlinks);
}

std::int32_t place_openfirmpath(std::int32_t dirfd, const char *path, bool readable)
{
    return openwalk(dirfd, path, std::strlen(path), 0, readable ? firmlinks : firmpaths);
}

std::int32_t place_openfirmparent(std::int32_t dirfd, const char *path, const char **last)
{
    return openparent(dirfd, path, last, firmlinks);
}

std::int32_t place_openfixedpath(const char *path, char *refused)
{
    refused[0] = '\0';
    if (path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    fixed w {open("/", O_RDONLY | O_DIRECTORY), "/", 1, refused};
    if (w.at == -1)
        return -1;
    if (fixedwalk(&w, path, std::strlen(path), 0) == -1)
        return failclosing(w.at);
    return w.at;
}

std::int32_t place_openjudged(const char *path, bool directory, std::uint32_t self,
                              place_decider *decider, char *refused)
{
    refused[0] = '\0';
    *decider = {false, 0, 0};
    if (path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    judged j {{open("/", O_PATH | O_DIRECTORY), "/", 1, refused}, {}, -1, "", decider, self};
    if (j.w.at == -1)
        return -1;
    std::int32_t fd = -1;
    if (fstat(j.w.at, &j.st) == 0 && judge(&j, j.st, j.st) &&
        judgedwalk(&j, path, std::strlen(path), 0) == 0)
        fd = judgedopen(&j, directory);
    const int saved = errno;
    close(j.w.at);
    if (j.parent != -1)
        close(j.parent);
    errno = saved;
    return fd;
}

// One call when no link is on the way; a link sends the path through the walk
// that checks its owner.
std::int32_t place_openbeneath(std::int32_t dirfd, const char *path)
{
    const std::int32_t fd = openbeneath2(dirfd, path, RESOLVE_NO_SYMLINKS);
    if (fd != -1 || errno != ELOOP)
        return fd;
    beneath b {dirfd, dirfd, "", 0};
    if (beneathwalk(&b, path, std::strlen(path), 0) == -1 || !stillbeneath(&b)) {
        if (b.at != dirfd)
            failclosing(b.at);
        return -1;
    }
    return b.at != dirfd ? b.at : openat(dirfd, ".", O_RDONLY | O_DIRECTORY);
}

// On EEXIST another name is drawn; on any failure tempname is left empty, so
// that no caller removes a file that is not its own.
std::int32_t place_tempfile(std::int32_t dirfd, const char *prefix, char *tempname)
{
    for (int i = 0; i < tries; ++i) {
        if (!freshname(prefix, tempname))
            break;
        const std::int32_t fd =
            openat(dirfd, tempname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd != -1)
            return fd;
        if (errno != EEXIST)
            break;
    }
    tempname[0] = '\0';
    return -1;
}

std::int32_t place_templink(std::int32_t dirfd, const char *target, const char *prefix,
                            char *tempname)
{
    for (int i = 0; i < tries; ++i) {
        if (!freshname(prefix, tempname))
            break;
        if (symlinkat(target, dirfd, tempname) == 0)
            return 0;
        if (errno != EEXIST)
            break;
    }
    tempname[0] = '\0';
    return -1;
}

std::int32_t place_temphardlink(std::int32_t fromfd, const char *from, std::int32_t dirfd,
                                const char *prefix, char *tempname)
{
    for (int i = 0; i < tries; ++i) {
        if (!freshname(prefix, tempname))
            break;
        if (linkat(fromfd, from, dirfd, tempname, 0) == 0)
            return 0;
        if (errno != EEXIST)
            break;
    }
    tempname[0] = '\0';
    return -1;
}

// Opened without following a link, and checked to be the new one: the running
// user's, 0700 and empty, so that one swapped in by another user is refused.
std::int32_t place_tempdir(std::int32_t dirfd, const char *prefix, char *tempname)
{
    for (int i = 0; i < tries; ++i) {
        if (!freshname(prefix, tempname))
            break;
        if (mkdirat(dirfd, tempname, 0700) == -1) {
            if (errno == EEXIST)
                continue;
            break;
        }
        const std::int32_t fd = openat(dirfd, tempname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        struct stat st {};
        if (fd != -1 && fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
            (st.st_mode & 07777) == 0700 && st.st_nlink == 2)
            return fd;
        if (fd != -1)
            close(fd);
        errno = EACCES;
        break;
    }
    tempname[0] = '\0';
    return -1;
}

// rename does nothing when both names are one file: the temporary name would
// stay, so it is removed, once it is known to be that file.
std::int32_t place_renamelink(std::int32_t dirfd, const char *tempname, const char *name)
{
    if (renameat(dirfd, tempname, dirfd, name) == -1)
        return -1;
    struct stat temp {};
    if (fstatat(dirfd, tempname, &temp, AT_SYMLINK_NOFOLLOW) == -1)
        return errno == ENOENT ? 0 : -1;
    struct stat target {};
    if (fstatat(dirfd, name, &target, AT_SYMLINK_NOFOLLOW) == -1)
        return -1;
    if (temp.st_dev != target.st_dev || temp.st_ino != target.st_ino)
        return 0;  // not this run's: left alone
    return unlinkat(dirfd, tempname, 0);
}

namespace {

// A few open directories are enough for a plan that fills one directory after
// another; the one used longest ago makes room for a new one.
constexpr int nplaces = 8;

struct place {
    std::int32_t base;
    char path[PATH_MAX];
    std::int32_t dir;    // -1: free
    bool owned;          // closed here once let go; a changed directory's is the changes'
    std::uint64_t used;  // when it was last asked for
    dev_t dev;
    ino_t ino;
};

place places[nplaces] = {
    {0, "", -1, false, 0, 0, 0}, {0, "", -1, false, 0, 0, 0}, {0, "", -1, false, 0, 0, 0},
    {0, "", -1, false, 0, 0, 0}, {0, "", -1, false, 0, 0, 0}, {0, "", -1, false, 0, 0, 0},
    {0, "", -1, false, 0, 0, 0}, {0, "", -1, false, 0, 0, 0},
};
std::uint64_t uses = 0;

// Every directory changed, by device and inode however a plan reached it, held
// open until it is forced to disk once, after its last change. Only when more
// are changed than can be held is the one changed longest ago forced at once.
constexpr std::size_t maxchanges = 4096;
// descriptors left to the walks and copies when the changes hold the rest
constexpr rlim_t spare = 64;

struct change {
    dev_t dev;
    ino_t ino;
    std::int32_t dir;
    bool owned;
    bool pending;        // changed since it was last forced to disk
    std::uint64_t when;  // of its last change
    place_words words;
};

change changes[maxchanges];
std::size_t nchanges = 0;
std::size_t holdable = 0;  // 0: not yet asked of the limit of open files
std::uint64_t changecount = 0;

// The kept place of descriptor dir, or null.
place *placeof(std::int32_t dir)
{
    place *const p = std::find_if(std::begin(places), std::end(places),
                                  [dir](const place &k) { return k.dir == dir; });
    return p == std::end(places) ? nullptr : p;
}

change *changeof(dev_t dev, ino_t ino)
{
    change *const end = changes + nchanges;
    change *const c = std::find_if(
        changes, end, [dev, ino](const change &k) { return k.dev == dev && k.ino == ino; });
    return c == end ? nullptr : c;
}

// How many changed directories can be held open: all of the table when the
// limit of open files allows it, raised to its hard limit if need be.
std::size_t holdlimit()
{
    if (holdable != 0)
        return holdable;
    holdable = maxchanges;
    rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) == -1)
        return holdable;
    const rlim_t want = maxchanges + spare;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(lim.rlim_max, want);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            lim = raised;
    }
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want)
        holdable = lim.rlim_cur > 2 * spare ? static_cast<std::size_t>(lim.rlim_cur - spare) : 1;
    return holdable;
}

// Its descriptor goes back to the kept place of it, or is closed.
void release(change *c)
{
    if (c->owned) {
        place *const p = placeof(c->dir);
        if (p != nullptr)
            p->owned = true;
        else
            close(c->dir);
    }
    std::copy(c + 1, changes + nchanges, c);
    --nchanges;
}

// Room for one more: the directory changed longest ago is forced to disk now.
std::int32_t makeroom(place_words *failed)
{
    // the limit of open files is asked only when a plan changes many directories
    if (nchanges < spare || nchanges < holdlimit())
        return 0;
    change *const oldest =
        std::min_element(changes, changes + nchanges,
                         [](const change &a, const change &b) { return a.when < b.when; });
    if (oldest->pending && fsync(oldest->dir) == -1) {
        *failed = oldest->words;
        return -1;
    }
    release(oldest);
    return 0;
}

}  // namespace

std::int32_t place_kept(std::int32_t base, const char *path)
{
    for (place &p : places) {
        if (p.dir != -1 && p.base == base && std::strcmp(p.path, path) == 0) {
            p.used = ++uses;
            return p.dir;
        }
    }
    return -1;
}

std::int32_t place_keep(std::int32_t base, const char *path, std::int32_t dir, bool owned)
{
    struct stat st {};
    if (fstat(dir, &st) == -1)
        return owned ? failclosing(dir) : -1;
    place *free = &places[0];
    for (place &p : places) {
        if (p.dir == -1) {
            free = &p;
            break;
        }
        if (p.used < free->used)
            free = &p;
    }
    if (free->dir != -1 && free->owned)
        close(free->dir);
    // shorter than PATH_MAX, as every path is that a walk has opened
    std::strncpy(free->path, path, sizeof free->path - 1);
    free->base = base;
    free->dir = dir;
    free->owned = owned;
    free->used = ++uses;
    free->dev = st.st_dev;
    free->ino = st.st_ino;
    return 0;
}

void place_handle(std::int32_t dir)
{
    place *const p = placeof(dir);
    if (p == nullptr)
        return;
    p->base = dir;
    p->path[0] = '\0';
    p->owned = false;
    for (std::size_t i = 0; i < nchanges; ++i)
        if (changes[i].dir == dir)
            changes[i].owned = false;
}

std::int32_t place_changed(std::int32_t dir, const place_words &words, place_words *failed)
{
    place *const p = placeof(dir);
    struct stat st {};
    if (p != nullptr) {
        st.st_dev = p->dev;
        st.st_ino = p->ino;
    } else if (fstat(dir, &st) == -1) {
        *failed = words;
        return -1;
    }
    change *c = changeof(st.st_dev, st.st_ino);
    if (c == nullptr) {
        if (makeroom(failed) == -1)
            return -1;
        c = &changes[nchanges++];
        c->dev = st.st_dev;
        c->ino = st.st_ino;
        c->dir = dir;
        // the change holds the descriptor from now on, whatever the kept places let go
        c->owned = p != nullptr && p->owned;
        if (c->owned)
            p->owned = false;
    }
    c->pending = true;
    c->when = ++changecount;
    c->words = words;
    return 0;
}

// The directories stay open: the tool ends next.
std::int32_t place_syncall(place_words *failed)
{
    for (std::size_t i = 0; i < nchanges; ++i) {
        change &c = changes[i];
        if (c.pending && fsync(c.dir) == -1) {
            *failed = c.words;
            return -1;
        }
        c.pending = false;
    }
    return 0;
}
