// copytree: a tree read by its reader in a child, sent down a pipe as records, and written by root
// from descriptors into a new directory of root's private scratch.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "placeat/placeat.h"
#include "support/errtext.h"
#include "support/fatal.h"
#include "support/iobuf.h"

namespace {

// One entry of the tree; a name (and a link's target, or a file's bytes) follows it.
struct record {
    std::uint32_t kind;  // a kind below
    // Permission, set-id and sticky bits only (07777); the file type travels in kind instead.
    std::uint32_t mode;
    std::uint32_t uid;
    std::uint32_t gid;
    std::int64_t sec;  // modification time
    std::int64_t nsec;
    // Zero for directories and hard links. For a file or a symbolic link exactly this many bytes
    // must follow, since the receiver has no other way to find where the next record starts.
    std::uint64_t size;  // of the bytes after the name
    std::uint64_t dev;   // a hard link's first name has these
    std::uint64_t ino;
    // Counts no NUL, and none is sent. Zero for leavedir and end, above zero for every other kind.
    std::uint32_t namelen;
    std::uint32_t links;  // a file's names
};

constexpr std::uint32_t enterdir = 'd';  // the names up to its leavedir are in it
constexpr std::uint32_t leavedir = 'u';
constexpr std::uint32_t file = 'f';
constexpr std::uint32_t symlink = 'l';
constexpr std::uint32_t hardlink = 'h';  // another name of a file sent before: no bytes
// Lets root tell a finished tree from a stream that merely stopped: end of file without this
// record is a failure.
constexpr std::uint32_t end = 'e';

// Bounds the reader's recursion and the receiver's dirs array alike. Directories at depths 0 to
// 511 below SRC are sent, so dirs[512] is the last slot used.
constexpr int maxdepth = 512;
constexpr std::size_t maxlinked = 1 << 16;  // files of several names
// 4194304 bytes shared by up to 65536 names is 64 each with the NUL, so longer names can fill the
// pool before the table is full.
constexpr std::size_t linkpool = 1 << 22;   // their first names, from DEST

// Used by both sides without conflict: after the fork each process has its own copy.
char buf[1 << 16];

// Descriptors enough for a directory open at every depth on both sides.
void raiselimit()
{
    // Done before the fork, so the child inherits the raised limit. A failure is ignored here;
    // running out shows later as a failed open.
    rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

bool onproc(std::int32_t fd)
{
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// ---- the reader's side ----

struct sender {
    std::int32_t out;
    const char *src;
    char path[PATH_MAX];  // of the entry being read, below src, for its line
    std::size_t len;
    // the files of several names sent so far
    std::uint64_t devs[maxlinked];
    std::uint64_t inos[maxlinked];
    std::size_t nlinked;
};

// Static because the tables are far too large for a stack, and so zeroed: path starts empty and
// nlinked at 0 with no setup.
sender tx;

bool sendbytes(const void *data, std::size_t n)
{
    // The length is narrowed to 32 bits; callers pass at most one buf, 65536 bytes.
    return writeall(syswrite, tx.out, static_cast<const char *>(data),
                    static_cast<std::uint32_t>(n)) == 0;
}

bool sendrecord(std::uint32_t kind, const struct stat &st, const char *name, std::uint64_t size)
{
    // Sent as raw memory: both ends are the same program on either side of a fork, so the layout
    // agrees.
    record r {};
    r.kind = kind;
    r.mode = st.st_mode & 07777;
    r.uid = st.st_uid;
    r.gid = st.st_gid;
    r.sec = st.st_mtim.tv_sec;
    r.nsec = st.st_mtim.tv_nsec;
    r.size = size;
    r.dev = st.st_dev;
    r.ino = st.st_ino;
    r.namelen = static_cast<std::uint32_t>(std::strlen(name));
    r.links = static_cast<std::uint32_t>(st.st_nlink);
    return sendbytes(&r, sizeof r) && sendbytes(name, r.namelen);
}

// The pipe is gone: root's side has stopped and said why.
std::int32_t failclose(std::int32_t fd)
{
    close(fd);
    return -1;
}

// The reader's line for the entry at tx.path.
std::int32_t readfail()
{
    const int saved = errno;
    char shown[2 * PATH_MAX];
    placeat_join(shown, tx.src, tx.path);
    errno = saved;
    return placeat_fail(shown);
}

// For refusals that have no errno. Like readfail it ends the walk: a status other than 0 is passed
// up through every sendentries to sendtree.
std::int32_t readline(const char *what)
{
    char shown[2 * PATH_MAX];
    placeat_join(shown, tx.src, tx.path);
    placeat_say("placeat: ", shown, what, nullptr, nullptr, nullptr, nullptr);
    return 1;
}

// True when an earlier name of this file was sent. Otherwise the file is remembered, or *full is
// set when there is no slot left; *full is untouched for a file already known.
bool seenbefore(const struct stat &st, bool *full)
{
    for (std::size_t i = 0; i < tx.nlinked; ++i)
        if (tx.devs[i] == st.st_dev && tx.inos[i] == st.st_ino)
            return true;
    *full = tx.nlinked == maxlinked;
    if (!*full) {
        tx.devs[tx.nlinked] = st.st_dev;
        tx.inos[tx.nlinked++] = st.st_ino;
    }
    return false;
}

// A regular file's bytes: exactly the size it had when opened.
std::int32_t sendfile(std::int32_t dir, const char *name)
{
    // The name may have changed since sendentry looked at it: a link is not followed, and
    // O_NONBLOCK keeps a FIFO put there from blocking the open.
    const std::int32_t fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd == -1 || fstat(fd, &st) == -1)
        return readfail();
    // Type, size and link count come from the open descriptor, so they describe the very file
    // whose bytes are read.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return readline(": changed while it was read");
    }
    bool full = false;
    if (st.st_nlink > 1 && seenbefore(st, &full)) {
        close(fd);
        return sendrecord(hardlink, st, name, 0) ? 0 : -1;
    }
    // Refused rather than sent: its later names could not be recognised, and each would become a
    // separate copy.
    if (full) {
        close(fd);
        return readline(": too many files of several names");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!sendrecord(file, st, name, size))
        return failclose(fd);
    // The record has promised size bytes. With full reads, 150000 bytes go as 65536, 65536 and
    // 18928; whatever is appended meanwhile is not read.
    for (std::uint64_t left = size; left > 0;) {
        const std::uint32_t want =
            left < sizeof buf ? static_cast<std::uint32_t>(left) : sizeof buf;
        const std::int32_t n = retryop(sysread, fd, buf, want);
        if (n <= 0) {
            // The file shrank or failed partway, and the promise cannot be kept. The walk must
            // stop here, because a further record would be taken for file bytes.
            close(fd);
            return n == 0 ? readline(": changed while it was read") : readfail();
        }
        if (!sendbytes(buf, static_cast<std::size_t>(n)))
            return failclose(fd);
        left -= static_cast<std::uint64_t>(n);
    }
    close(fd);
    return 0;
}

bool pushname(const char *name, std::size_t *saved)
{
    *saved = tx.len;
    const std::size_t n = std::strlen(name);
    // Room for the slash, the name and the NUL. With len 4000 and PATH_MAX 4096 a name of 94 bytes
    // fits (4095 and the NUL), one of 95 does not. On failure the path is unchanged.
    if (tx.len + 1 + n >= sizeof tx.path) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (tx.len > 0)
        tx.path[tx.len++] = '/';
    std::memcpy(tx.path + tx.len, name, n + 1);
    tx.len += n;
    return true;
}

void popname(std::size_t saved)
{
    tx.len = saved;
    tx.path[tx.len] = '\0';
}

std::int32_t sendentries(std::int32_t dir, int depth);

// Sends the directory as a bracket: enterdir, its entries, leavedir. The receiver applies the
// attributes of the enterdir record, taken before the entries were read.
std::int32_t senddir(std::int32_t parent, const char *name, int depth)
{
    const std::int32_t fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat st {};
    if (fd == -1 || fstat(fd, &st) == -1)
        return readfail();
    if (onproc(fd)) {
        close(fd);
        return readline(": refused: it is on the proc file system");
    }
    if (depth >= maxdepth) {
        close(fd);
        return readline(": too deep");
    }
    if (!sendrecord(enterdir, st, name, 0))
        return failclose(fd);
    const std::int32_t status = sendentries(fd, depth + 1);
    close(fd);
    if (status != 0)
        return status;
    // Sent only when all the entries went through; after a failure the stream just ends inside the
    // directory.
    return sendrecord(leavedir, st, "", 0) ? 0 : -1;
}

std::int32_t sendlink(std::int32_t dir, const char *name, const struct stat &st)
{
    char target[PATH_MAX];
    const ssize_t n = readlinkat(dir, name, target, sizeof target);
    if (n == -1)
        return readfail();
    // readlinkat cuts a long target without an error, so a completely filled buffer may be a cut
    // one. The longest accepted is PATH_MAX - 1 bytes, which is also the receiver's limit.
    if (n == static_cast<ssize_t>(sizeof target)) {
        errno = ENAMETOOLONG;
        return readfail();
    }
    return sendrecord(symlink, st, name, static_cast<std::uint64_t>(n)) &&
                   sendbytes(target, static_cast<std::size_t>(n))
               ? 0
               : -1;
}

// One entry of dir, by its kind as it stands now; a kind that is not copied is refused.
std::int32_t sendentry(std::int32_t dir, const char *name, int depth)
{
    struct stat st {};
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == -1)
        return readfail();
    if (S_ISDIR(st.st_mode))
        return senddir(dir, name, depth);
    if (S_ISREG(st.st_mode))
        return sendfile(dir, name);
    if (S_ISLNK(st.st_mode))
        return sendlink(dir, name, st);
    return readline(": neither a directory, a regular file nor a symbolic link");
}

