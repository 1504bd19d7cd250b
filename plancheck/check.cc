#include "plancheck/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plancheck/overrides.h"
#include "planview/showbytes.h"
#include "support/errtext.h"
#include "support/place.h"

namespace check {

namespace {

// A configuration file's contents are the site's to change, unless the build
// says that the checkers compare them too.
constexpr bool configcontents = CHECK_CONFIG_CONTENTS != 0;

// Reads of this size whatever the file's: the memory stays flat.
constexpr std::size_t chunksize = 65536;
char chunk[chunksize];

bool differed;
bool unexamined;
int writeerror;
std::size_t sumsused;

// The one directory kept open below a base, and the step's base and subdir it is for.
dir entered = {-1, 0};
std::int32_t enteredbase = -1;
const char *enteredsubdir;

void noteerror()
{
    if (writeerror == 0 && std::ferror(stdout) != 0)
        writeerror = errno != 0 ? errno : EIO;
}

void showpath(const path &p)
{
    for (std::size_t i = 0; i < p.count; ++i) {
        if (i > 0)
            planview::showslash(stdout, p.pieces[i - 1]);
        planview::showbytes(stdout, p.pieces[i]);
    }
}

// "PATH: what (plan X, found Y)"
void differ(const path &p, const char *what, const char *plan, const char *found)
{
    showpath(p);
    std::printf(": %s (plan ", what);
    planview::showbytes(stdout, plan);
    std::fputs(", found ", stdout);
    planview::showbytes(stdout, found);
    std::fputs(")\n", stdout);
    noteerror();
    differed = true;
}

}  // namespace

void cannotexamine(const path &p, std::int32_t error)
{
    showpath(p);
    std::printf(": cannot examine: %s\n", errtext(error));
    noteerror();
    unexamined = true;
}

void note(const path &p, const char *what)
{
    showpath(p);
    std::printf(": %s\n", what);
    noteerror();
    differed = true;
}

// A line of its own for what errtext has no number for.
void cannotexamine(const path &p, const char *why)
{
    showpath(p);
    std::fputs(": cannot examine: ", stdout);
    planview::showbytes(stdout, why);
    std::fputc('\n', stdout);
    noteerror();
    unexamined = true;
}

namespace {

// p's bytes as the listings join them, and as dpkg names the path.
bool joined(const path &p, char *out, std::size_t size)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < p.count; ++i) {
        const std::size_t n = std::strlen(p.pieces[i]);
        const bool slash = i > 0 && (used == 0 || out[used - 1] != '/');
        if (used + (slash ? 1 : 0) + n >= size)
            return false;
        if (slash)
            out[used++] = '/';
        std::memcpy(out + used, p.pieces[i], n);
        used += n;
    }
    out[used] = '\0';
    return true;
}

// What the step of each directory of the plan found there: a directory (its
// device and inode) or something else, already reported. A later look at the
// same path holds what it finds against it, so that a directory exchanged
// between two looks is never taken for the one that was checked.
struct seendir {
    std::size_t name;  // offset in seennames
    dev_t dev;
    ino_t ino;
    bool isdir;
};
char *seennames;
std::size_t seenused;
std::size_t seensize;
seendir *seen;
std::size_t seencount;
std::size_t seencap;

bool grow(void **block, std::size_t *cap, std::size_t need, std::size_t unit)
{
    if (need <= *cap)
        return true;
    const std::size_t cap2 = need * 2;
    void *grown = std::realloc(*block, cap2 * unit);
    if (grown == nullptr)
        return false;
    *block = grown;
    *cap = cap2;
    return true;
}

