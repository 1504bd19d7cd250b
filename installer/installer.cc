// installer: performs plan A through directory descriptors. Every operation
// first moves the current directory by descriptor and then uses bare names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>  // exit
#include <cstring>

#include "plana/plana.h"
#include "plancheck/sums.h"
#include "planview/showbytes.h"
#include "support/place.h"
#include "support/sha256.h"

namespace {

int sourcedir = -1;
char copybuf[4096];
// A new target is made under a name of this prefix and 12 random characters.
constexpr const char *tempprefix = ".installer-";
// The temporary name of the target in the making, in the current directory;
// empty when there is none. A report removes it first.
char tempname[place_namesize];
// The slots of plana::installed in use.
std::size_t installedcount = 0;
// The copies made so far: the row of plansums::sums of the next.
std::size_t copiesdone = 0;
// The digest of what the current copy has read, when the plan records one.
sha256 readsum;

void droptemp()
{
    if (tempname[0] != '\0') {
        const int error = errno;
        unlink(tempname);
        errno = error;
    }
}

[[noreturn]] void bail(const char *message)
{
    droptemp();
    const char *text = std::strerror(errno);
    std::fprintf(stderr, "installer error: %s:\n  %s\n", message, text);
    std::exit(1);
}

// The report of a path whose second line is text, the cause in installer's own words. The name
// as the listing shows it: no byte of it can steer the terminal.
[[noreturn]] void bailtext(const char *message, const char *name, const char *text)
{
    static char path[4 * PATH_MAX + 1];
    droptemp();
    planview::showbytes(path, sizeof path, name);
    std::fprintf(stderr, "installer error: %s '%s':\n  %s\n", message, path, text);
    std::exit(1);
}

[[noreturn]] void bailpath(const char *message, const char *path)
{
    bailtext(message, path, std::strerror(errno));
}

// On the descriptor, so that no name swapped meanwhile is followed. Mode
// last: changing the owner can clear set-id bits.
void setperms(int fd, const char *path, std::int32_t uid, std::int32_t gid, std::uint32_t mode)
{
    if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == -1)
        bailpath("Could not set owner or group for", path);
    if (fchmod(fd, static_cast<mode_t>(mode)) == -1)
        bailpath("Could not set mode for", path);
}

[[noreturn]] void bailwords(const place_words &w) { bailpath(w.s[0], w.s[1]); }

// Keeps dir, the handle itself when path is "" or else its subdirectory path.
void keep(plana::dirhandle handle, const char *path, int dir, bool owned)
{
    if (place_keep(handle, path, dir, owned) == -1) {
        if (path == nullptr || *path == '\0')
            bail("Could not change base directory");
        bailpath("Could not change directory to", path);
    }
}

// dir has been changed by a step reported with words; ends in the report of
// the directory forced to disk early to make room, when that fails.
void changed(int dir, const place_words &words)
{
    place_words failed {};
    if (place_changed(dir, words, &failed) == -1)
        bailwords(failed);
}

// Moves into the handle's directory and then into subdir, if any, and returns
// the descriptor of where it is. subdir is kept from an earlier step or walked
// to beneath the handle, so that no link another user planted, nor one that
// leads out of the handle's directory, is followed.
int enter(plana::dirhandle handle, const char *subdir)
{
    if (fchdir(handle) == -1)
        bail("Could not change base directory");
    if (subdir == nullptr) {
        if (place_kept(handle, "") == -1)
            keep(handle, "", handle, false);
        return handle;
    }
    int fd = place_kept(handle, subdir);
    if (fd == -1) {
        fd = place_openbeneath(handle, subdir);
        if (fd != -1)
            keep(handle, subdir, fd, true);
    }
    if (fd == -1 || fchdir(fd) == -1)
        bailpath("Could not change directory to", subdir);
    return fd;
}

// When the start directory is the target, the copy would replace its own
// input: refuse it instead.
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

// The recorded size and digest of the next copy; null when the plan records none.
const plansums::sum *nextsum()
{
    const std::size_t i = copiesdone++;
    return i < plansums::sumcount ? &plansums::sums[i] : nullptr;
}

