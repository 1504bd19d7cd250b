#include "support/place.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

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
// swapped in after the check is never read.
std::int32_t followlink(std::int32_t dirfd, const char *name, int links)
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
    char target[PATH_MAX];
    const ssize_t n = readlinkat(link, "", target, sizeof target);
    if (n == -1)
        return failclosing(link);
    close(link);
    if (n == static_cast<ssize_t>(sizeof target)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return openwalk(dirfd, target, static_cast<std::size_t>(n), links + 1);
}

std::int32_t openname(std::int32_t dirfd, const char *name, int links)
{
    const std::int32_t fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd != -1 || (errno != ENOTDIR && errno != ELOOP))
        return fd;
    return followlink(dirfd, name, links);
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
    for (std::size_t i = 0; i < len;) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < len && path[end] != '/')
            ++end;
        char name[NAME_MAX + 1];
        if (end - i > NAME_MAX) {
            errno = ENAMETOOLONG;
            return own ? failclosing(at) : -1;
        }
        std::memcpy(name, path + i, end - i);
        name[end - i] = '\0';
        i = end;
        if (std::strcmp(name, ".") == 0)
            continue;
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