// Notes what the step of directory p found: st, or null for no directory.
void see(const path &p, const struct stat *st)
{
    char name[PATH_MAX];
    if (!joined(p, name, sizeof name))
        return;
    const std::size_t n = std::strlen(name) + 1;
    void *names = seennames;
    void *dirs = seen;
    if (!grow(&names, &seensize, seenused + n, 1) ||
        !grow(&dirs, &seencap, seencount + 1, sizeof *seen)) {
        seennames = static_cast<char *>(names);
        seen = static_cast<seendir *>(dirs);
        cannotexamine(p, ENOMEM);
        return;
    }
    seennames = static_cast<char *>(names);
    seen = static_cast<seendir *>(dirs);
    std::memcpy(seennames + seenused, name, n);
    seen[seencount++] = {seenused, st != nullptr ? st->st_dev : 0, st != nullptr ? st->st_ino : 0,
                         st != nullptr};
    seenused += n;
}

// What the step of directory p found, the latest look; null if none looked.
const seendir *seenat(const path &p)
{
    char name[PATH_MAX];
    if (!joined(p, name, sizeof name))
        return nullptr;
    for (std::size_t i = seencount; i > 0; --i)
        if (std::strcmp(seennames + seen[i - 1].name, name) == 0)
            return &seen[i - 1];
    return nullptr;
}

// Whether a directory above p was found to be something else, and said so.
bool belowother(const path &p)
{
    char name[PATH_MAX];
    if (!joined(p, name, sizeof name))
        return false;
    for (std::size_t i = 0; i < seencount; ++i) {
        const char *above = seennames + seen[i].name;
        const std::size_t n = std::strlen(above);
        if (!seen[i].isdir && std::strncmp(above, name, n) == 0 &&
            (name[n] == '/' || (n > 0 && above[n - 1] == '/' && name[n] != '\0')))
            return true;
    }
    return false;
}

struct kind {
    std::uint32_t type;
    const char *name;
};

constexpr kind kinds[] = {
    {S_IFDIR, "directory"},    {S_IFREG, "file"},    {S_IFLNK, "link"},
    {S_IFIFO, "fifo"},         {S_IFSOCK, "socket"}, {S_IFCHR, "character device"},
    {S_IFBLK, "block device"},
};

// The word of the outputs for the type of mode.
const char *kindname(std::uint32_t mode)
{
    for (const kind &k : kinds)
        // cppcheck-suppress useStlAlgorithm ; the lookup is a plain loop over the table
        if ((mode & S_IFMT) == k.type)
            return k.name;
    return "unknown type";
}

// A path that is not there is missing, and so is one below a directory of the
// plan found to be something else (a link that the walk does not follow, say):
// its line told what stands there. One whose lookup failed otherwise could not
// be examined.
void notfound(const path &p, std::int32_t error, std::uint32_t type)
{
    if (error == ENOENT || error == ENOTDIR || belowother(p))
        differ(p, "missing", kindname(type), "nothing");
    else
        cannotexamine(p, error);
}

// Whether name in at has the plan's type; a difference is reported.
bool typed(const struct stat &st, const path &p, std::uint32_t type)
{
    if ((st.st_mode & S_IFMT) == type)
        return true;
    differ(p, "type", kindname(type), kindname(st.st_mode));
    return false;
}

void number(char *out, std::size_t size, const char *form, unsigned long long n)
{
    std::snprintf(out, size, form, n);
}

// The database's override of p, read at the first path checked; a database
// that cannot be read is told once, and the plan's values hold.
const overrides::entry *overridden(const path &p)
{
    char why[160];
    const int error = overrides::load(why, sizeof why);
    const char *pieces[] = {overrides::database};
    if (error != 0 && why[0] != '\0')
        cannotexamine({pieces, 1}, why);
    else if (error != 0)
        cannotexamine({pieces, 1}, error);
    char name[PATH_MAX];
    return joined(p, name, sizeof name) ? overrides::find(name) : nullptr;
}

