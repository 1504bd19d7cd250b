// Reading as the user who decides the way: who that is, and the child that reads with that user's
// rights alone.
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "placeat/placeat.h"
#include "support/errtext.h"
#include "support/fatal.h"
#include "support/iobuf.h"

namespace {

char copybuf[1 << 16];

}  // namespace

namespace {

uid_t self = static_cast<uid_t>(-1);  // the running user, as it was before any reader

}  // namespace

std::int32_t placeat_openjudged(const char *path, bool directory, place_decider *decider)
{
    if (self == static_cast<uid_t>(-1))
        self = geteuid();
    char refused[PATH_MAX];
    const std::int32_t fd = place_openjudged(path, directory, self, decider, refused);
    if (fd != -1)
        return fd;
    if (errno == EACCES && refused[0] != '\0')
        placeat_say("placeat: ", path, ": another user could move or replace ", refused, nullptr,
                    nullptr, nullptr);
    else if (errno == EXDEV)
        placeat_say("placeat: ", path, ": refused: ", refused, " is on the proc file system",
                    nullptr, nullptr);
    else if (errno == EINVAL)
        placeat_say("placeat: ", path, directory ? ": not a directory" : ": not a regular file",
                    nullptr, nullptr, nullptr, nullptr);
    else if (errno == EAGAIN)
        placeat_say("placeat: ", path, ": changed while it was read", nullptr, nullptr, nullptr,
                    nullptr);
    else
        placeat_say("placeat: ", path, ": ", errtext(errno), nullptr, nullptr, nullptr);
    return -1;
}

bool placeat_readerof(const place_decider &d, reader *r)
{
    r->decided = d.decided;
    r->uid = d.uid;
    r->gid = d.gid;
    r->ngroups = 0;
    if (!d.decided)
        return true;
    if (geteuid() != 0) {
        errno = EPERM;
        return false;
    }
    // the account's own group and its supplementary groups; a user with no account has the
    // group of what that user decided, and no others
    // cppcheck-suppress getpwuidCalled ; one thread
    const passwd *pw = getpwuid(d.uid);
    if (pw == nullptr) {
        r->groups[r->ngroups++] = d.gid;
        return true;
    }
    r->gid = pw->pw_gid;
    int n = maxgroups;
    if (getgrouplist(pw->pw_name, pw->pw_gid, r->groups, &n) == -1) {
        errno = E2BIG;
        return false;
    }
    r->ngroups = n;
    return true;
}

bool placeat_ingroup(const reader &r, gid_t gid)
{
    return gid == r.gid || std::find(r.groups, r.groups + r.ngroups, gid) != r.groups + r.ngroups;
}

// In the child: the reader's ids, groups first while the right to set them is held; no way back.
bool placeat_becomereader(const reader &r)
{
    if (!r.decided)
        return true;
    return setgroups(static_cast<std::size_t>(r.ngroups), r.groups) == 0 &&
           setresgid(r.gid, r.gid, r.gid) == 0 && setresuid(r.uid, r.uid, r.uid) == 0 &&
           prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// The reader's walk must meet the decider that root's walk met: else the way was changed
// between them, and what the child reached is not what was judged.
std::int32_t placeat_openasreader(const char *path, bool directory, const place_decider &d)
{
    place_decider again {};
    const std::int32_t fd = placeat_openjudged(path, directory, &again);
    if (fd == -1)
        return -1;
    if (again.decided != d.decided || again.uid != d.uid) {
        close(fd);
        placeat_say("placeat: ", path, ": changed while it was read", nullptr, nullptr, nullptr,
                    nullptr);
        return -1;
    }
    return fd;
}

std::int32_t placeat_waitreader(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) == -1) {
        if (errno != EINTR)
            return placeat_fail("waitpid");
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? 0 : 1;
    placeat_say("placeat: the reader ended by signal ", strsignal(WTERMSIG(status)), nullptr,
                nullptr, nullptr, nullptr, nullptr);
    return 1;
}

namespace {

std::int32_t copyout(std::int32_t fd, const char *path)
{
    for (;;) {
        const std::int32_t n = retryop(sysread, fd, copybuf, sizeof copybuf);
        if (n == 0)
            return 0;
        if (n == -1)
            return placeat_fail(path);
        if (writeall(syswrite, 1, copybuf, static_cast<std::uint32_t>(n)) == -1)
            return placeat_fail("standard output");
    }
}

}  // namespace

std::int32_t placeat_read(const char *path)
{
    place_decider d {};
    const std::int32_t fd = placeat_openjudged(path, false, &d);
    if (fd == -1)
        return 1;
    if (!d.decided) {
        const std::int32_t status = copyout(fd, path);
        close(fd);
        return status;
    }
    close(fd);
    reader r {};
    if (!placeat_readerof(d, &r))
        return placeat_fail(path);
    const pid_t child = fork();
    if (child == -1)
        return placeat_fail("fork");
    if (child == 0) {
        if (!placeat_becomereader(r))
            _exit(placeat_fail(path));
        const std::int32_t again = placeat_openasreader(path, false, d);
        _exit(again == -1 ? 1 : copyout(again, path));
    }
    return placeat_waitreader(child);
}