// sum: each byte read is fed to readsum too, so that the bytes checked are the bytes copied.
void copydata(int input, int output, const char *source, const char *name, const plansums::sum *sum)
{
    for (;;) {
        const ssize_t n = read(input, copybuf, sizeof copybuf);
        if (n == 0)
            return;
        if (n == -1)
            bailpath("Error reading from input file", source);
        if (sum != nullptr)
            sha256_update(&readsum, copybuf, static_cast<std::size_t>(n));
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

// A source that is not the bytes the plan was made from is refused before its copy is renamed.
void refusechanged(const plansums::sum &sum, const char *source)
{
    std::uint8_t digest[sha256_size];
    const std::uint64_t size = readsum.length;
    sha256_final(&readsum, digest);
    static_assert(sha256_size == plansums::digestsize);
    if (size == sum.size && std::memcmp(digest, sum.digest, sha256_size) == 0)
        return;
    bailtext("Refusing changed input file", source,
             "not the bytes its plan was made from (size or SHA-256)");
}

bool samename(const char *a, const char *b)
{
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// The device and inode of a copy, for the hard links to it; kept only by the
// code of a plan with hard links, which has a slot for every copy.
void keepinstalled(int fd, plana::dirhandle handle, const char *subdir, const char *name)
{
    if (installedcount == plana::installedslots)
        return;
    struct stat st {};
    if (fstat(fd, &st) == -1)
        bailpath("Could not create output file", name);
    plana::installed[installedcount++] = {handle, subdir, name, st.st_dev, st.st_ino};
}

// What the copy to name in handle and subdir left there; null when nothing was copied there.
const plana::installedfile *findinstalled(plana::dirhandle handle, const char *subdir,
                                          const char *name)
{
    for (std::size_t i = installedcount; i-- > 0;) {
        const plana::installedfile &f = plana::installed[i];
        if (f.handle == handle && samename(f.subdir, subdir) && samename(f.name, name))
            return &f;
    }
    return nullptr;
}

}  // namespace

namespace plana {

// The path is walked a name at a time, following a link only where no other
// user could have put or moved it; the directory reached is entered by its
// descriptor and then opened as ".".
dirhandle opendir(const char *path)
{
    const int way = place_openfirmpath(AT_FDCWD, path, false);
    if (way == -1 || fchdir(way) == -1)
        bailpath("Could not change directory to", path);
    close(way);  // the current directory holds it now
    const int fd = open(".", O_RDONLY);
    if (fd == -1)
        bailpath("Could not open directory", path);
    return fd;
}

dirhandle opensubdir(dirhandle handle, const char *name)
{
    if (fchdir(handle) == -1)
        bail("Could not change base directory in opensubdir");
    // the directory that makedir made and kept, else a walk beneath the handle
    int fd = place_kept(handle, name);
    if (fd != -1)
        place_handle(fd);
    else
        fd = place_openbeneath(handle, name);
    if (fd == -1 || fchdir(fd) == -1)
        bailpath("Could not change directory to", name);
    return fd;
}

void makedir(dirhandle handle, const char *name, std::int32_t uid, std::int32_t gid,
             std::uint32_t mode)
{
    if (fchdir(handle) == -1)
        bail("Could not change base directory");
    const int made = mkdir(name, 0700);
    if (made == -1 && errno != EEXIST)
        bailpath("Could not create directory", name);
    if (made == 0) {
        if (place_kept(handle, "") == -1)
            keep(handle, "", handle, false);
        changed(handle, {{"Could not create directory", name}});
    }
    int fd = place_kept(handle, name);
    if (fd == -1) {
        fd = place_openbeneath(handle, name);
        if (fd == -1)
            bailpath("Could not change directory to", name);
        keep(handle, name, fd, true);
    }
    setperms(fd, name, uid, gid, mode);
    changed(fd, {{"Could not set mode for", name}});
}

// The copy is a new file under a temporary name, filled, forced to disk and
// given its owner and mode before it is renamed over the target: the target
// is always the old whole file or the new one, and no existing file is
// written.
void copyfile(dirhandle handle, const char *subdir, const char *name, const char *source,
              std::int32_t uid, std::int32_t gid, std::uint32_t mode)
{
    if (fchdir(sourcedir) == -1)
        bail("Could not change base directory");
    const plansums::sum *sum = nextsum();
    const int input = open(source, O_RDONLY);
    if (input == -1)
        bailpath("Could not open input file", source);
    const int dir = enter(handle, subdir);
    refusesamefile(input, name);
    const int output = place_tempfile(AT_FDCWD, tempprefix, tempname);
    if (output == -1)
        bailpath("Could not create output file", name);
    if (sum != nullptr)
        sha256_init(&readsum);
    copydata(input, output, source, name, sum);
    if (sum != nullptr)
        refusechanged(*sum, source);
    if (fsync(output) == -1)
        bailpath("Error writing to output file", name);
    setperms(output, name, uid, gid, mode);
    keepinstalled(output, handle, subdir, name);
    if (close(output) == -1)
        bailpath("Error closing output file", name);
    close(input);  // read-only: nothing can be lost here
    if (std::rename(tempname, name) == -1)
        bailpath("Could not create output file", name);
    tempname[0] = '\0';
    changed(dir, {{"Could not create output file", name}});
}

void copyfile(dirhandle handle, const char *subdir, const char *name, std::int32_t uid,
              std::int32_t gid, std::uint32_t mode)
{
    copyfile(handle, subdir, name, name, uid, gid, mode);
}

// The link belongs to the user running installer; rename replaces an old link
// or file at once and refuses a directory.
// cppcheck-suppress unusedFunction ; called by plans that make links, which the sample's does not
void makelink(dirhandle handle, const char *subdir, const char *name, const char *target)
{
    const int dir = enter(handle, subdir);
    if (place_templink(AT_FDCWD, target, tempprefix, tempname) == -1)
        bailpath("Could not create symbolic link", name);
    if (std::rename(tempname, name) == -1)
        bailpath("Could not create symbolic link", name);
    tempname[0] = '\0';
    changed(dir, {{"Could not create symbolic link", name}});
}

// The new name is linked from the first one, not following a link there, under a
// temporary name that is renamed over it. It must be the very file that the copy
// left: a file or a link that another user put at the first name since is
// refused. When the new name is that file already, the temporary name goes.
// cppcheck-suppress unusedFunction ; called by plans with hard links, which the sample's is not
void linkfile(dirhandle handle, const char *subdir, const char *name, dirhandle handle2,
              const char *subdir2, const char *name2, std::int32_t /*uid*/, std::int32_t /*gid*/,
              std::uint32_t /*mode*/)
{
    const installedfile *first = findinstalled(handle2, subdir2, name2);
    // the copy's directory, kept by the copy, else a walk beneath its handle
    int from = subdir2 == nullptr ? handle2 : place_kept(handle2, subdir2);
    if (from == -1) {
        from = place_openbeneath(handle2, subdir2);
        if (from == -1)
            bailpath("Could not create hard link", name);
        keep(handle2, subdir2, from, true);
    }
    const int dir = enter(handle, subdir);
    if (place_temphardlink(from, name2, AT_FDCWD, tempprefix, tempname) == -1)
        bailpath("Could not create hard link", name);
    struct stat st {};
    if (fstatat(AT_FDCWD, tempname, &st, AT_SYMLINK_NOFOLLOW) == -1)
        bailpath("Could not create hard link", name);
    if (first == nullptr || st.st_dev != first->dev || st.st_ino != first->ino) {
        errno = ESTALE;
        bailpath("Refusing a hard link to a replaced first name", name);
    }
    if (place_renamelink(AT_FDCWD, tempname, name) == -1)
        bailpath("Could not create hard link", name);
    tempname[0] = '\0';
    changed(dir, {{"Could not create hard link", name}});
}

// What a directory of the plan's own holds besides is for the checker to find;
// installing leaves it as it is.
// cppcheck-suppress unusedFunction ; called by plans with directories of their own
void owndir(dirhandle /*handle*/, const char * /*subdir*/, const char *const * /*names*/,
            std::size_t /*count*/)
{
}

}  // namespace plana

int main()
{
    sourcedir = plana::opendir(".");
    umask(077);
    plana::runplan();
    // success only once every directory changed is on stable storage
    place_words failed {};
    if (place_syncall(&failed) == -1)
        bailwords(failed);
    return 0;
}