// The plan's owner, group and mode, or those that dpkg's database gives instead.
void owners(const struct stat &st, const path &p, std::int32_t uid, std::int32_t gid,
            std::uint32_t mode)
{
    if (const overrides::entry *o = overridden(p)) {
        uid = static_cast<std::int32_t>(o->uid);
        gid = static_cast<std::int32_t>(o->gid);
        mode = o->mode;
    }
    char plan[32];
    char found[32];
    if (uid != -1 && st.st_uid != static_cast<uid_t>(uid)) {
        number(plan, sizeof plan, "%llu", static_cast<std::uint32_t>(uid));
        number(found, sizeof found, "%llu", st.st_uid);
        differ(p, "owner", plan, found);
    }
    if (gid != -1 && st.st_gid != static_cast<gid_t>(gid)) {
        number(plan, sizeof plan, "%llu", static_cast<std::uint32_t>(gid));
        number(found, sizeof found, "%llu", st.st_gid);
        differ(p, "group", plan, found);
    }
    if ((st.st_mode & 07777) != mode) {
        number(plan, sizeof plan, "0%03llo", mode);
        number(found, sizeof found, "0%03llo", st.st_mode & 07777);
        differ(p, "mode", plan, found);
    }
}

void hex(char *out, const std::uint8_t *digest)
{
    for (std::size_t i = 0; i < plansums::digestsize; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

// The bytes of the open file fd, read in chunks, against the recorded digest.
void comparebytes(std::int32_t fd, const path &p, const plansums::sum &sum)
{
    static EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        cannotexamine(p, ENOMEM);
        return;
    }
    ssize_t n = 0;
    while ((n = read(fd, chunk, chunksize)) > 0 || (n == -1 && errno == EINTR))
        if (n > 0)
            EVP_DigestUpdate(ctx, chunk, static_cast<std::size_t>(n));
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (n == -1) {
        cannotexamine(p, errno);
        return;
    }
    EVP_DigestFinal_ex(ctx, digest, &len);
    if (std::memcmp(digest, sum.digest, plansums::digestsize) != 0) {
        char plan[2 * plansums::digestsize + 1];
        char found[2 * plansums::digestsize + 1];
        hex(plan, sum.digest);
        hex(found, digest);
        differ(p, "digest", plan, found);
    }
}

void comparesize(std::int32_t fd, const struct stat &st, const path &p, const plansums::sum &sum)
{
    // another size has other bytes: the digest is compared only at the plan's size
    if (static_cast<std::uint64_t>(st.st_size) == sum.size) {
        comparebytes(fd, p, sum);
        return;
    }
    char plan[32];
    char found[32];
    number(plan, sizeof plan, "%llu", sum.size);
    number(found, sizeof found, "%llu", static_cast<unsigned long long>(st.st_size));
    differ(p, "size", plan, found);
}

// What the entry name of the directory fd is: "TYPE MODE UID:GID". False when
// it is gone since it was listed; a lookup that fails otherwise is reported.
bool described(std::int32_t fd, const char *name, const path &p, char *out, std::size_t size)
{
    struct stat st {};
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
        if (errno != ENOENT)
            cannotexamine(p, errno);
        return false;
    }
    std::snprintf(out, size, "%s 0%03o %u:%u", kindname(st.st_mode),
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid));
    return true;
}

