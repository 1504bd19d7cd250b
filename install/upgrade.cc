// install as an upgrade: the previous release's entries that this plan no longer names are
// removed while they are still what that release put there, and a configuration file that the
// site edited is kept, the new one put beside it. An entry is looked at and removed through the
// kept directory that holds it, never through a link; a changed one is kept, with a line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "install/install.h"
#include "install/previous.h"
#include "support/errtext.h"
#include "support/fatal.h"
#include "support/sha256.h"

namespace {

constexpr const char *changedline = "kept (changed since it was installed)";
constexpr const char *editedline = "kept (configuration edited since it was installed)";
constexpr const char *unrecordedline = "kept (no size or digest recorded)";
constexpr const char *notemptyline = "kept (not empty)";
constexpr const char *othersline = "kept (in a directory another user may write)";

char chunk[8192];
sha256 filesum;
char newname[NAME_MAX + 1];

bool samename(const char *a, const char *b)
{
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

const char *slashafter(const char *home) { return home[std::strlen(home) - 1] == '/' ? "" : "/"; }

// "install: HOME/SUBDIR[/NAME]: WHAT" on standard error.
void say(const char *subdir, const char *entry, const char *what, const char *more = nullptr)
{
    if (subdir == nullptr) {  // an entry of home itself
        subdir = entry;
        entry = nullptr;
    }
    const errlink text = {nullptr, ": ", what, more};
    errout("install: ", homedir, slashafter(homedir), subdir, entry == nullptr ? nullptr : "/",
           entry, &text);
}

// name in subdir (null or "": in home).
[[noreturn]] void failremove(const char *subdir, const char *name)
{
    if (subdir == nullptr || *subdir == '\0')
        errexit(111, "install: fatal: ", "unable to remove .../", name, ": ", nullptr, nullptr,
                &syslink);
    errexit(111, "install: fatal: ", "unable to remove .../", subdir, "/", name, ": ", &syslink);
}

// A step that puts an entry at a path below home: all but makehome and owndir.
bool placesentry(const previous::step &s)
{
    return s.operation != previous::op::makehome && s.operation != previous::op::owndir;
}

// subdir, and "/" and file after it unless file is null, in out; false when it does not fit.
bool joined(char *out, const char *subdir, const char *file)
{
    const std::size_t n = subdir == nullptr ? 0 : std::strlen(subdir);
    const std::size_t m = file == nullptr ? 0 : std::strlen(file) + 1;
    if (n + m >= PATH_MAX)
        return false;
    if (n != 0)
        std::memcpy(out, subdir, n);
    if (file != nullptr) {
        out[n] = '/';
        std::memcpy(out + n + 1, file, m - 1);
    }
    out[n + m] = '\0';
    return true;
}

// A file may stand where the other names a directory: the joined paths are compared.
bool samepath(const planb::step &a, const previous::step &b)
{
    static char left[PATH_MAX];
    static char right[PATH_MAX];
    return joined(left, a.subdir, a.file) && joined(right, b.subdir, b.file) &&
           std::strcmp(left, right) == 0;
}

// This plan puts something at the path of the previous step.
bool named(const previous::step &old)
{
    for (std::size_t i = 0; i < planb::stepcount; ++i)
        if (placesentry(planb::steps[i]) && samepath(planb::steps[i], old))
            return true;
    return false;
}

bool putsfile(const previous::step &s)
{
    return s.operation == previous::op::copyinto || s.operation == previous::op::zerofill;
}

// The recorded size and digest of the file that step `at` put in place, its first name's for a
// further name; null when none is recorded.
const previous::sum *sumof(std::size_t at)
{
    const previous::step &s = previous::steps[at];
    std::size_t row = 0;
    for (std::size_t i = 0; i < at; ++i) {
        const previous::step &t = previous::steps[i];
        if (s.operation == previous::op::hardlinkinto && putsfile(t) &&
            samename(t.subdir, s.subdir2) && samename(t.file, s.file2))
            return row < previous::sumcount ? &previous::sums[row] : nullptr;
        row += putsfile(t) ? 1 : 0;
    }
    return putsfile(s) && row < previous::sumcount ? &previous::sums[row] : nullptr;
}

// A directory the previous plan declared its own, or made below one of its own.
bool own(const char *subdir)
{
    for (std::size_t i = 0; i < previous::stepcount; ++i)
        if (previous::steps[i].operation == previous::op::owndir &&
            samename(previous::steps[i].subdir, subdir))
            return true;
    return false;
}

bool same(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// 1: the open file fd has sum's size and bytes; 0: not; -1: a read failed.
int samebytes(std::int32_t fd, const struct stat &st, const previous::sum &sum)
{
    if (static_cast<std::uint64_t>(st.st_size) != sum.size)
        return 0;
    sha256_init(&filesum);
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n == -1 && errno == EINTR))
        if (n > 0)
            sha256_update(&filesum, chunk, static_cast<std::size_t>(n));
    if (n == -1)
        return -1;
    std::uint8_t digest[sha256_size];
    sha256_final(&filesum, digest);
    return std::memcmp(digest, sum.digest, sha256_size) == 0 ? 1 : 0;
}

// name in dirfd, a regular file looked at as st and opened without following a link: 1 when it
// holds sum's bytes, 0 when not, -1 (errno) when it cannot be read.
int holds(std::int32_t dirfd, const char *name, const struct stat &st, const previous::sum &sum)
{
    const std::int32_t fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat opened {};
    if (fd == -1 || fstat(fd, &opened) == -1) {
        const int error = errno;
        if (fd != -1)
            close(fd);
        errno = error;
        return error == ELOOP || error == ENOENT ? 0 : -1;
    }
    const int match = same(opened, st) ? samebytes(fd, opened, sum) : 0;
    const int error = errno;
    close(fd);
    errno = error;
    return match;
}

// Where another user may rename or replace an entry: a directory of someone else, or one
// writable by group or others that is not sticky.
bool othersmaywrite(std::int32_t dirfd)
{
    struct stat d {};
    if (fstat(dirfd, &d) == -1)
        return true;
    if (d.st_uid != 0 && d.st_uid != geteuid())
        return true;
    return (d.st_mode & 022) != 0 && (d.st_mode & S_ISVTX) == 0;
}

// Removes name in dirfd when it is still was, the entry looked at: unlinkat on the kept
// directory after an fstatat that found it there, in a directory where no one else may swap it
// between the two. False when it is not.
bool removechecked(std::int32_t dirfd, const char *subdir, const char *name, const struct stat &was,
                   int flags)
{
    struct stat now {};
    if (fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == -1)
        return errno == ENOENT;
    if (!same(now, was))
        return false;
    if (unlinkat(dirfd, name, flags) == -1) {
        if ((flags & AT_REMOVEDIR) != 0 && (errno == ENOTEMPTY || errno == EEXIST))
            return false;
        failremove(subdir, name);
    }
    if (*subdir == '\0')
        dirchanged(dirfd, {{"unable to remove .../", name, ": "}});
    else
        dirchanged(dirfd, {{"unable to remove .../", subdir, "/", name, ": "}});
    return true;
}

// A path that cannot be examined (a link of another user's on the way, say) is kept, with a line.
void cannotexamine(const char *subdir, const char *name)
{
    say(subdir, name, "cannot examine: ", errtext(errno));
}

// The directory home/subdir (null: home) and what stands at name in it, not followed; false
// when either is gone or cannot be examined.
bool lookat(const char *subdir, const char *name, std::int32_t &dirfd, struct stat &st)
{
    dirfd = placeddir(homedir, subdir);
    if (dirfd == -1) {
        if (errno != ENOENT && errno != ENOTDIR)
            cannotexamine(subdir, name);
        return false;
    }
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        cannotexamine(subdir, name);
    return false;
}

uid_t owner(std::int32_t uid) { return uid == -1 ? geteuid() : static_cast<uid_t>(uid); }

void removefile(const previous::step &s, const previous::sum *sum)
{
    std::int32_t dirfd = -1;
    struct stat st {};
    if (!lookat(s.subdir, s.file, dirfd, st))
        return;
    const char *kept = sum != nullptr && sum->config ? editedline : changedline;
    if (!S_ISREG(st.st_mode) ||
        (s.operation != previous::op::hardlinkinto && st.st_uid != owner(s.uid))) {
        say(s.subdir, s.file, kept);
        return;
    }
    if (sum == nullptr) {
        say(s.subdir, s.file, unrecordedline);
        return;
    }
    const int match = holds(dirfd, s.file, st, *sum);
    if (match == -1) {
        cannotexamine(s.subdir, s.file);
        return;
    }
    if (match == 1 && othersmaywrite(dirfd))
        kept = othersline;
    else if (match == 1 && removechecked(dirfd, s.subdir, s.file, st, 0))
        return;
    say(s.subdir, s.file, kept);
}

void removelink(const previous::step &s)
{
    std::int32_t dirfd = -1;
    struct stat st {};
    if (!lookat(s.subdir, s.file, dirfd, st))
        return;
    static char found[PATH_MAX + 1];
    const ssize_t n = S_ISLNK(st.st_mode) && st.st_uid == geteuid()
                          ? readlinkat(dirfd, s.file, found, PATH_MAX)
                          : -1;
    if (n != -1)
        found[n] = '\0';
    const bool planned = n != -1 && std::strcmp(found, s.target) == 0;
    if (planned && othersmaywrite(dirfd))
        say(s.subdir, s.file, othersline);
    else if (!planned || !removechecked(dirfd, s.subdir, s.file, st, 0))
        say(s.subdir, s.file, changedline);
}

// subdir's parent and its last name.
const char *parentof(const char *subdir, char *parent)
{
    const char *slash = std::strrchr(subdir, '/');
    if (slash == nullptr)
        return nullptr;
    const auto n = static_cast<std::size_t>(slash - subdir);
    std::memcpy(parent, subdir, n);
    parent[n] = '\0';
    return parent;
}

void removedir(const previous::step &s)
{
    static char parent[PATH_MAX];
    const char *up = parentof(s.subdir, parent);
    const char *slash = std::strrchr(s.subdir, '/');
    const char *name = slash == nullptr ? s.subdir : slash + 1;
    std::int32_t dirfd = -1;
    struct stat st {};
    if (!lookat(up, name, dirfd, st))
        return;
    const bool owned = st.st_uid == 0 || st.st_uid == geteuid() ||
                       (s.uid != -1 && st.st_uid == static_cast<uid_t>(s.uid));
    if (!S_ISDIR(st.st_mode) || !owned)
        say(s.subdir, nullptr, changedline);
    else if (othersmaywrite(dirfd))
        say(s.subdir, nullptr, othersline);
    else if (!removechecked(dirfd, up == nullptr ? "" : up, name, st, AT_REMOVEDIR))
        say(s.subdir, nullptr, notemptyline);
}

}  // namespace