std::int32_t sendentries(std::int32_t dir, int depth)
{
    // closedir closes the descriptor it was given, while dir is still needed for the entries and
    // is closed by the caller; hence the duplicate.
    DIR *const d = fdopendir(dup(dir));
    if (d == nullptr)
        return readfail();
    std::int32_t status = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // Handling the previous entry may have left it set.
        errno = 0;
        // cppcheck-suppress readdirCalled ; one thread
        const dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno != 0)
                status = readfail();
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        std::size_t saved = 0;
        if (!pushname(e->d_name, &saved)) {
            status = readfail();
            break;
        }
        status = sendentry(dir, e->d_name, depth);
        popname(saved);
        if (status != 0)
            break;
    }
    closedir(d);
    return status;
}

// The child: the tree below src, read as the reader, then the end.
[[noreturn]] void sendtree(const char *src, const place_decider &d, const reader &r,
                           std::int32_t out)
{
    // A write after root's side has closed the pipe then fails with EPIPE and comes back as -1,
    // instead of killing the child.
    signal(SIGPIPE, SIG_IGN);
    // Before SRC is opened, so that the walk has the reader's rights and not root's. The child
    // leaves by _exit, which runs none of the exit handlers inherited from the parent.
    if (!placeat_becomereader(r))
        _exit(placeat_fail(src));
    const std::int32_t top = placeat_openasreader(src, true, d);
    if (top == -1)
        _exit(1);
    tx.out = out;
    tx.src = src;
    // Only what is in SRC is sent, no record for SRC itself; DEST therefore keeps the owner and
    // mode that makedest gave it.
    const std::int32_t status = sendentries(top, 0);
    if (status != 0)
        _exit(1);
    struct stat st {};
    _exit(sendrecord(end, st, "", 0) ? 0 : 1);
}