int byname(const void *a, const void *b)
{
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

bool named(const char *name, const char *const *names, std::size_t count)
{
    return count > 0 && std::bsearch(&name, names, count, sizeof *names, byname) != nullptr;
}

// Names of one directory that the plan does not give, as one block of
// NUL-ended names and a list of them in byte order, so that the report is the
// same on every file system: at most one directory's names are held at a time.
struct extralist {
    char *text;
    std::size_t used;
    std::size_t size;
    const char **sorted;
    std::size_t count;
};

bool addname(extralist &l, const char *name)
{
    const std::size_t n = std::strlen(name) + 1;
    if (l.used + n > l.size) {
        const std::size_t size = (l.size + n) * 2;
        char *grown = static_cast<char *>(std::realloc(l.text, size));
        if (grown == nullptr)
            return false;
        l.text = grown;
        l.size = size;
    }
    std::memcpy(l.text + l.used, name, n);
    l.used += n;
    ++l.count;
    return true;
}

// The names read from the directory fd (closed here) that the plan does not
// give; ENOMEM or a read's error in error.
extralist unnamed(std::int32_t fd, const char *const *names, std::size_t count, int &error)
{
    extralist l {nullptr, 0, 0, nullptr, 0};
    DIR *d = fdopendir(fd);
    error = d == nullptr ? errno : 0;
    if (d == nullptr)
        close(fd);
    errno = 0;
    // cppcheck-suppress readdirCalled ; one thread, and readdir_r is obsolete
    while (const dirent *e = d == nullptr ? nullptr : readdir(d)) {
        const char *name = e->d_name;
        const bool dots =
            name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
        if (!dots && !named(name, names, count) && !addname(l, name)) {
            error = ENOMEM;
            break;
        }
        errno = 0;
    }
    if (d != nullptr && error == 0)
        error = errno;
    if (d != nullptr)
        ::closedir(d);
    l.sorted =
        l.count > 0 ? static_cast<const char **>(std::malloc(l.count * sizeof *l.sorted)) : nullptr;
    if (l.count > 0 && l.sorted == nullptr)
        error = ENOMEM;
    for (std::size_t i = 0, at = 0; l.sorted != nullptr && i < l.count; ++i) {
        l.sorted[i] = l.text + at;
        at += std::strlen(l.text + at) + 1;
    }
    if (l.sorted != nullptr)
        std::qsort(static_cast<void *>(l.sorted), l.count, sizeof *l.sorted, byname);
    return l;
}

// An own directory that could not be opened: its step said what stands there,
// unless that step found a directory, which is gone or replaced since; then
// what stands there now is told, never nothing.
void ownunopened(dir base, const char *subdir, const path &p, std::int32_t error,
                 const seendir *step)
{
    const bool notdir = error == ENOENT || error == ENOTDIR || error == ELOOP || error == EACCES;
    if (step == nullptr && notdir && error != EACCES)
        return;  // no step of its own: each path the plan names below it is reported
    if (step != nullptr && !step->isdir && notdir)
        return;
    const char *last = nullptr;
    const dir parent = subdir == nullptr ? dir {-1, error} : openparent(base, subdir, &last);
    struct stat st {};
    const bool looked = parent.fd != -1 && fstatat(parent.fd, last, &st, AT_SYMLINK_NOFOLLOW) == 0;
    const std::int32_t lookerror = parent.fd == -1 ? parent.error : errno;
    closedir(parent);
    if (!notdir || (looked && S_ISDIR(st.st_mode) && error == EACCES))
        cannotexamine(p, error);  // a directory the walk may not enter, as a mode of 0
    else if (looked && S_ISDIR(st.st_mode))
        cannotexamine(p, "replaced while it was checked");  // something else stood there meanwhile
    else if (!looked)
        notfound(p, lookerror == ENOENT || lookerror == ENOTDIR ? lookerror : error, S_IFDIR);
    else
        typed(st, p, S_IFDIR);
}

constexpr std::size_t maxpieces = 24;  // the longest path of a step, and one name more

// Each entry of the open directory fd that the plan does not name, reported
// with what it is; a directory once, not walked. fd is closed here.
void extras(std::int32_t fd, const path &p, const char *const *names, std::size_t count)
{
    const std::int32_t again = dup(fd);  // for the entries' status, once fd is the listing's
    int error = again == -1 ? errno : 0;
    if (again == -1) {
        close(fd);
        cannotexamine(p, error);
        return;
    }
    extralist l = unnamed(fd, names, count, error);
    const char *pieces[maxpieces];
    const std::size_t n = p.count < maxpieces ? p.count : maxpieces - 1;
    std::memcpy(pieces, p.pieces, n * sizeof *pieces);
    for (std::size_t i = 0; l.sorted != nullptr && i < l.count; ++i) {
        pieces[n] = l.sorted[i];
        const path entry = {pieces, n + 1};
        char found[96];
        if (described(again, l.sorted[i], entry, found, sizeof found))
            differ(entry, "extra", "none", found);
    }
    std::free(static_cast<void *>(l.sorted));
    std::free(l.text);
    close(again);
    if (error != 0)
        cannotexamine(p, error);
}

}  // namespace

