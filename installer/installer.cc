// installer: performs plan A through directory descriptors. Every operation
// first moves the current directory by descriptor and then uses bare names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plana/plana.h"

namespace {

int sourcedir = -1;
char copybuf[4096];

[[noreturn]] void bail(const char *message)
{
    const char *text = std::strerror(errno);
    std::fprintf(stderr, "installer error: %s:\n  %s\n", message, text);
    std::exit(1);
}

[[noreturn]] void bailpath(const char *message, const char *path)
{
    const char *text = std::strerror(errno);
    std::fprintf(stderr, "installer error: %s '%s':\n  %s\n", message, path, text);
    std::exit(1);
}

// Mode last: changing the owner can clear set-id bits.
void setperms(const char *path, std::int32_t uid, std::int32_t gid, std::uint32_t mode)
{
    if (chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == -1)
        bailpath("Could not set owner or group for", path);
    if (chmod(path, static_cast<mode_t>(mode)) == -1)
        bailpath("Could not set mode for", path);
}

// When the start directory is the target, creating the output would empty
// the input before it is read; refuse instead of losing the file.
void refusesamefile(int input, const char *name)
{
    struct stat in {};
    struct stat target {};
    if (fstat(input, &in) == -1 || stat(name, &target) == -1)
        return;
    if (in.st_dev == target.st_dev && in.st_ino == target.st_ino) {
        errno = EINVAL;
        bailpath("Refusing to overwrite input file", name);
    }
}

void copydata(int input, int output, const char *name)
{
    for (;;) {
        const ssize_t n = read(input, copybuf, sizeof copybuf);
        if (n == 0)
            return;
        if (n == -1)
            bailpath("Error reading from input file", name);
        ssize_t count = 0;
        while (count < n) {
            const ssize_t w = write(output, copybuf + count, static_cast<std::size_t>(n - count));
            if (w == 0)
                errno = EIO;  // no progress: fail rather than spin
            if (w <= 0)
                bailpath("Error writing to output file", name);
            count += w;
        }
    }
}

}  // namespace

namespace plana {

dirhandle opendir(const char *path)
{
    if (chdir(path) == -1)
        bailpath("Could not change directory to", path);
    const int fd = open(".", O_RDONLY);
    if (fd == -1)
        bailpath("Could not open directory", path);
    return fd;
}

dirhandle opensubdir(dirhandle handle, const char *name)
{
    if (fchdir(handle) == -1)
        bail("Could not change base directory in opensubdir");
    return opendir(name);
}

void makedir(dirhandle handle, const char *name, std::int32_t uid, std::int32_t gid,
             std::uint32_t mode)
{
    if (fchdir(handle) == -1)
        bail("Could not change base directory");
    if (mkdir(name, 0700) == -1 && errno != EEXIST)
        bailpath("Could not create directory", name);
    setperms(name, uid, gid, mode);
}

void copyfile(dirhandle handle, const char *subdir, const char *name, std::int32_t uid,
              std::int32_t gid, std::uint32_t mode)
{
    if (fchdir(sourcedir) == -1)
        bail("Could not change base directory");
    const int input = open(name, O_RDONLY);
    if (input == -1)
        bailpath("Could not open input file", name);
    if (fchdir(handle) == -1)
        bail("Could not change base directory");
    if (subdir != nullptr && chdir(subdir) == -1)
        bailpath("Could not change directory to", subdir);
    refusesamefile(input, name);
    const int output = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (output == -1)
        bailpath("Could not create output file", name);
    copydata(input, output, name);
    if (close(output) == -1)
        bailpath("Error closing output file", name);
    close(input);  // read-only: nothing can be lost here
    setperms(name, uid, gid, mode);
}

}  // namespace plana

int main()
{
    sourcedir = plana::opendir(".");
    umask(077);
    plana::runplan();
    return 0;
}

// A copy from a source of another name, and a link, in their plainest form.
namespace plana {

void copyfile(dirhandle handle, const char *subdir, const char *name, const char *source,
              std::int32_t uid, std::int32_t gid, std::uint32_t mode)
{
    if (fchdir(sourcedir) == -1)
        bail("Could not change base directory");
    const int input = open(source, O_RDONLY);
    if (input == -1)
        bailpath("Could not open input file", source);
    if (fchdir(handle) == -1)
        bail("Could not change base directory");
    if (subdir != nullptr && chdir(subdir) == -1)
        bailpath("Could not change directory to", subdir);
    refusesamefile(input, name);
    const int output = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (output == -1)
        bailpath("Could not create output file", name);
    copydata(input, output, name);
    if (close(output) == -1)
        bailpath("Error closing output file", name);
    close(input);  // read-only: nothing can be lost here
    setperms(name, uid, gid, mode);
}

void makelink(dirhandle handle, const char *subdir, const char *name, const char *target)
{
    if (fchdir(handle) == -1)
        bail("Could not change base directory");
    if (subdir != nullptr && chdir(subdir) == -1)
        bailpath("Could not change directory to", subdir);
    if ((unlink(name) == -1 && errno != ENOENT) || symlink(target, name) == -1)
        bailpath("Could not create output file", name);
}

}  // namespace plana
