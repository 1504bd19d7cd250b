// Preloaded into a tool by a test, to put another user's move between two of
// its steps without a race: HOLDAT="KIND N COMMAND" makes the N-th call of KIND
// (chown: fchown, chown, lchown, fchownat; fsync; rename: rename, renameat,
// renameat2; link: link, linkat; openat: openat, openat64) wait until the shell
// has run COMMAND to its end, and then go on.
// The command gets none of the tool's descriptors but 0 to 2; one that fails
// says so on the tool's stderr. Without HOLDAT every call goes to the system
// unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char kind[16];
int at = 0;    // N; 0: hold at no call
int seen = 0;  // calls of kind so far
char command[4096];

// Read before the tool's main; the command and whatever it runs see neither
// the request nor this library.
__attribute__((constructor)) void readrequest()
{
    const char *request = std::getenv("HOLDAT");
    int used = 0;
    if (request == nullptr || std::sscanf(request, "%15s %d %n", kind, &at, &used) != 2 ||
        std::strlen(request + used) >= sizeof command)
        at = 0;
    else
        std::strcpy(command, request + used);
    unsetenv("HOLDAT");
    unsetenv("LD_PRELOAD");
}

void hold(const char *call)
{
    if (at == 0 || std::strcmp(call, kind) != 0 || ++seen != at)
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        close_range(3, ~0U, 0);
        execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    if (pid == -1 || waitpid(pid, &status, 0) != pid || status != 0)
        std::fprintf(stderr, "holdat: '%s' ended with wait status %d\n", command, status);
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
    return next<int(int, uid_t, gid_t)>("fchown")(fd, uid, gid);
}

int chown(const char *path, uid_t uid, gid_t gid) noexcept
{
    hold("chown");
    return next<int(const char *, uid_t, gid_t)>("chown")(path, uid, gid);
}

int lchown(const char *path, uid_t uid, gid_t gid) noexcept
{
    hold("chown");
    return next<int(const char *, uid_t, gid_t)>("lchown")(path, uid, gid);
}

int fchownat(int dirfd, const char *path, uid_t uid, gid_t gid, int flags) noexcept
{
    hold("chown");
    return next<int(int, const char *, uid_t, gid_t, int)>("fchownat")(dirfd, path, uid, gid,
                                                                       flags);
}

int fsync(int fd)
{
    hold("fsync");
    return next<int(int)>("fsync")(fd);
}

int rename(const char *from, const char *to) noexcept
{
    hold("rename");
    return next<int(const char *, const char *)>("rename")(from, to);
}

int renameat(int fromdir, const char *from, int todir, const char *to) noexcept
{
    hold("rename");
    return next<int(int, const char *, int, const char *)>("renameat")(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags) noexcept
{
    hold("rename");
    return next<int(int, const char *, int, const char *, unsigned)>("renameat2")(fromdir, from,
                                                                                  todir, to, flags);
}

// The mode is there only when the flags create a file.
int openat(int dirfd, const char *path, int flags, ...)
{
    hold("openat");
    va_list args;
    va_start(args, flags);
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = creates ? va_arg(args, mode_t) : 0;
    va_end(args);
    return next<int(int, const char *, int, ...)>("openat")(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    hold("openat");
    va_list args;
    va_start(args, flags);
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = creates ? va_arg(args, mode_t) : 0;
    va_end(args);
    return next<int(int, const char *, int, ...)>("openat64")(dirfd, path, flags, mode);
}

int link(const char *from, const char *to) noexcept
{
    hold("link");
    return next<int(const char *, const char *)>("link")(from, to);
}

int linkat(int fromdir, const char *from, int todir, const char *to, int flags) noexcept
{
    hold("link");
    return next<int(int, const char *, int, const char *, int)>("linkat")(fromdir, from, todir, to,
                                                                          flags);
}

}  // extern "C"