dir enter(dir base, const char *subdir)
{
    if (base.fd == -1 || subdir == nullptr)
        return base;
    if (entered.fd != -1 && enteredbase == base.fd && std::strcmp(enteredsubdir, subdir) == 0)
        return entered;
    if (entered.fd != -1)
        close(entered.fd);
    const std::int32_t fd = place_openbeneath(base.fd, subdir);
    entered = {fd, fd == -1 ? errno : 0};
    enteredbase = base.fd;
    enteredsubdir = subdir;
    return entered;
}

dir opendir(dir base, const char *p)
{
    if (base.fd == -1)
        return base;
    const std::int32_t fd =
        base.fd == AT_FDCWD ? place_openpath(base.fd, p) : place_openbeneath(base.fd, p);
    return {fd, fd == -1 ? errno : 0};
}

dir openname(dir parent, const char *name)
{
    if (parent.fd == -1)
        return parent;
    const std::int32_t fd = place_opendir(parent.fd, name);
    return {fd, fd == -1 ? errno : 0};
}

void closedir(dir d)
{
    if (d.fd != -1 && d.fd != AT_FDCWD)
        close(d.fd);
}

dir openparent(dir base, const char *p, const char **last)
{
    *last = p;
    if (base.fd == -1)
        return base;
    if (base.fd == AT_FDCWD) {
        const std::int32_t fd = place_openparent(base.fd, p, last);
        return {fd, fd == -1 ? errno : 0};
    }
    const char *slash = std::strrchr(p, '/');
    char parent[PATH_MAX] = ".";
    if (slash != nullptr && static_cast<std::size_t>(slash - p) >= sizeof parent)
        return {-1, ENAMETOOLONG};
    if (slash != nullptr) {
        std::memcpy(parent, p, static_cast<std::size_t>(slash - p));
        parent[slash - p] = '\0';
        *last = slash + 1;
    }
    return opendir(base, parent);
}

