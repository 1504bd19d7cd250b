#include "install/install.h"
#include "install/previous.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>  // rename alone: install writes through no stdio stream

#include "plancheck/sums.h"
#include "support/errtext.h"
#include "support/fatal.h"
#include "support/place.h"
#include "support/sha256.h"
#include "plangen/planlimits.h"

char homedir[] = HOMEDIR;
static_assert(planformat::plainhome(HOMEDIR), "HOMEDIR must be / or a plain absolute path");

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
// The files put in place so far, copies and zero-filled ones: the row of plansums::sums of the
// next.
std::size_t filesdone = 0;
// The digest of what the current copy has read, when the plan records one.
sha256 readsum;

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

// What joins home to a subdirectory in a message: "/", or nothing after a home of
// "/", whose subdirectory etc is "/etc".
const char *slashafter(const char *home) { return home[std::strlen(home) - 1] == '/' ? "" : "/"; }

// A target is named below home as ".../SUBDIR/FILE".
[[noreturn]] void failtarget(const char *verb, const char *subdir, const char *file)
{
    fail(verb, subdir, "/", file, ": ");
}

[[noreturn]] void failwords(const place_words &w) { fail(w.s[0], w.s[1], w.s[2], w.s[3], w.s[4]); }

// Places of install: home and the paths below it, and the directory that holds home.
constexpr std::int32_t inhome = 0;
constexpr std::int32_t abovehome = 1;

// Keeps dir, home/path; -1 when it cannot be examined, closed.
std::int32_t keep(std::int32_t base, const char *path, std::int32_t dir)
{
    return place_keep(base, path, dir, true) == -1 ? -1 : dir;
}

// dir has been changed by a step reported with words; ends in the report of
// the directory forced to disk early to make room, when that fails.
void changed(std::int32_t dir, const place_words &words)
{
    place_words failed {};
    if (place_changed(dir, words, &failed) == -1)
        failwords(failed);
}

// home, found by its path, a link on the way followed only where no other
// user could have put or moved it.
std::int32_t openhome(const char *home)
{
    std::int32_t fd = place_kept(inhome, "");
    if (fd != -1)
        return fd;
    fd = place_openfirmpath(AT_FDCWD, home, true);
    if (fd == -1 || keep(inhome, "", fd) == -1)
        fail("unable to switch to ", home, ": ");
    return fd;
}

// home/path, kept from an earlier step or walked to beneath home; -1 when
// the walk fails.
std::int32_t openbelow(std::int32_t homefd, const char *path)
{
    std::int32_t fd = place_kept(inhome, path);
    if (fd != -1)
        return fd;
    fd = place_openbeneath(homefd, path);
    return fd == -1 ? -1 : keep(inhome, path, fd);
}

// Makes home/subdir the current directory and returns its descriptor; no
// link another user planted, nor one that leads out of home, is followed.
std::int32_t enter(const char *home, const char *subdir)
{
    const std::int32_t dirfd = openbelow(openhome(home), subdir);
    const char *const joint = slashafter(home);
    if (dirfd == -1 || fchdir(dirfd) == -1)
        fail("unable to switch to ", home, joint, subdir, ": ");
    return dirfd;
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

// The recorded size and digest of the next file put in place; null when the plan records none.
const plansums::sum *nextsum()
{
    const std::size_t i = filesdone++;
    return i < plansums::sumcount ? &plansums::sums[i] : nullptr;
}

// The system read, each byte read also fed to readsum: the bytes checked are the bytes copied.
std::int32_t hashread(std::int32_t fd, char *area, std::uint32_t len)
{
    const std::int32_t n = sysread(fd, area, len);
    if (n > 0)
        sha256_update(&readsum, area, static_cast<std::size_t>(n));
    return n;
}

// A source that is not the bytes the plan was made from is refused before its copy is renamed.
void refusechanged(const plansums::sum &sum, const char *source)
{
    std::uint8_t digest[sha256_size];
    const std::uint64_t size = readsum.length;
    sha256_final(&readsum, digest);
    static_assert(sha256_size == plansums::digestsize);
    if (size != sum.size || std::memcmp(digest, sum.digest, sha256_size) != 0) {
        unlink(tempname);
        errexit(111, fatal, "unable to read ", source, ": changed since the plan was made", nullptr,
                nullptr, nullptr);
    }
}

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
void finishtarget(std::int32_t dirfd, std::int32_t output, const char *subdir, const char *file,
                  std::int32_t uid, std::int32_t gid, std::int32_t mode)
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
    changed(dirfd, {{"unable to write .../", subdir, "/", file, ": "}});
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
    const char *const joint = slashafter(home);
    if (fchown(dirfd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == -1) {
        if (subdir == nullptr)
            fail("unable to chown ", home, ": ");
        fail("unable to chown ", home, joint, subdir, ": ");
    }
    if (fchmod(dirfd, static_cast<mode_t>(mode)) == -1) {
        if (subdir == nullptr)
            fail("unable to chmod ", home, ": ");
        fail("unable to chmod ", home, joint, subdir, ": ");
    }
}

}  // namespace

