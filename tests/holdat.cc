// Preloaded into a tool by a test, to put another user's move between two of
// its steps without a race: HOLDAT="KIND N COMMAND" makes the N-th call of KIND
// (chown: fchown, chown, lchown, fchownat; fsync: fsync, fdatasync; rename:
// rename, renameat, renameat2; link: link, linkat; openat: openat, openat64; stat: fstatat,
// fstatat64; readlink: readlinkat; unlink: unlink, unlinkat)
// wait until the shell has run COMMAND to its end, and then go on. KIND may name several kinds
// joined by commas, whose calls are counted together. N "after" runs COMMAND after every such call
// has returned, with the call's number and kind as $1 and $2: a power-cut test copies the disk
// there. The command gets none of the tool's descriptors but 0 to 2; one that fails says so on the
// tool's stderr. Without HOLDAT every call goes to the system unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char kinds[64];
int at = 0;         // N; 0: hold at no call
bool each = false;  // N "after": run the command after every call of the kinds
int seen = 0;       // calls of the kinds so far
char command[4096];

// Read before the tool's main; the command and whatever it runs see neither
// the request nor this library.
__attribute__((constructor)) void readrequest()
{
    const char *request = std::getenv("HOLDAT");
    char n[16];
    int used = 0;
    if (request != nullptr && std::sscanf(request, "%63s %15s %n", kinds, n, &used) == 2 &&
        std::strlen(request + used) < sizeof command) {
        each = std::strcmp(n, "after") == 0;
        at = each ? 0 : std::atoi(n);
        std::strcpy(command, request + used);
    }
    unsetenv("HOLDAT");
    unsetenv("LD_PRELOAD");
}

// Whether call is one of the comma-separated kinds.
bool iskind(const char *call)
{
    const std::size_t length = std::strlen(call);
    for (const char *k = kinds; *k != '\0';) {
        const std::size_t n = std::strcspn(k, ",");
        if (n == length && std::strncmp(k, call, n) == 0)
            return true;
        k += k[n] == ',' ? n + 1 : n;
    }
    return false;
}

void runcommand(const char *call)
{
    char number[16];
    std::snprintf(number, sizeof number, "%d", seen);
    const pid_t pid = fork();
    if (pid == 0) {
        close_range(3, ~0U, 0);
        execl("/bin/sh", "sh", "-c", command, "sh", number, call, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    if (pid == -1 || waitpid(pid, &status, 0) != pid || status != 0)
        std::fprintf(stderr, "holdat: '%s' ended with wait status %d\n", command, status);
}

void hold(const char *call)
{
    if (at == 0 || !iskind(call) || ++seen != at)
        return;
    runcommand(call);
}

// After a call has returned: its result and errno stay the tool's.
int done(const char *call, int result)
{
    if (!each || !iskind(call))
        return result;
    const int error = errno;
    ++seen;
    runcommand(call);
    errno = error;
    return result;
}

template <typename F> F *next(const char *name)
{
    return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fchown(int fd, uid_t uid, gid_t gid) noexcept
{
    hold("chown");
    return done("chown", next<int(int, uid_t, gid_t)>("fchown")(fd, uid, gid));
}

int chown(const char *path, uid_t uid, gid_t gid) noexcept
{
    hold("chown");
    return done("chown", next<int(const char *, uid_t, gid_t)>("chown")(path, uid, gid));
}

int lchown(const char *path, uid_t uid, gid_t gid) noexcept
{
    hold("chown");
    return done("chown", next<int(const char *, uid_t, gid_t)>("lchown")(path, uid, gid));
}

int fchownat(int dirfd, const char *path, uid_t uid, gid_t gid, int flags) noexcept
{
    hold("chown");
    return done("chown", next<int(int, const char *, uid_t, gid_t, int)>("fchownat")(
                             dirfd, path, uid, gid, flags));
}

int fsync(int fd)
{
    hold("fsync");
    return done("fsync", next<int(int)>("fsync")(fd));
}

int fdatasync(int fd)
{
    hold("fsync");
    return done("fsync", next<int(int)>("fdatasync")(fd));
}

int rename(const char *from, const char *to) noexcept
{
    hold("rename");
    return done("rename", next<int(const char *, const char *)>("rename")(from, to));
}

int renameat(int fromdir, const char *from, int todir, const char *to) noexcept
{
    hold("rename");
    return done("rename", next<int(int, const char *, int, const char *)>("renameat")(fromdir, from,
                                                                                      todir, to));
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags) noexcept
{
    hold("rename");
    return done("rename", next<int(int, const char *, int, const char *, unsigned)>("renameat2")(
                              fromdir, from, todir, to, flags));
}

// The mode is there only when the flags create a file.
static bool createsfile(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

static int heldopen(const char *symbol, int dirfd, const char *path, int flags, mode_t mode)
{
    hold("openat");
    return done("openat", next<int(int, const char *, int, ...)>(symbol)(dirfd, path, flags, mode));
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = createsfile(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return heldopen("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = createsfile(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return heldopen("openat64", dirfd, path, flags, mode);
}

int unlink(const char *path) noexcept
{
    hold("unlink");
    return done("unlink", next<int(const char *)>("unlink")(path));
}

int unlinkat(int dirfd, const char *path, int flags) noexcept
{
    hold("unlink");
    return done("unlink", next<int(int, const char *, int)>("unlinkat")(dirfd, path, flags));
}

int link(const char *from, const char *to) noexcept
{
    hold("link");
    return done("link", next<int(const char *, const char *)>("link")(from, to));
}

int linkat(int fromdir, const char *from, int todir, const char *to, int flags) noexcept
{
    hold("link");
    return done("link", next<int(int, const char *, int, const char *, int)>("linkat")(
                            fromdir, from, todir, to, flags));
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags) noexcept
{
    hold("stat");
    return done("stat", next<int(int, const char *, struct stat *, int)>("fstatat")(dirfd, path, st,
                                                                                    flags));
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) noexcept
{
    hold("stat");
    return done("stat", next<int(int, const char *, struct stat64 *, int)>("fstatat64")(dirfd, path,
                                                                                        st, flags));
}

ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size) noexcept
{
    hold("readlink");
    const ssize_t n =
        next<ssize_t(int, const char *, char *, size_t)>("readlinkat")(dirfd, path, buf, size);
    done("readlink", 0);  // its errno stays the call's
    return n;
}

}  // extern "C"
