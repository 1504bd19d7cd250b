#include "remove/remove.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "planview/showbytes.h"
#include "support/fatal.h"
#include "support/place.h"

namespace removal {

namespace {

constexpr const char *changedline = "kept (changed since it was installed)";
constexpr const char *editedline = "kept (configuration edited since it was installed)";
constexpr const char *unrecordedline = "kept (no size or digest recorded)";
constexpr const char *notemptyline = "kept (not empty)";

// An entry is moved into a directory of this prefix and 12 random characters
// before it is removed, where another user may write the one that holds it.
constexpr const char *tempprefix = ".remove-";

// The place base under which the directories changed are kept, each by its
// device and inode (support/place).
constexpr std::int32_t changedbase = 0;

constexpr std::size_t chunksize = 65536;
char chunk[chunksize];

// A path of the report as the report shows it, for a fatal line.
char shown[4 * PATH_MAX];

const char *showpath(const check::path &p, std::size_t count)
{
    std::FILE *out = fmemopen(shown, sizeof shown, "w");
    if (out == nullptr)
        return p.pieces[count - 1];
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            planview::showslash(out, p.pieces[i - 1]);
        planview::showbytes(out, p.pieces[i]);
    }
    std::fclose(out);
    return shown;
}

// The report's lines so far go out first: the fatal line ends the tool at once.
[[noreturn]] void fail(const char *verb, const check::path &p, std::size_t count)
{
    const int error = errno;
    std::fflush(stdout);
    const char *path = showpath(p, count);
    errno = error;
    errexit(111, fatal, verb, path, ": ", nullptr, nullptr, &syslink);
}

[[noreturn]] void failwords(const place_words &w)
{
    std::fflush(stdout);
    errexit(111, fatal, w.s[0], w.s[1], w.s[2], w.s[3], w.s[4], &syslink);
}

bool same(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where another user may rename or remove an entry of uid: a directory of
// someone else, or one writable by group or others but for a sticky one of
// root or the running user, where only an entry's owner may.
bool othersmaywrite(std::int32_t dirfd, uid_t entryowner)
{
    struct stat d {};
    if (fstat(dirfd, &d) == -1)
        return true;  // unknown: the careful way
    const uid_t me = geteuid();
    if (d.st_uid != 0 && d.st_uid != me)
        return true;
    if ((d.st_mode & 022) == 0)
        return false;
    return (d.st_mode & S_ISVTX) == 0 || (entryowner != 0 && entryowner != me);
}

// The words of a failed fsync of the directory of p: its first piece and, when
// deeper, its last, which the plan's strings hold until the end.
place_words syncwords(const check::path &p)
{
    const std::size_t n = p.count - 1;  // the directory's pieces
    const char *first = p.pieces[0];
    const bool slashed = first[0] != '\0' && first[std::strlen(first) - 1] == '/';
    if (n == 1)
        return {{"unable to sync ", first, ": "}};
    if (n == 2)
        return {{"unable to sync ", first, slashed ? "" : "/", p.pieces[1], ": "}};
    return {{"unable to sync ", first, slashed ? ".../" : "/.../", p.pieces[n - 1], ": "}};
}

// dirfd, the directory of p, has lost an entry: it is kept, by its device and
// inode, until it is forced to disk.
void changed(std::int32_t dirfd, const check::path &p)
{
    struct stat d {};
    if (fstat(dirfd, &d) == -1)
        fail("unable to sync ", p, p.count - 1);
    char key[64];
    std::snprintf(key, sizeof key, "%llx:%llx", static_cast<unsigned long long>(d.st_dev),
                  static_cast<unsigned long long>(d.st_ino));
    std::int32_t kept = place_kept(changedbase, key);
    if (kept == -1) {
        kept = dup(dirfd);
        if (kept == -1 || place_keep(changedbase, key, kept, true) == -1)
            fail("unable to sync ", p, p.count - 1);
    }
    place_words failed {};
    if (place_changed(kept, syncwords(p), &failed) == -1)
        failwords(failed);
}

enum class outcome : std::uint8_t { removed, other, notempty };

// Removes name in dirfd when what stands there is still was, by way of a
// directory of the tool's own: there no one else can put something in its
// place between the look and the removal. What is not was goes back.
outcome removeaside(std::int32_t dirfd, const char *name, const struct stat &was, int flags,
                    const check::path &p)
{
    char aside[place_namesize];
    const std::int32_t own = place_tempdir(dirfd, tempprefix, aside);
    if (own == -1)
        fail("unable to remove ", p, p.count);
    outcome done = outcome::removed;
    struct stat now {};
    if (renameat(dirfd, name, own, name) == -1) {
        if (errno != ENOENT)
            fail("unable to remove ", p, p.count);
    } else if (fstatat(own, name, &now, AT_SYMLINK_NOFOLLOW) == -1) {
        fail("unable to remove ", p, p.count);
    } else if (!same(now, was)) {
        done = outcome::other;
    } else if (unlinkat(own, name, flags) == -1) {
        if ((flags & AT_REMOVEDIR) == 0 || (errno != ENOTEMPTY && errno != EEXIST)) {
            // back under its name first, and the directory aside gone when empty: the
            // report is of a removal that did not happen
            const int error = errno;
            if (renameat2(own, name, dirfd, name, RENAME_NOREPLACE) == 0)
                unlinkat(dirfd, aside, AT_REMOVEDIR);
            errno = error;
            fail("unable to remove ", p, p.count);
        }
        done = outcome::notempty;
    }
    // a name taken meanwhile keeps what was there: the entry stays aside, reported
    if (done != outcome::removed && renameat2(own, name, dirfd, name, RENAME_NOREPLACE) == -1)
        fail("unable to put back ", p, p.count);
    struct stat ownst {};
    struct stat atname {};
    if (fstat(own, &ownst) == -1 || fstatat(dirfd, aside, &atname, AT_SYMLINK_NOFOLLOW) == -1 ||
        !same(ownst, atname) || unlinkat(dirfd, aside, AT_REMOVEDIR) == -1)
        fail("unable to remove ", p, p.count);
    close(own);
    changed(dirfd, p);
    return done;
}

// Removes name in dirfd when what stands there is still was, the entry that
// was looked at: unlinkat on the directory's descriptor after an fstatat that
// found it there, in a directory where no one else may swap it between the two.
outcome removechecked(std::int32_t dirfd, const char *name, const struct stat &was, int flags,
                      const check::path &p)
{
    if (othersmaywrite(dirfd, was.st_uid))
        return removeaside(dirfd, name, was, flags, p);
    struct stat now {};
    if (fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == -1) {
        if (errno == ENOENT)
            return outcome::removed;  // gone since the look
        fail("unable to remove ", p, p.count);
    }
    if (!same(now, was))
        return outcome::other;
    if (unlinkat(dirfd, name, flags) == -1) {
        if ((flags & AT_REMOVEDIR) != 0 && (errno == ENOTEMPTY || errno == EEXIST))
            return outcome::notempty;
        fail("unable to remove ", p, p.count);
    }
    changed(dirfd, p);
    return outcome::removed;
}

uid_t owner(std::int32_t uid) { return uid == -1 ? geteuid() : static_cast<uid_t>(uid); }

// A lookup in a directory that could not be opened: gone with it, or not examined.
bool reached(check::dir at, const check::path &p)
{
    if (at.fd != -1)
        return true;
    if (at.error != ENOENT && at.error != ENOTDIR)
        check::cannotexamine(p, at.error);
    return false;
}

// name in at, not followed; false when it is gone or could not be examined.
bool lookat(check::dir at, const char *name, const check::path &p, struct stat &st)
{
    if (!reached(at, p))
        return false;
    if (fstatat(at.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != ENOENT && errno != ENOTDIR)
        check::cannotexamine(p, errno);
    return false;
}

// 1: the open file fd has sum's size and bytes; 0: not; -1: a read failed, reported.
int samebytes(std::int32_t fd, const struct stat &st, const check::path &p,
              const plansums::sum &sum)
{
    if (static_cast<std::uint64_t>(st.st_size) != sum.size)
        return 0;
    static EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        check::cannotexamine(p, ENOMEM);
        return -1;
    }
    ssize_t n = 0;
    while ((n = read(fd, chunk, chunksize)) > 0 || (n == -1 && errno == EINTR))
        if (n > 0)
            EVP_DigestUpdate(ctx, chunk, static_cast<std::size_t>(n));
    if (n == -1) {
        check::cannotexamine(p, errno);
        return -1;
    }
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    return std::memcmp(digest, sum.digest, plansums::digestsize) == 0 ? 1 : 0;
}

void keep(const check::path &p, const plansums::sum *sum)
{
    check::note(p, sum != nullptr && sum->config ? editedline : changedline);
}

}  // namespace

// Looked at first, and opened only when a regular file: no FIFO or device is
// opened. The descriptor must be that very file, and its bytes the plan's.
void removefile(check::dir at, const char *name, const check::path &p, std::int32_t uid,
                const plansums::sum *sum)
{
    struct stat st {};
    if (!lookat(at, name, p, st))
        return;
    if (!S_ISREG(st.st_mode) || st.st_uid != owner(uid)) {
        keep(p, sum);
        return;
    }
    if (sum == nullptr) {
        check::note(p, unrecordedline);
        return;
    }
    const std::int32_t fd =
        ::openat(at.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (fd == -1 || fstat(fd, &opened) == -1) {
        // a link put there since the look is refused by O_NOFOLLOW, and kept
        if (errno == ELOOP)
            keep(p, sum);
        else if (errno != ENOENT)
            check::cannotexamine(p, errno);
        if (fd != -1)
            close(fd);
        return;
    }
    const int match = same(opened, st) ? samebytes(fd, opened, p, *sum) : 0;
    close(fd);
    if (match == 1 && removechecked(at.fd, name, opened, 0, p) == outcome::removed)
        return;
    if (match != -1)
        keep(p, sum);
}

void removelink(check::dir at, const char *name, const check::path &p, const char *target)
{
    struct stat st {};
    if (!lookat(at, name, p, st))
        return;
    char found[PATH_MAX + 1];
    const ssize_t n = S_ISLNK(st.st_mode) && st.st_uid == geteuid()
                          ? readlinkat(at.fd, name, found, PATH_MAX)
                          : -1;
    if (n != -1)
        found[n] = '\0';
    if (n != -1 && std::strcmp(found, target) == 0 &&
        removechecked(at.fd, name, st, 0, p) == outcome::removed)
        return;
    check::note(p, changedline);
}

void removedir(check::dir parent, const char *name, const check::path &p, std::int32_t uid)
{
    struct stat st {};
    if (!lookat(parent, name, p, st))
        return;
    const uid_t me = geteuid();
    const bool owned =
        st.st_uid == 0 || st.st_uid == me || (uid != -1 && st.st_uid == static_cast<uid_t>(uid));
    if (!S_ISDIR(st.st_mode) || !owned) {
        check::note(p, changedline);
        return;
    }
    switch (removechecked(parent.fd, name, st, AT_REMOVEDIR, p)) {
    case outcome::removed:
        return;
    case outcome::notempty:
        check::note(p, notemptyline);
        return;
    case outcome::other:
        check::note(p, changedline);
        return;
    }
}

int finish(const char *tool)
{
    place_words failed {};
    if (place_syncall(&failed) == -1)
        failwords(failed);
    return check::status(tool);
}

}  // namespace removal