// ---- root's side ----

struct receiver {
    std::int32_t in;
    const char *dest;
    reader r;
    std::int32_t dirs[maxdepth + 1];  // dirs[0] is DEST, dirs[depth] the one written
    record entered[maxdepth + 1];     // of each, set when it is left
    int depth;
    char path[PATH_MAX];  // of the entry being written, below DEST
    std::size_t len;
    std::uint64_t devs[maxlinked];  // files of several names written so far, and
    std::uint64_t inos[maxlinked];  // where in the pool their first names from DEST are
    std::size_t names[maxlinked];
    std::size_t nlinked;
    // NUL-terminated paths end to end, names[] holding their offsets: "a/x" at 0 takes 4 bytes, so
    // the next starts at 4.
    char pool[linkpool];
    std::size_t pooled;
};

// Static for its size, and zeroed once. The link table is not cleared between calls, so one
// process should make one copy only.
receiver rx;

// Fills all n bytes or fails: a pipe may hand over a record in pieces.
bool receive(void *to, std::size_t n)
{
    auto *p = static_cast<char *>(to);
    while (n > 0) {
        const std::int32_t got =
            retryop(sysread, rx.in, p, n < sizeof buf ? static_cast<std::uint32_t>(n) : sizeof buf);
        if (got <= 0) {
            // End of file sets no errno. Callers return -1 without a line of their own, and
            // receivetree decides what to say.
            if (got == 0)
                errno = EPIPE;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::int32_t writefail()
{
    const int saved = errno;
    char shown[2 * PATH_MAX];
    placeat_join(shown, rx.dest, rx.path);
    errno = saved;
    return placeat_fail(shown);
}

std::int32_t writeline(const char *what)
{
    char shown[2 * PATH_MAX];
    placeat_join(shown, rx.dest, rx.path);
    placeat_say("placeat: ", shown, what, nullptr, nullptr, nullptr, nullptr);
    return 1;
}

// Set-id bits only where the reader could have given them: set-user-id on the reader's own
// files, set-group-id of the reader's groups. Root, when no other user decided, gives any.
mode_t allowedmode(const record &rec)
{
    auto mode = static_cast<mode_t>(rec.mode & 07777);
    if (!rx.r.decided)
        return mode;
    // Mode 04755 on a file of uid 1000 stays so when the reader is uid 1000; on a file of uid 0 it
    // becomes 0755.
    if ((mode & S_ISUID) != 0 && rec.uid != rx.r.uid)
        mode &= ~static_cast<mode_t>(S_ISUID);
    if ((mode & S_ISGID) != 0 && !placeat_ingroup(rx.r, rec.gid))
        mode &= ~static_cast<mode_t>(S_ISGID);
    return mode;
}

// Owner first: changing the owner clears set-id bits; the times last, after every change.
bool apply(std::int32_t fd, const record &rec)
{
    // The access time is set to the modification time too; the source's own is not sent.
    const timespec times[2] = {{rec.sec, rec.nsec}, {rec.sec, rec.nsec}};
    return fchown(fd, rec.uid, rec.gid) == 0 && fchmod(fd, allowedmode(rec)) == 0 &&
           futimens(fd, times) == 0;
}

std::int32_t writefile(const record &rec, const char *name)
{
    const std::int32_t dir = rx.dirs[rx.depth];
    // O_EXCL makes a name sent twice an error rather than an overwrite. The file stays 0600 until
    // its bytes are complete.
    const std::int32_t fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd == -1)
        return writefail();
    for (std::uint64_t left = rec.size; left > 0;) {
        const std::size_t n = left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf;
        if (!receive(buf, n)) {
            close(fd);
            return -1;
        }
        if (writeall(syswrite, fd, buf, static_cast<std::uint32_t>(n)) == -1) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return writefail();
        }
        left -= n;
    }
    // fsync comes after apply so that it covers owner, mode and times as well as the data.
    if (!apply(fd, rec) || fsync(fd) == -1) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return writefail();
    }
    close(fd);
    if (rec.links < 2)
        return 0;
    // Registered only once the file is whole. A file whose other names lie outside the tree takes
    // a slot too, since its link count is all that is known.
    if (rx.nlinked == maxlinked || rx.pooled + rx.len + 1 > sizeof rx.pool)
        return writeline(": too many files of several names");
    rx.devs[rx.nlinked] = rec.dev;
    rx.inos[rx.nlinked] = rec.ino;
    rx.names[rx.nlinked++] = rx.pooled;
    std::memcpy(rx.pool + rx.pooled, rx.path, rx.len + 1);
    rx.pooled += rx.len + 1;
    return 0;
}

