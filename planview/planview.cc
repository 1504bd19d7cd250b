#include "planview/planview.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "planview/showbytes.h"

namespace planview {

char *dirnames[dirslots];
std::int32_t dircount = 0;

// The cause of the first failed write of the listing, taken while errno holds
// it: a listing longer than the stream's buffer is written as it goes, and a
// later write, or the last flush, may well succeed.
static int writeerror = 0;

static void notewriteerror()
{
    if (writeerror == 0 && std::ferror(stdout) != 0)
        writeerror = errno != 0 ? errno : EIO;
}

// Normal exit, so that listing lines already written still reach stdout.
[[noreturn]] static void fail(const char *message)
{
    std::fputs(message, stderr);
    std::exit(1);
}

static void registrycheck()
{
    if (dircount > dirslots - 1)
        fail("planview: error: Too many open directories!\n");
}

static const char *storedpath(plana::dirhandle handle)
{
    if (handle < 0 || handle >= dircount)
        fail("planview: error: Unknown directory handle!\n");
    return dirnames[handle];
}

static plana::dirhandle store(char *path)
{
    if (path == nullptr)
        fail("planview: error: Out of memory!\n");
    dirnames[dircount] = path;
    return dircount++;
}

static void permchars(char *out, std::uint32_t mode, std::uint32_t read, std::uint32_t write,
                      std::uint32_t exec, std::uint32_t special, char set, char unset)
{
    out[0] = (mode & read) != 0 ? 'r' : '-';
    out[1] = (mode & write) != 0 ? 'w' : '-';
    if ((mode & special) != 0)
        out[2] = (mode & exec) != 0 ? set : unset;
    else
        out[2] = (mode & exec) != 0 ? 'x' : '-';
}

static void showid(std::int32_t id)
{
    if (id == -1)
        std::fputs("      N/A", stdout);
    else
        std::printf(" %8d", static_cast<int>(id));
}

void showmode(char type, std::int32_t uid, std::int32_t gid, std::uint32_t mode)
{
    notewriteerror();  // of the lines before this one
    char modestring[11];
    modestring[0] = type;
    permchars(modestring + 1, mode, 0400, 0200, 0100, 04000, 's', 'S');
    permchars(modestring + 4, mode, 040, 020, 010, 02000, 's', 'S');
    permchars(modestring + 7, mode, 04, 02, 01, 01000, 't', 'T');
    modestring[10] = '\0';

    std::fputs(modestring, stdout);
    showid(uid);
    showid(gid);
    std::fputc(' ', stdout);
}

void showown()
{
    notewriteerror();
    std::fputs("own                          ", stdout);
}

// dir, subdir when given, and name, joined by "/".
static void showpath(const char *dir, const char *subdir, const char *name)
{
    showbytes(stdout, dir);
    showslash(stdout, dir);
    if (subdir != nullptr) {
        showbytes(stdout, subdir);
        std::fputc('/', stdout);
    }
    showbytes(stdout, name);
}

void showline(char type, plana::dirhandle handle, const char *subdir, const char *name,
              std::int32_t uid, std::int32_t gid, std::uint32_t mode, const char *mark,
              const char *what)
{
    const char *path = storedpath(handle);
    showmode(type, uid, gid, mode);
    showbytes(stdout, path);
    showslash(stdout, path);
    if (subdir != nullptr) {
        showbytes(stdout, subdir);
        std::fputc('/', stdout);
    }
    showbytes(stdout, name);
    if (mark != nullptr) {
        std::fputs(mark, stdout);
        showbytes(stdout, what);
    }
    std::fputc('\n', stdout);
}

int endlisting(const char *tool)
{
    notewriteerror();
    errno = 0;
    std::fflush(stdout);
    notewriteerror();
    if (writeerror == 0)
        return 0;
    std::fprintf(stderr, "%s: error: Could not write the listing: %s\n", tool,
                 std::strerror(writeerror));
    return 1;
}

}  // namespace planview

namespace plana {

dirhandle opendir(const char *path)
{
    planview::registrycheck();
    return planview::store(strdup(path));
}

dirhandle opensubdir(dirhandle handle, const char *name)
{
    planview::registrycheck();
    const char *parent = planview::storedpath(handle);
    const std::size_t parentlen = std::strlen(parent);
    const std::size_t namelen = std::strlen(name);
    // no "/" after a parent that ends in one: opendir "/" and etc make "/etc"
    const std::size_t slash = parentlen > 0 && parent[parentlen - 1] == '/' ? 0 : 1;
    char *joined = static_cast<char *>(std::malloc(parentlen + slash + namelen + 1));
    if (joined != nullptr) {
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the NUL comes with name below
        std::memcpy(joined, parent, parentlen);
        if (slash != 0)
            joined[parentlen] = '/';
        std::memcpy(joined + parentlen + slash, name, namelen + 1);
    }
    return planview::store(joined);
}

void makedir(dirhandle handle, const char *name, std::int32_t uid, std::int32_t gid,
             std::uint32_t mode)
{
    planview::showline('d', handle, nullptr, name, uid, gid, mode);
}

void copyfile(dirhandle handle, const char *subdir, const char *name, std::int32_t uid,
              std::int32_t gid, std::uint32_t mode)
{
    planview::showline('-', handle, subdir, name, uid, gid, mode);
}

// A source of another name shows after the path.
void copyfile(dirhandle handle, const char *subdir, const char *name, const char *source,
              std::int32_t uid, std::int32_t gid, std::uint32_t mode)
{
    planview::showline('-', handle, subdir, name, uid, gid, mode, " < ", source);
}

// A link belongs to whoever makes it, and its mode is not its own.
void makelink(dirhandle handle, const char *subdir, const char *name, const char *target)
{
    planview::showline('l', handle, subdir, name, -1, -1, 0777, " -> ", target);
}

// A further name shows as the file it is, with the path of its first name.
void linkfile(dirhandle handle, const char *subdir, const char *name, dirhandle handle2,
              const char *subdir2, const char *name2, std::int32_t uid, std::int32_t gid,
              std::uint32_t mode)
{
    const char *path = planview::storedpath(handle);
    const char *first = planview::storedpath(handle2);
    planview::showmode('-', uid, gid, mode);
    planview::showpath(path, subdir, name);
    std::fputs(" = ", stdout);
    planview::showpath(first, subdir2, name2);
    std::fputc('\n', stdout);
}

// A directory of the plan's own shows its path after "own".
void owndir(dirhandle handle, const char *subdir, const char *const * /*names*/,
            std::size_t /*count*/)
{
    const char *path = planview::storedpath(handle);
    planview::showown();
    planview::showbytes(stdout, path);
    if (subdir != nullptr) {
        std::fputc('/', stdout);
        planview::showbytes(stdout, subdir);
    }
    std::fputc('\n', stdout);
}

}  // namespace plana