std::int32_t openread(const char *path) { return open(path, O_RDONLY | O_NONBLOCK); }

std::int32_t placeddir(const char *home, const char *subdir)
{
    const std::int32_t homefd = openhome(home);
    return subdir == nullptr ? homefd : openbelow(homefd, subdir);
}

void dirchanged(std::int32_t dirfd, const place_words &words) { changed(dirfd, words); }

// home is made in its opened parent, so that no link at a parent leads the
// new directory elsewhere.
void makehome(const char *home, std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    const char *name = nullptr;
    const std::int32_t parent = place_openfirmparent(AT_FDCWD, home, &name);
    if (parent == -1)
        fail("unable to mkdir ", home, ": ");
    std::int32_t dirfd = parent;  // home "/"
    if (*name != '\0') {
        const int made = mkdirat(parent, name, 0700);
        if (made == -1 && errno != errconst.eexist)
            fail("unable to mkdir ", home, ": ");
        dirfd = place_openfirmdir(parent, name);
        if (dirfd == -1)
            fail("unable to switch to ", home, ": ");
        if (made == -1) {
            close(parent);
        } else {
            if (keep(abovehome, "", parent) == -1)
                fail("unable to mkdir ", home, ": ");
            changed(parent, {{"unable to mkdir ", home, ": "}});
        }
    }
    setdirperms(dirfd, home, nullptr, uid, gid, mode);
    const std::int32_t kept = place_kept(inhome, "");
    if (kept == -1 && keep(inhome, "", dirfd) == -1)
        fail("unable to switch to ", home, ": ");
    if (kept != -1)
        close(dirfd);
    changed(kept == -1 ? dirfd : kept, {{"unable to chmod ", home, ": "}});
}

// The parent of subdir is opened first, so that the new directory is made in
// a checked directory and not through a link.
void makesubdir(const char *home, const char *subdir, std::int32_t uid, std::int32_t gid,
                std::int32_t mode)
{
    const std::int32_t homefd = openhome(home);
    if (fchdir(homefd) == -1)
        fail("unable to switch to ", home, ": ");
    const char *const joint = slashafter(home);
    const char *slash = std::strrchr(subdir, '/');
    const char *name = slash == nullptr ? subdir : slash + 1;
    std::int32_t parent = homefd;
    if (slash != nullptr) {
        static char parentpath[PATH_MAX];
        const auto n = std::min(static_cast<std::size_t>(slash - subdir), sizeof parentpath - 1);
        std::memcpy(parentpath, subdir, n);
        parentpath[n] = '\0';
        parent = openbelow(homefd, parentpath);
        if (parent == -1)
            fail("unable to mkdir ", home, joint, subdir, ": ");
    }
    const int made = mkdirat(parent, name, 0700);
    if (made == -1 && errno != errconst.eexist)
        fail("unable to mkdir ", home, joint, subdir, ": ");
    if (made == 0)
        changed(parent, {{"unable to mkdir ", home, joint, subdir, ": "}});
    const std::int32_t dirfd = openbelow(homefd, subdir);
    if (dirfd == -1)
        fail("unable to switch to ", home, joint, subdir, ": ");
    setdirperms(dirfd, home, subdir, uid, gid, mode);
    changed(dirfd, {{"unable to chmod ", home, joint, subdir, ": "}});
}