std::int32_t writehardlink(const record &rec, const char *name)
{
    for (std::size_t i = 0; i < rx.nlinked; ++i) {
        if (rx.devs[i] != rec.dev || rx.inos[i] != rec.ino)
            continue;
        // The stored name is relative to DEST, hence dirs[0]. Nothing is applied afterwards: the
        // new name shares the first one's inode, already finished.
        if (linkat(rx.dirs[0], rx.pool + rx.names[i], rx.dirs[rx.depth], name, 0) == -1)
            return writefail();
        return 0;
    }
    return writeline(": another name of a file that was not read");
}

std::int32_t writesymlink(const record &rec, const char *name)
{
    char target[PATH_MAX];
    // Checked before receiving, as size comes from the stream and target must still have room for
    // the NUL.
    if (rec.size >= sizeof target)
        return writeline(": a symbolic link too long");
    if (!receive(target, rec.size))
        return -1;
    target[rec.size] = '\0';
    if (std::strlen(target) != rec.size)
        return writeline(": a symbolic link with a NUL byte");
    const std::int32_t dir = rx.dirs[rx.depth];
    const timespec times[2] = {{rec.sec, rec.nsec}, {rec.sec, rec.nsec}};
    if (symlinkat(target, dir, name) == -1 ||
        fchownat(dir, name, rec.uid, rec.gid, AT_SYMLINK_NOFOLLOW) == -1 ||
        utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) == -1)
        return writefail();
    return 0;
}

