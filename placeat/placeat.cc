// placeat: the file work of the scripts that run as root, by descriptor, under
// the rules of installer and install. Usage: placeat OPERATION ARGS (placeat --help).
#include "placeat/placeat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "support/errtext.h"
#include "support/fatal.h"
#include "support/iobuf.h"
#include "support/place.h"

namespace {

constexpr char prefix[] = ".placeat-";
static_assert(sizeof prefix - 1 + 12 < place_namesize, "a temporary name fits");

char stdinbuf[1 << 16];

std::int32_t fail(const char *what) { return placeat_fail(what); }

// The same for the name at dir (shown as dir's path and name).
std::int32_t failat(const reached &at, const char *name)
{
    const int saved = errno;
    char shown[2 * PATH_MAX];
    placeat_join(shown, at.shown, name);
    errno = saved;
    return fail(shown);
}

// Forces a directory that was changed to disk.
std::int32_t syncdir(const reached &at) { return fsync(at.fd) == -1 ? fail(at.shown) : 0; }

// Standard input into the new file fd.
bool copystdin(std::int32_t fd)
{
    for (;;) {
        const std::int32_t n = retryop(sysread, 0, stdinbuf, sizeof stdinbuf);
        if (n <= 0)
            return n == 0;
        if (writeall(syswrite, fd, stdinbuf, static_cast<std::uint32_t>(n)) == -1)
            return false;
    }
}

// Owner first: changing the owner clears set-id bits, which the mode then gives.
bool ownandmode(std::int32_t fd, const options &o)
{
    return fchown(fd, o.uid, o.gid) == 0 && fchmod(fd, o.mode) == 0;
}

// The temporary name goes, whatever failed: never a name that is not this run's.
// The line names the entry being made, last.
std::int32_t failremoving(const reached &at, const char *tempname, std::int32_t flags,
                          const char *last)
{
    const int saved = errno;
    if (tempname[0] != '\0')
        unlinkat(at.fd, tempname, flags);
    errno = saved;
    return failat(at, last);
}

}  // namespace

std::int32_t placeat_write(const options &o, const char *dir, const char *name)
{
    reached top {};
    reached at {};
    const char *last = nullptr;
    if (placeat_reachdir(dir, &top) != 0 || placeat_below(top, name, &at, &last, false) != 0)
        return 1;
    char tempname[place_namesize];
    const std::int32_t fd = place_tempfile(at.fd, prefix, tempname);
    if (fd == -1)
        return failat(at, last);
    if (!copystdin(fd) || !ownandmode(fd, o) || fsync(fd) == -1) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return failremoving(at, tempname, 0, last);
    }
    if (close(fd) == -1 || renameat(at.fd, tempname, at.fd, last) == -1)
        return failremoving(at, tempname, 0, last);
    return syncdir(at);
}

std::int32_t placeat_link(const char *dir, const char *name, const char *target)
{
    reached top {};
    reached at {};
    const char *last = nullptr;
    if (placeat_reachdir(dir, &top) != 0 || placeat_below(top, name, &at, &last, false) != 0)
        return 1;
    char tempname[place_namesize];
    if (place_templink(at.fd, target, prefix, tempname) == -1)
        return failat(at, last);
    if (renameat(at.fd, tempname, at.fd, last) == -1)
        return failremoving(at, tempname, 0, last);
    return syncdir(at);
}

namespace {

// Whether name in at is a directory, not a link to one.
bool isdir(const reached &at, const char *name)
{
    struct stat st {};
    return fstatat(at.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The new directory tempname becomes last: a directory already there is kept,
// a file or link there is replaced by an exchange and removed.
std::int32_t putdir(const reached &at, const char *tempname, const char *last)
{
    if (renameat2(at.fd, tempname, at.fd, last, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EEXIST)
        return failremoving(at, tempname, AT_REMOVEDIR, last);
    if (isdir(at, last)) {
        unlinkat(at.fd, tempname, AT_REMOVEDIR);
        return 0;
    }
    if (renameat2(at.fd, tempname, at.fd, last, RENAME_EXCHANGE) == -1)
        return failremoving(at, tempname, AT_REMOVEDIR, last);
    // what stood at last now has the temporary name
    if (unlinkat(at.fd, tempname, 0) == -1)
        return failat(at, tempname);
    return 0;
}

}  // namespace

std::int32_t placeat_mkdir(const options &o, const char *dir, const char *name)
{
    reached top {};
    reached at {};
    const char *last = nullptr;
    if (placeat_reachdir(dir, &top) != 0 || placeat_below(top, name, &at, &last, false) != 0)
        return 1;
    if (isdir(at, last))
        return 0;
    char tempname[place_namesize];
    const std::int32_t fd = place_tempdir(at.fd, prefix, tempname);
    if (fd == -1)
        return failat(at, last);
    if (!ownandmode(fd, o) || fsync(fd) == -1) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return failremoving(at, tempname, AT_REMOVEDIR, last);
    }
    close(fd);
    if (putdir(at, tempname, last) != 0)
        return 1;
    return syncdir(at);
}

std::int32_t placeat_remove(const char *dir, const char *name, bool directory)
{
    reached top {};
    reached at {};
    const char *last = nullptr;
    if (placeat_reachdir(dir, &top) != 0)
        return 1;
    const std::int32_t got = placeat_below(top, name, &at, &last, true);
    if (got != 0)
        return got == -1 ? 0 : 1;
    if (unlinkat(at.fd, last, directory ? AT_REMOVEDIR : 0) == -1)
        return errno == ENOENT ? 0 : failat(at, last);
    return syncdir(at);
}

std::int32_t placeat_rename(const char *dir, const char *from, const char *to)
{
    reached top {};
    reached fromat {};
    reached toat {};
    const char *fromlast = nullptr;
    const char *tolast = nullptr;
    if (placeat_reachdir(dir, &top) != 0 ||
        placeat_below(top, from, &fromat, &fromlast, false) != 0 ||
        placeat_below(top, to, &toat, &tolast, false) != 0)
        return 1;
    if (renameat(fromat.fd, fromlast, toat.fd, tolast) == -1)
        return failat(fromat, fromlast);
    if (syncdir(toat) != 0)
        return 1;
    struct stat a {};
    struct stat b {};
    const bool samedir = fstat(fromat.fd, &a) == 0 && fstat(toat.fd, &b) == 0 &&
                         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return samedir ? 0 : syncdir(fromat);
}