// Last step first: what a directory held goes before the directory.
void removeprevious()
{
    for (std::size_t i = previous::stepcount; i-- > 0;) {
        const previous::step &s = previous::steps[i];
        if (!placesentry(s) || named(s))
            continue;
        switch (s.operation) {
        case previous::op::copyinto:
        case previous::op::zerofill:
        case previous::op::hardlinkinto:
            removefile(s, sumof(i));
            break;
        case previous::op::linkinto:
            removelink(s);
            break;
        case previous::op::makesubdir:
            if (own(s.subdir))
                removedir(s);
            break;
        case previous::op::makehome:
        case previous::op::owndir:
            break;
        }
    }
}

// The previous release's copy is compared with what that release put there: the site's edit
// is kept, and the new copy goes beside it, unless the edit made it the new copy already.
const char *configname(std::int32_t dirfd, const char * /*home*/, const char *subdir,
                       const char *file, const plansums::sum *newsum)
{
    std::size_t row = 0;
    for (std::size_t i = 0; i < previous::stepcount; ++i) {
        const previous::step &s = previous::steps[i];
        if (!putsfile(s))
            continue;
        const previous::sum *sum = row < previous::sumcount ? &previous::sums[row] : nullptr;
        ++row;
        if (sum == nullptr || !sum->config || s.operation != previous::op::copyinto ||
            !samename(s.subdir, subdir) || !samename(s.file, file))
            continue;
        struct stat st {};
        if (fstatat(dirfd, file, &st, AT_SYMLINK_NOFOLLOW) == -1 || !S_ISREG(st.st_mode))
            return file;
        const int match = holds(dirfd, file, st, *sum);
        const std::size_t n = std::strlen(file);
        // one that cannot be read is the site's all the same
        if (match == 1 || n + sizeof ".new" > sizeof newname ||
            (match == 0 && newsum != nullptr && holds(dirfd, file, st, *newsum) == 1))
            return file;
        std::memcpy(newname, file, n + 1);
        std::memcpy(newname + n, ".new", sizeof ".new");
        say(subdir, file, "edited since it was installed; the new one is ", newname);
        return newname;
    }
    return file;
}
