#include "install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/errtext.h"
#include "support/fatal.h"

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

[[noreturn]] void fail(const char *s2, const char *s3 = nullptr, const char *s4 = nullptr,
                       const char *s5 = nullptr, const char *s6 = nullptr)
{
    errexit(111, fatal, s2, s3, s4, s5, s6, &syslink);
}

// A target is named below home as ".../SUBDIR/FILE".
[[noreturn]] void failtarget(const char *verb, const char *subdir, const char *file)
{
    fail(verb, subdir, "/", file, ": ");
}

// When the source directory is the target directory, opentrunc would empty
// the input before it is read: refuse the copy instead.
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

// Flushed, then forced to stable storage, then closed, so that a file that
// gets its final mode is complete on disk; owner before mode, since changing
// the owner can clear set-id bits.
void finishtarget(std::int32_t output, const char *subdir, const char *file, std::int32_t uid,
                  std::int32_t gid, std::int32_t mode)
{
    if (iobuf_flush(&outstream) == -1)
        failtarget("unable to write .../", subdir, file);
    if (fsync(output) == -1)
        failtarget("unable to write .../", subdir, file);
    if (close(output) == -1)
        failtarget("unable to write .../", subdir, file);
    if (chown(file, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == -1)
        failtarget("unable to chown .../", subdir, file);
    if (chmod(file, static_cast<mode_t>(mode)) == -1)
        failtarget("unable to chmod .../", subdir, file);
}

}  // namespace

std::int32_t openread(const char *path) { return open(path, O_RDONLY | O_NONBLOCK); }

std::int32_t opentrunc(const char *path)
{
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644);
}

// Owner before mode, here and below: changing the owner can clear set-id bits.
void makehome(const char *home, std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    if (mkdir(home, 0700) == -1 && errno != errconst.eexist)
        fail("unable to mkdir ", home, ": ");
    if (chown(home, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == -1)
        fail("unable to chown ", home, ": ");
    if (chmod(home, static_cast<mode_t>(mode)) == -1)
        fail("unable to chmod ", home, ": ");
}

void makesubdir(const char *home, const char *subdir, std::int32_t uid, std::int32_t gid,
                std::int32_t mode)
{
    if (chdir(home) == -1)
        fail("unable to switch to ", home, ": ");
    if (mkdir(subdir, 0700) == -1 && errno != errconst.eexist)
        fail("unable to mkdir ", home, "/", subdir, ": ");
    if (chown(subdir, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == -1)
        fail("unable to chown ", home, "/", subdir, ": ");
    if (chmod(subdir, static_cast<mode_t>(mode)) == -1)
        fail("unable to chmod ", home, "/", subdir, ": ");
}

void copyinto(const char *home, const char *subdir, const char *file, std::int32_t uid,
              std::int32_t gid, std::int32_t mode)
{
    if (fchdir(sourcefd) == -1)
        fail("unable to switch back to source directory: ");
    const std::int32_t input = openread(file);
    if (input == -1)
        fail("unable to read ", file, ": ");
    iobuf_init(&instream, sysread, input, inbuf, bufsize);
    if (chdir(home) == -1)
        fail("unable to switch to ", home, ": ");
    if (chdir(subdir) == -1)
        fail("unable to switch to ", home, "/", subdir, ": ");
    refusesamefile(input, subdir, file);
    const std::int32_t output = opentrunc(file);
    if (output == -1)
        failtarget("unable to write .../", subdir, file);
    iobuf_init(&outstream, syswrite, output, outbuf, bufsize);
    switch (iobuf_copy(&outstream, &instream)) {
    case -3:
        failtarget("unable to write .../", subdir, file);
    case -2:
        fail("unable to read ", file, ": ");
    default:
        break;
    }
    close(input);  // read-only: nothing can be lost here
    finishtarget(output, subdir, file, uid, gid, mode);
}

// cppcheck-suppress unusedFunction ; an operation of install that plan B does not call
void zerofill(const char *home, const char *subdir, const char *file, std::int32_t len,
              std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    if (chdir(home) == -1)
        fail("unable to switch to ", home, ": ");
    if (chdir(subdir) == -1)
        fail("unable to switch to ", home, "/", subdir, ": ");
    const std::int32_t output = opentrunc(file);
    if (output == -1)
        failtarget("unable to write .../", subdir, file);
    iobuf_init(&outstream, syswrite, output, outbuf, bufsize);
    const char zero = 0;
    for (std::int32_t i = 0; i < len; ++i) {
        if (iobuf_write(&outstream, &zero, 1) == -1)
            failtarget("unable to write .../", subdir, file);
    }
    finishtarget(output, subdir, file, uid, gid, mode);
}

// A copy from a source of another name, and a link, in their plainest form.
void copyinto(const char *home, const char *subdir, const char *file, const char *source,
              std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    if (fchdir(sourcefd) == -1)
        fail("unable to switch back to source directory: ");
    const std::int32_t input = openread(source);
    if (input == -1)
        fail("unable to read ", file, ": ");
    iobuf_init(&instream, sysread, input, inbuf, bufsize);
    if (chdir(home) == -1)
        fail("unable to switch to ", home, ": ");
    if (chdir(subdir) == -1)
        fail("unable to switch to ", home, "/", subdir, ": ");
    refusesamefile(input, subdir, file);
    const std::int32_t output = opentrunc(file);
    if (output == -1)
        failtarget("unable to write .../", subdir, file);
    iobuf_init(&outstream, syswrite, output, outbuf, bufsize);
    switch (iobuf_copy(&outstream, &instream)) {
    case -3:
        failtarget("unable to write .../", subdir, file);
    case -2:
        fail("unable to read ", file, ": ");
    default:
        break;
    }
    close(input);  // read-only: nothing can be lost here
    finishtarget(output, subdir, file, uid, gid, mode);
}

void linkinto(const char *home, const char *subdir, const char *name, const char *target)
{
    const char *file = name;  // as the reports of a target call it
    if (chdir(home) == -1)
        fail("unable to switch to ", home, ": ");
    if (chdir(subdir) == -1)
        fail("unable to switch to ", home, "/", subdir, ": ");
    if ((unlink(file) == -1 && errno != ENOENT) || symlink(target, file) == -1)
        failtarget("unable to write .../", subdir, file);
}
