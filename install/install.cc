#include "install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // rename alone: install writes through no stdio stream
#include <cstring>

#include "support/errtext.h"
#include "support/fatal.h"
#include "support/place.h"

char homedir[] = HOMEDIR;
static_assert(HOMEDIR[0] == '/', "HOMEDIR must be an absolute path");

std::int32_t sourcefd = -1;
iobuf instream;
iobuf outstream;

namespace {

constexpr std::uint32_t bufsize = 8192;
char inbuf[bufsize];
char outbuf[bufsize];

constexpr const char *fatal = "install: fatal: ";
// A new target is made under a name of this prefix and 12 random characters.
constexpr const char *tempprefix = ".install-";

// The temporary name of the target in the making, in the current directory;
// empty when there is none. A report removes it first.
char tempname[place_namesize];
// The slots of planb::installed in use.
std::size_t installedcount = 0;

[[noreturn]] void fail(const char *s2, const char *s3 = nullptr, const char *s4 = nullptr,
                       const char *s5 = nullptr, const char *s6 = nullptr)
{
    if (tempname[0] != '\0') {
        const int error = errno;
        unlink(tempname);
        errno = error;
    }
    errexit(111, fatal, s2, s3, s4, s5, s6, &syslink);
}

// A target is named below home as ".../SUBDIR/FILE".
[[noreturn]] void failtarget(const char *verb, const char *subdir, const char *file)
{
    fail(verb, subdir, "/", file, ": ");
}

// Makes home/subdir the current directory, each name opened on its own so
// that no link another user planted is followed.
void enter(const char *home, const char *subdir)
{
    const std::int32_t homefd = place_openpath(AT_FDCWD, home);
    if (homefd == -1)
        fail("unable to switch to ", home, ": ");
    const std::int32_t dirfd = place_openpath(homefd, subdir);
    if (dirfd == -1)
        fail("unable to switch to ", home, "/", subdir, ": ");
    close(homefd);
    if (fchdir(dirfd) == -1)
        fail("unable to switch to ", home, "/", subdir, ": ");
    close(dirfd);
}

// When the source directory is the target directory, the copy would replace
// its own input: refuse it instead.
void refusesamefile(std::int32_t input, const char *subdir, const char *file)
{
    struct stat in {};
    struct stat target {};
    if (fstat(input, &in) == -1 || stat(file, &target) == -1)
        return;
    if (in.st_dev == target.st_dev && in.st_ino == target.st_ino) {
        errno = EINVAL;
        failtarget("unable to write .../", subdir, file);
    }
}

bool samename(const char *a, const char *b) { return a == b || std::strcmp(a, b) == 0; }

// The device and inode of a file put in place, for the hard links to it; kept
// only for a plan with hard links, whose table has a slot for every file.
void keepinstalled(std::int32_t fd, const char *subdir, const char *file)
{
    if (installedcount == planb::installedslots)
        return;
    struct stat st {};
    if (fstat(fd, &st) == -1)
        failtarget("unable to write .../", subdir, file);
    planb::installed[installedcount++] = {subdir, file, st.st_dev, st.st_ino};
}

// What was put in place at subdir/file; null when nothing was.
const planb::installedfile *findinstalled(const char *subdir, const char *file)
{
    for (std::size_t i = installedcount; i-- > 0;) {
        const planb::installedfile &f = planb::installed[i];
        if (samename(f.subdir, subdir) && samename(f.file, file))
            return &f;
    }
    return nullptr;
}

// Flushed, forced to stable storage, given owner and then mode on its
// descriptor (changing the owner can clear set-id bits), closed, and only then
// renamed over the target: the target is the old whole file or the new one.
void finishtarget(std::int32_t output, const char *subdir, const char *file, std::int32_t uid,
                  std::int32_t gid, std::int32_t mode)
{
    if (iobuf_flush(&outstream) == -1)
        failtarget("unable to write .../", subdir, file);
    if (fsync(output) == -1)
        failtarget("unable to write .../", subdir, file);
    if (fchown(output, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == -1)
        failtarget("unable to chown .../", subdir, file);
    if (fchmod(output, static_cast<mode_t>(mode)) == -1)
        failtarget("unable to chmod .../", subdir, file);
    keepinstalled(output, subdir, file);
    if (close(output) == -1)
        failtarget("unable to write .../", subdir, file);
    if (std::rename(tempname, file) == -1)
        failtarget("unable to write .../", subdir, file);
    tempname[0] = '\0';
}

std::int32_t opentarget(const char *subdir, const char *file)
{
    const std::int32_t output = place_tempfile(AT_FDCWD, tempprefix, tempname);
    if (output == -1)
        failtarget("unable to write .../", subdir, file);
    return output;
}

// home, or home/subdir: given owner, then mode, on its descriptor.
void setdirperms(std::int32_t dirfd, const char *home, const char *subdir, std::int32_t uid,
                 std::int32_t gid, std::int32_t mode)
{
    if (fchown(dirfd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == -1) {
        if (subdir == nullptr)
            fail("unable to chown ", home, ": ");
        fail("unable to chown ", home, "/", subdir, ": ");
    }
    if (fchmod(dirfd, static_cast<mode_t>(mode)) == -1) {
        if (subdir == nullptr)
            fail("unable to chmod ", home, ": ");
        fail("unable to chmod ", home, "/", subdir, ": ");
    }
    close(dirfd);
}

}  // namespace

std::int32_t openread(const char *path) { return open(path, O_RDONLY | O_NONBLOCK); }

void makehome(const char *home, std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    if (mkdir(home, 0700) == -1 && errno != errconst.eexist)
        fail("unable to mkdir ", home, ": ");
    const std::int32_t dirfd = place_openpath(AT_FDCWD, home);
    if (dirfd == -1)
        fail("unable to switch to ", home, ": ");
    setdirperms(dirfd, home, nullptr, uid, gid, mode);
}

// The parent of subdir is opened first, so that the new directory is made in
// a checked directory and not through a link.
void makesubdir(const char *home, const char *subdir, std::int32_t uid, std::int32_t gid,
                std::int32_t mode)
{
    const std::int32_t homefd = place_openpath(AT_FDCWD, home);
    if (homefd == -1 || fchdir(homefd) == -1)
        fail("unable to switch to ", home, ": ");
    const char *name = nullptr;
    const std::int32_t parent = place_openparent(homefd, subdir, &name);
    if (parent == -1)
        fail("unable to mkdir ", home, "/", subdir, ": ");
    close(homefd);
    if (mkdirat(parent, name, 0700) == -1 && errno != errconst.eexist)
        fail("unable to mkdir ", home, "/", subdir, ": ");
    const std::int32_t dirfd = place_opendir(parent, name);
    if (dirfd == -1)
        fail("unable to switch to ", home, "/", subdir, ": ");
    close(parent);
    setdirperms(dirfd, home, subdir, uid, gid, mode);
}

void copyinto(const char *home, const char *subdir, const char *file, const char *source,
              std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    if (fchdir(sourcefd) == -1)
        fail("unable to switch back to source directory: ");
    const std::int32_t input = openread(source);
    if (input == -1)
        fail("unable to read ", source, ": ");
    iobuf_init(&instream, sysread, input, inbuf, bufsize);
    enter(home, subdir);
    refusesamefile(input, subdir, file);
    const std::int32_t output = opentarget(subdir, file);
    iobuf_init(&outstream, syswrite, output, outbuf, bufsize);
    switch (iobuf_copy(&outstream, &instream)) {
    case -3:
        failtarget("unable to write .../", subdir, file);
    case -2:
        fail("unable to read ", source, ": ");
    default:
        break;
    }
    close(input);  // read-only: nothing can be lost here
    finishtarget(output, subdir, file, uid, gid, mode);
}

void copyinto(const char *home, const char *subdir, const char *file, std::int32_t uid,
              std::int32_t gid, std::int32_t mode)
{
    copyinto(home, subdir, file, file, uid, gid, mode);
}

// cppcheck-suppress unusedFunction ; an operation of install that plan B does not call
void zerofill(const char *home, const char *subdir, const char *file, std::int32_t len,
              std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    enter(home, subdir);
    const std::int32_t output = opentarget(subdir, file);
    iobuf_init(&outstream, syswrite, output, outbuf, bufsize);
    const char zero = 0;
    for (std::int32_t i = 0; i < len; ++i) {
        if (iobuf_write(&outstream, &zero, 1) == -1)
            failtarget("unable to write .../", subdir, file);
    }
    finishtarget(output, subdir, file, uid, gid, mode);
}

// The link belongs to the user running install; rename replaces an old link
// or file at once and refuses a directory.
void linkinto(const char *home, const char *subdir, const char *name, const char *target)
{
    enter(home, subdir);
    if (place_templink(AT_FDCWD, target, tempprefix, tempname) == -1)
        failtarget("unable to link .../", subdir, name);
    if (std::rename(tempname, name) == -1)
        failtarget("unable to link .../", subdir, name);
    tempname[0] = '\0';
}

// The new name is linked from the first one, not following a link there, under a
// temporary name that is renamed over it. It must be the very file that this run
// put in place: one that another user put at the first name since is refused, as
// a file of another device would be.
// cppcheck-suppress unusedFunction ; called by plans with hard links, which plan B is not
void hardlinkinto(const char *home, const char *subdir, const char *name, const char *subdir2,
                  const char *name2, std::int32_t /*uid*/, std::int32_t /*gid*/,
                  std::int32_t /*mode*/)
{
    const planb::installedfile *first = findinstalled(subdir2, name2);
    const std::int32_t homefd = place_openpath(AT_FDCWD, home);
    if (homefd == -1)
        fail("unable to switch to ", home, ": ");
    const std::int32_t from = place_openpath(homefd, subdir2);
    if (from == -1)
        failtarget("unable to link .../", subdir, name);
    close(homefd);
    enter(home, subdir);
    if (place_temphardlink(from, name2, AT_FDCWD, tempprefix, tempname) == -1)
        failtarget("unable to link .../", subdir, name);
    struct stat st {};
    if (fstatat(AT_FDCWD, tempname, &st, AT_SYMLINK_NOFOLLOW) == -1)
        failtarget("unable to link .../", subdir, name);
    if (first == nullptr || st.st_dev != first->dev || st.st_ino != first->ino) {
        errno = EXDEV;
        failtarget("unable to link .../", subdir, name);
    }
    if (std::rename(tempname, name) == -1)
        failtarget("unable to link .../", subdir, name);
    tempname[0] = '\0';
    close(from);
}
