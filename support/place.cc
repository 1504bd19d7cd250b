#include "support/place.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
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

std::int32_t openwalk(std::int32_t dirfd, const char *path, std::size_t len, int links);

// Closes fd without disturbing the errno of the failure being returned.
std::int32_t failclosing(std::int32_t fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// name in dirfd is not a directory. A link there is followed only when root
// or the running user owns it, the rule of the kernel's protected_symlinks;
// its contents are read through a descriptor of that very link, so a link
// swapped in after the check is never read. The length of its contents in
// target, or -1.
ssize_t readownlink(std::int32_t dirfd, const char *name, int links, char (&target)[PATH_MAX])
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
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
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

std::int32_t followlink(std::int32_t dirfd, const char *name, int links)
{
    char target[PATH_MAX];
    const ssize_t n = readownlink(dirfd, name, links, target);
    if (n == -1)
        return -1;
    return openwalk(dirfd, target, static_cast<std::size_t>(n), links + 1);
}

std::int32_t openname(std::int32_t dirfd, const char *name, int links)
{
    const std::int32_t fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd != -1 || (errno != ENOTDIR && errno != ELOOP))
        return fd;
    return followlink(dirfd, name, links);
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
std::int32_t openwalk(std::int32_t dirfd, const char *path, std::size_t len, int links)
{
    std::int32_t at = dirfd;
    bool own = false;  // whether at was opened here
    if (len > 0 && path[0] == '/') {
        at = open("/", O_RDONLY | O_DIRECTORY);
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
        const std::int32_t next = openname(at, name, links);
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
    return own ? at : openat(dirfd, ".", O_RDONLY | O_DIRECTORY);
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
    const ssize_t n = readownlink(b->at, name, links, target);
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

}  // namespace

std::int32_t place_opendir(std::int32_t dirfd, const char *name)
{
    return openname(dirfd, name, 0);
}

std::int32_t place_openpath(std::int32_t dirfd, const char *path)
{
    return openwalk(dirfd, path, std::strlen(path), 0);
}

std::int32_t place_openparent(std::int32_t dirfd, const char *path, const char **last)
{
    const char *slash = std::strrchr(path, '/');
    *last = slash == nullptr ? path : slash + 1;
    if (slash == nullptr)
        return openat(dirfd, ".", O_RDONLY | O_DIRECTORY);
    // "/x": the parent is the root itself
    return openwalk(dirfd, path, slash == path ? 1 : static_cast<std::size_t>(slash - path), 0);
}

// One call when no link is on the way; a link sends the path through the walk
// that checks its owner.
std::int32_t place_openbeneath(std::int32_t dirfd, const char *path)
{
    const std::int32_t fd = openbeneath2(dirfd, path, RESOLVE_NO_SYMLINKS);
    if (fd != -1 || errno != ELOOP)
        return fd;
    beneath b {dirfd, dirfd, "", 0};
    if (beneathwalk(&b, path, std::strlen(path), 0) == -1) {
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

namespace {

// A few places are enough for a plan that fills one directory after another;
// the one used longest ago makes room for a new one.
constexpr int nplaces = 8;

struct place {
    std::int32_t base;
    char path[PATH_MAX];
    std::int32_t dir;  // -1: free
    bool owned;
    bool changed;
    std::uint64_t used;  // when it was last asked for
    place_words words;
};

place places[nplaces] = {
    {0, "", -1, false, false, 0, {}}, {0, "", -1, false, false, 0, {}},
    {0, "", -1, false, false, 0, {}}, {0, "", -1, false, false, 0, {}},
    {0, "", -1, false, false, 0, {}}, {0, "", -1, false, false, 0, {}},
    {0, "", -1, false, false, 0, {}}, {0, "", -1, false, false, 0, {}},
};
std::uint64_t uses = 0;

// Forces p to disk if changed and frees it; -1 when the fsync fails.
std::int32_t letgo(place *p, place_words *failed)
{
    if (p->changed && fsync(p->dir) == -1) {
        *failed = p->words;
        return -1;
    }
    if (p->owned)
        close(p->dir);
    p->dir = -1;
    p->changed = false;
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

std::int32_t place_keep(std::int32_t base, const char *path, std::int32_t dir, bool owned,
                        place_words *failed)
{
    place *free = &places[0];
    for (place &p : places) {
        if (p.dir == -1) {
            free = &p;
            break;
        }
        if (p.used < free->used)
            free = &p;
    }
    if (free->dir != -1 && letgo(free, failed) == -1) {
        if (owned)
            failclosing(dir);
        return -1;
    }
    // shorter than PATH_MAX, as every path is that a walk has opened
    std::strncpy(free->path, path, sizeof free->path - 1);
    free->base = base;
    free->dir = dir;
    free->owned = owned;
    free->changed = false;
    free->used = ++uses;
    return 0;
}

namespace {

// The kept place of descriptor dir, or null.
place *placeof(std::int32_t dir)
{
    place *const p = std::find_if(std::begin(places), std::end(places),
                                  [dir](const place &k) { return k.dir == dir; });
    return p == std::end(places) ? nullptr : p;
}

}  // namespace

void place_handle(std::int32_t dir)
{
    place *const p = placeof(dir);
    if (p == nullptr)
        return;
    p->base = dir;
    p->path[0] = '\0';
    p->owned = false;
}

void place_changed(std::int32_t dir, const place_words &words)
{
    place *const p = placeof(dir);
    if (p == nullptr)
        return;
    p->changed = true;
    p->words = words;
}

// The directories stay open: the tool ends next.
std::int32_t place_syncall(place_words *failed)
{
    for (place &p : places) {
        if (p.dir != -1 && p.changed && fsync(p.dir) == -1) {
            *failed = p.words;
            return -1;
        }
        p.changed = false;
    }
    return 0;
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