std::int32_t writeenter(const record &rec, const char *name)
{
    // Root's own check, independent of the reader's: it keeps the increment below inside dirs and
    // entered.
    if (rx.depth >= maxdepth)
        return writeline(": too deep");
    const std::int32_t dir = rx.dirs[rx.depth];
    if (mkdirat(dir, name, 0700) == -1)
        return writefail();
    const std::int32_t fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd == -1)
        return writefail();
    rx.dirs[++rx.depth] = fd;
    rx.entered[rx.depth] = rec;
    return 0;
}

// A directory is done: its owner, mode and times, and it goes to the changes to force to disk.
std::int32_t changed(std::int32_t dir)
{
    place_words failed {};
    const place_words words {{rx.dest, rx.len > 0 ? "/" : nullptr, rx.path, nullptr, nullptr}};
    // The descriptor is handed over as owned and is not closed here, so it stays available for the
    // sync at the end.
    if (place_keep(-2, "", dir, true) == -1 || place_changed(dir, words, &failed) == -1) {
        placeat_say("placeat: ", failed.s[0], failed.s[1], failed.s[2], ": ", errtext(errno),
                    nullptr);
        return 1;
    }
    return 0;
}

std::int32_t writeleave()
{
    // entered[0] is never filled, so going on would put empty attributes on DEST.
    if (rx.depth == 0)
        return writeline(": a directory left that was not entered");
    // Only now, because making entries in the directory would have changed its modification time
    // again.
    if (!apply(rx.dirs[rx.depth], rx.entered[rx.depth]))
        return writefail();
    const std::int32_t status = changed(rx.dirs[rx.depth]);
    --rx.depth;
    return status;
}