void checkdir(dir parent, const char *name, dir opened, const path &p, std::int32_t uid,
              std::int32_t gid, std::uint32_t mode)
{
    struct stat st {};
    if (opened.fd != -1) {
        // opened with O_DIRECTORY: a directory
        // a directory whose look failed is not taken for something else below it
        if (fstat(opened.fd, &st) == -1) {
            cannotexamine(p, errno);
        } else {
            see(p, &st);
            owners(st, p, uid, gid, mode);
        }
        close(opened.fd);
        return;
    }
    // why it could not be opened: nothing there, something else, or a link not followed
    const bool looked = parent.fd != -1 && fstatat(parent.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    const std::int32_t error = parent.fd == -1 ? parent.error : errno;
    see(p, looked && S_ISDIR(st.st_mode) ? &st : nullptr);
    if (!looked) {
        notfound(p, error, S_IFDIR);
        return;
    }
    // a directory that cannot be opened (mode 0, say) still shows its own owner and mode
    if (typed(st, p, S_IFDIR))
        owners(st, p, uid, gid, mode);
}

// Opened without following a link and without waiting on a FIFO or a device,
// and its type taken from the descriptor before a byte is read.
void checkfile(dir at, const char *name, const path &p, std::int32_t uid, std::int32_t gid,
               std::uint32_t mode, const plansums::sum *sum)
{
    struct stat st {};
    if (at.fd == -1) {
        notfound(p, at.error, S_IFREG);
        return;
    }
    const std::int32_t fd =
        ::openat(at.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        const std::int32_t error = errno;
        // a link (ELOOP) or a socket (ENXIO) is told by its type; gone since, it is missing
        const bool looked = error != ENOENT && fstatat(at.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (looked && !S_ISREG(st.st_mode))
            typed(st, p, S_IFREG);
        else
            notfound(p, !looked && errno == ENOENT ? ENOENT : error, S_IFREG);
        return;
    }
    if (fstat(fd, &st) == -1)
        cannotexamine(p, errno);
    else if (typed(st, p, S_IFREG)) {
        owners(st, p, uid, gid, mode);
        if (sum != nullptr && (!sum->config || configcontents))
            comparesize(fd, st, p, *sum);
    }
    close(fd);
}

void checklink(dir at, const char *name, const path &p, const char *target)
{
    struct stat st {};
    if (at.fd == -1) {
        notfound(p, at.error, S_IFLNK);
        return;
    }
    if (fstatat(at.fd, name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
        notfound(p, errno, S_IFLNK);
        return;
    }
    if (!typed(st, p, S_IFLNK))
        return;
    char found[PATH_MAX + 1];
    const ssize_t n = readlinkat(at.fd, name, found, PATH_MAX);
    if (n == -1) {
        notfound(p, errno, S_IFLNK);  // gone since its look, it is missing
        return;
    }
    found[n] = '\0';
    if (std::strcmp(found, target) != 0)
        differ(p, "target", target, found);
}

// Not opened: its bytes are the first name's when its inode is, and that
// name's own step compares them.
void checkfurther(dir at, const char *name, const path &p, std::int32_t uid, std::int32_t gid,
                  std::uint32_t mode, dir base2, const char *subdir2, const char *name2)
{
    struct stat st {};
    if (at.fd == -1) {
        notfound(p, at.error, S_IFREG);
        return;
    }
    if (fstatat(at.fd, name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
        notfound(p, errno, S_IFREG);
        return;
    }
    if (!typed(st, p, S_IFREG))
        return;
    owners(st, p, uid, gid, mode);
    // a first name that is not a file is reported at its own step
    struct stat first {};
    const dir at2 = subdir2 == nullptr ? base2 : opendir(base2, subdir2);
    const bool found = at2.fd != -1 && fstatat(at2.fd, name2, &first, AT_SYMLINK_NOFOLLOW) == 0;
    if (subdir2 != nullptr && at2.fd != -1)
        close(at2.fd);
    if (!found || !S_ISREG(first.st_mode) ||
        (first.st_dev == st.st_dev && first.st_ino == st.st_ino))
        return;
    char plan[32];
    char other[32];
    number(plan, sizeof plan, "%llu", first.st_ino);
    number(other, sizeof other, "%llu", st.st_ino);
    differ(p, "inode", plan, other);
}

void checkown(dir base, const char *subdir, const path &p, const char *const *names,
              std::size_t count)
{
    // a description of its own: the walk's descriptor keeps its offset
    const std::int32_t fd = base.fd == -1 ? -1
                            : subdir == nullptr
                                ? ::openat(base.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                : place_openbeneath(base.fd, subdir);
    const std::int32_t error = fd == -1 ? base.fd == -1 ? base.error : errno : 0;
    const seendir *step = seenat(p);
    struct stat st {};
    if (fd == -1) {
        ownunopened(base, subdir, p, error, step);
        return;
    }
    // the directory its step checked, or the extras would be another's
    if (step != nullptr && step->isdir &&
        (fstat(fd, &st) == -1 || st.st_dev != step->dev || st.st_ino != step->ino)) {
        close(fd);
        cannotexamine(p, "replaced while it was checked");
        return;
    }
    extras(fd, p, names, count);
}

const plansums::sum *nextsum()
{
    const std::size_t i = sumsused++;
    return i < plansums::sumcount ? &plansums::sums[i] : nullptr;
}

int status(const char *tool)
{
    if (std::fflush(stdout) != 0 || writeerror != 0) {
        const int error = writeerror != 0 ? writeerror : errno;
        std::fprintf(stderr, "%s: cannot write the report: %s\n", tool, errtext(error));
        return 2;
    }
    return unexamined ? 2 : differed ? 1 : 0;
}

}  // namespace check