void copyinto(const char *home, const char *subdir, const char *file, const char *source,
              std::int32_t uid, std::int32_t gid, std::int32_t mode)
{
    if (fchdir(sourcefd) == -1)
        fail("unable to switch back to source directory: ");
    const plansums::sum *sum = nextsum();
    const std::int32_t input = openread(source);
    if (input == -1)
        fail("unable to read ", source, ": ");
    if (sum != nullptr)
        sha256_init(&readsum);
    iobuf_init(&instream, sum == nullptr ? sysread : hashread, input, inbuf, bufsize);
    const std::int32_t dirfd = enter(home, subdir);
    file = configname(dirfd, home, subdir, file, sum);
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
    if (sum != nullptr)
        refusechanged(*sum, source);
    finishtarget(dirfd, output, subdir, file, uid, gid, mode);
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
    nextsum();  // its bytes are install's own
    const std::int32_t dirfd = enter(home, subdir);
    const std::int32_t output = opentarget(subdir, file);
    iobuf_init(&outstream, syswrite, output, outbuf, bufsize);
    const char zero = 0;
    for (std::int32_t i = 0; i < len; ++i) {
        if (iobuf_write(&outstream, &zero, 1) == -1)
            failtarget("unable to write .../", subdir, file);
    }
    finishtarget(dirfd, output, subdir, file, uid, gid, mode);
}

// The link belongs to the user running install; rename replaces an old link
// or file at once and refuses a directory.
void linkinto(const char *home, const char *subdir, const char *name, const char *target)
{
    const std::int32_t dirfd = enter(home, subdir);
    if (place_templink(AT_FDCWD, target, tempprefix, tempname) == -1)
        failtarget("unable to link .../", subdir, name);
    if (std::rename(tempname, name) == -1)
        failtarget("unable to link .../", subdir, name);
    tempname[0] = '\0';
    changed(dirfd, {{"unable to link .../", subdir, "/", name, ": "}});
}

// What a directory of the plan's own holds besides is for the checker to find;
// installing leaves it as it is.
void owndir(const char * /*home*/, const char * /*subdir*/, const char *const * /*names*/,
            std::size_t /*count*/)
{
}

// Every directory changed is forced to disk before the run counts as done.
void syncdirs()
{
    place_words failed {};
    if (place_syncall(&failed) == -1)
        failwords(failed);
}

// The new name is linked from the first one, not following a link there, under a
// temporary name that is renamed over it. It must be the very file that this run
// put in place: a file or a link that another user put at the first name since is
// refused. When the new name is that file already, the temporary name goes.
// cppcheck-suppress unusedFunction ; called by plans with hard links, which plan B is not
void hardlinkinto(const char *home, const char *subdir, const char *name, const char *subdir2,
                  const char *name2, std::int32_t /*uid*/, std::int32_t /*gid*/,
                  std::int32_t /*mode*/)
{
    const planb::installedfile *first = findinstalled(subdir2, name2);
    const std::int32_t from = openbelow(openhome(home), subdir2);
    if (from == -1)
        failtarget("unable to link .../", subdir, name);
    const std::int32_t dirfd = enter(home, subdir);
    if (place_temphardlink(from, name2, AT_FDCWD, tempprefix, tempname) == -1)
        failtarget("unable to link .../", subdir, name);
    struct stat st {};
    if (fstatat(AT_FDCWD, tempname, &st, AT_SYMLINK_NOFOLLOW) == -1)
        failtarget("unable to link .../", subdir, name);
    if (first == nullptr || st.st_dev != first->dev || st.st_ino != first->ino) {
        errno = ESTALE;
        fail("unable to link .../", subdir, "/", name, " to a replaced first name: ");
    }
    if (place_renamelink(AT_FDCWD, tempname, name) == -1)
        failtarget("unable to link .../", subdir, name);
    tempname[0] = '\0';
    changed(dirfd, {{"unable to link .../", subdir, "/", name, ": "}});
}