// A plain name of one entry, as the reader must send it.
bool plainname(const char *name, std::uint32_t n)
{
    // Root uses the name in calls relative to a directory, where a slash or ".." would lead out of
    // it. The strlen test refuses a NUL inside the announced length.
    return n > 0 && n <= NAME_MAX && std::strlen(name) == n && std::strchr(name, '/') == nullptr &&
           std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// One record: 0 written, 2 the end, 1 failed with its line, -1 the reader's stream broken.
std::int32_t writerecord()
{
    record rec {};
    char name[NAME_MAX + 1];
    if (!receive(&rec, sizeof rec))
        return -1;
    const bool named = rec.kind != leavedir && rec.kind != end;
    // Must precede the receive below: name holds NAME_MAX bytes and the NUL.
    if (rec.namelen > NAME_MAX || (named ? rec.namelen == 0 : rec.namelen != 0))
        return writeline(": a record of the reader that is not one");
    if (!receive(name, rec.namelen))
        return -1;
    name[rec.namelen] = '\0';
    if (named && !plainname(name, rec.namelen))
        return writeline(": a name of the reader that is not one");
    if (rec.kind == end)
        return rx.depth == 0 ? 2 : writeline(": the tree ended inside a directory");
    if (rec.kind == leavedir) {
        const std::int32_t status = writeleave();
        // Cut after writeleave, whose messages need the directory's path: "a/b" becomes "a", and
        // "a" becomes empty.
        while (rx.len > 0 && rx.path[rx.len - 1] != '/')
            --rx.len;
        rx.len -= rx.len > 0 ? 1 : 0;
        rx.path[rx.len] = '\0';
        return status;
    }
    const std::size_t saved = rx.len;
    if (rx.len + 1 + rec.namelen >= sizeof rx.path)
        return writeline(": a name too long");
    if (rx.len > 0)
        rx.path[rx.len++] = '/';
    std::memcpy(rx.path + rx.len, name, rec.namelen + 1);
    rx.len += rec.namelen;
    std::int32_t status = 0;
    // The path is left extended on purpose, so that the entries to come are named below this
    // directory; its leavedir record cuts it back.
    if (rec.kind == enterdir)
        return writeenter(rec, name);
    if (rec.kind == file)
        status = writefile(rec, name);
    else if (rec.kind == symlink)
        status = writesymlink(rec, name);
    else if (rec.kind == hardlink)
        status = writehardlink(rec, name);
    else
        status = writeline(": a record of the reader that is not one");
    rx.len = saved;
    rx.path[rx.len] = '\0';
    return status;
}

// DEST: a new directory in a directory of root's that no one else may write, reached held
// still; root's and 0700, so that no one else reaches the copy.
std::int32_t makedest(const char *dest, std::int32_t *parent)
{
    char dir[PATH_MAX];
    const char *slash = std::strrchr(dest, '/');
    // dest must contain a slash. "/a/b" gives n = 2 and the parent "/a"; "/x" gives n = 0, handled
    // below as "/".
    const auto n = static_cast<std::size_t>(slash - dest);
    if (n >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(dir, dest, n);
    dir[n == 0 ? 1 : n] = '\0';
    if (n == 0)
        dir[0] = '/';
    reached top {};
    if (placeat_reachdir(dir, &top) != 0)
        return -2;
    struct stat st {};
    if (fstat(top.fd, &st) == -1)
        return -1;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        placeat_say("placeat: ", dest, ": not in a directory of root's that no one else may write",
                    nullptr, nullptr, nullptr, nullptr);
        return -2;
    }
    // Fails when the name exists, so a copy is never merged into an older directory. Results: a
    // descriptor, -1 with errno for the caller to report, or -2 when nothing more is to be
    // reported.
    if (mkdirat(top.fd, slash + 1, 0700) == -1)
        return -1;
    *parent = top.fd;
    return openat(top.fd, slash + 1, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

std::int32_t receivetree(pid_t child)
{
    std::int32_t status = 0;
    do
        status = writerecord();
    while (status == 0);
    if (status == 2)
        return placeat_waitreader(child);
    // The child may be blocked writing to a pipe that nobody reads now but which is still open
    // here; without the kill the wait could last forever.
    if (status == 1)
        kill(child, SIGKILL);
    const std::int32_t reader = placeat_waitreader(child);
    // Only when the child ended well; otherwise its failure already explains the short stream.
    if (status == -1 && reader == 0)
        placeat_say("placeat: ", rx.dest, ": the reader's records ended early", nullptr, nullptr,
                    nullptr, nullptr);
    return 1;
}

}  // namespace

std::int32_t placeat_copytree(const char *src, const char *dest)
{
    raiselimit();
    place_decider d {};
    const std::int32_t top = placeat_openjudged(src, true, &d);
    if (top == -1)
        return 1;
    // Opened only to learn who decides the path and thus who the reader is; the child opens SRC
    // again with that user's rights.
    close(top);
    if (!placeat_readerof(d, &rx.r))
        return placeat_fail(src);
    std::int32_t parent = -1;
    const std::int32_t destfd = makedest(dest, &parent);
    if (destfd == -2)
        return 1;
    if (destfd == -1)
        return placeat_fail(dest);
    rx.dest = dest;
    rx.dirs[0] = destfd;
    std::int32_t pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) == -1)
        return placeat_fail("pipe");
    const pid_t child = fork();
    if (child == -1)
        return placeat_fail("fork");
    if (child == 0) {
        // While the child held a read end itself, it would never get EPIPE. It has no use for
        // root's two directories either.
        close(pipefd[0]);
        close(destfd);
        close(parent);
        sendtree(src, d, rx.r, pipefd[1]);
    }
    // As long as this end stayed open here, the end of the child's output would never show as end
    // of file.
    close(pipefd[1]);
    rx.in = pipefd[0];
    if (receivetree(child) != 0)
        return 1;
    place_words failed {};
    // DEST gained entries and its parent gained DEST, so both must reach the disk; success is
    // returned only after place_syncall.
    if (changed(destfd) != 0 || changed(parent) != 0)
        return 1;
    if (place_syncall(&failed) == -1) {
        placeat_say("placeat: ", failed.s[0], failed.s[1], failed.s[2], ": ", errtext(errno),
                    nullptr);
        return 1;
    }
    return 0;
}
