#include "plancheck/overrides.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/errtext.h"
#include "support/place.h"

namespace overrides {

namespace {

bool loaded;
int loaderror;
entry *entries;
std::size_t count;
char *text;  // the database, its lines cut into the entries' paths

// The whole of the file at path, NUL-ended, in *out (the caller's to free);
// ENOENT when it or a directory on the way is not there. No link is
// followed at its name, and the way to it keeps the standing rule.
int readall(const char *path, char **out)
{
    const char *last = nullptr;
    const std::int32_t dir = place_openfirmparent(AT_FDCWD, path, &last);
    const std::int32_t fd =
        dir == -1 ? -1
                  : openat(dir, last, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int error = fd == -1 ? errno : 0;
    if (dir != -1)
        close(dir);
    struct stat st {};
    if (fd != -1 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode))
        error = EINVAL;
    std::size_t used = 0;
    std::size_t size = 0;
    char *buf = nullptr;
    for (ssize_t n = 1; error == 0 && n != 0;) {
        if (used + 1 >= size) {
            char *grown = static_cast<char *>(std::realloc(buf, size + 4096));
            if (grown == nullptr) {
                error = ENOMEM;
                break;
            }
            buf = grown;
            size += 4096;
        }
        n = read(fd, buf + used, size - used - 1);
        if (n > 0)
            used += static_cast<std::size_t>(n);
        else if (n == -1 && errno != EINTR)
            error = errno;
    }
    if (fd != -1)
        close(fd);
    if (error != 0) {
        std::free(buf);
        return error;
    }
    buf[used] = '\0';
    *out = buf;
    return 0;
}

// A decimal or octal number that ends at end, at most max.
bool number(const char *s, const char *end, int base, std::uint32_t max, std::uint32_t *out)
{
    char *stop = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(s, &stop, base);
    if (s == end || *s < '0' || *s > '9' || stop != end || errno != 0 || n > max)
        return false;
    *out = static_cast<std::uint32_t>(n);
    return true;
}

// The id of name in a passwd or group file's text: its third field.
bool idin(const char *file, const char *name, std::uint32_t *id)
{
    const std::size_t n = std::strlen(name);
    for (const char *line = file; *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        if (end == nullptr)
            end = line + std::strlen(line);
        const char *pw =
            std::strncmp(line, name, n) == 0 && line[n] == ':' ? line + n + 1 : nullptr;
        const char *field = pw == nullptr ? nullptr : std::strchr(pw, ':');
        const char *stop = field == nullptr ? nullptr : std::strchr(field + 1, ':');
        if (stop != nullptr && stop < end && number(field + 1, stop, 10, 0xfffffffeU, id))
            return true;
        line = *end == '\0' ? end : end + 1;
    }
    return false;
}

// "#N" or a name of the file at path (read once into *file).
int idof(const char *word, const char *path, char **file, std::uint32_t *id, char *why,
         std::size_t size)
{
    if (word[0] == '#')
        return number(word + 1, word + std::strlen(word), 10, 0xfffffffeU, id) ? 0 : EINVAL;
    const int error = *file == nullptr ? readall(path, file) : 0;
    if (error != 0) {
        std::snprintf(why, size, "%s: %s", path, errtext(error));
        return error;
    }
    if (idin(*file, word, id))
        return 0;
    std::snprintf(why, size, "no %s in %s", word, path);
    return EINVAL;
}

// "USER GROUP MODE PATH", the path the rest of the line.
int parse(char *line, entry *e, char **passwd, char **group, char *why, std::size_t size)
{
    char *words[3];
    for (char *&w : words) {
        char *space = std::strchr(line, ' ');
        if (space == nullptr)
            return EINVAL;
        *space = '\0';
        w = line;
        line = space + 1;
    }
    e->path = line;
    int error = idof(words[0], "/etc/passwd", passwd, &e->uid, why, size);
    if (error == 0)
        error = idof(words[1], "/etc/group", group, &e->gid, why, size);
    if (error == 0 && !number(words[2], words[2] + std::strlen(words[2]), 8, 07777, &e->mode))
        error = EINVAL;
    return line[0] == '/' || error != 0 ? error : EINVAL;
}

int bypath(const void *a, const void *b)
{
    return std::strcmp(static_cast<const entry *>(a)->path, static_cast<const entry *>(b)->path);
}

int cut(char *why, std::size_t size)
{
    std::size_t lines = 0;
    for (const char *c = text; *c != '\0'; ++c)
        lines += *c == '\n' ? 1 : 0;
    entries = static_cast<entry *>(std::malloc((lines + 1) * sizeof *entries));
    if (entries == nullptr)
        return ENOMEM;
    char *passwd = nullptr;
    char *group = nullptr;
    int error = 0;
    std::size_t lineno = 0;
    for (char *line = text; error == 0 && *line != '\0';) {
        char *end = std::strchr(line, '\n');
        if (end != nullptr)
            *end = '\0';
        ++lineno;
        error = parse(line, &entries[count], &passwd, &group, why, size);
        if (error == EINVAL && why[0] == '\0')
            std::snprintf(why, size, "line %zu is not USER GROUP MODE PATH", lineno);
        count += error == 0 ? 1 : 0;
        line = end == nullptr ? line + std::strlen(line) : end + 1;
    }
    std::free(passwd);
    std::free(group);
    std::qsort(entries, count, sizeof *entries, bypath);
    return error;
}

}  // namespace

int load(char *why, std::size_t size)
{
    why[0] = '\0';
    if (loaded)
        return 0;
    loaded = true;
    loaderror = readall(database, &text);
    if (loaderror == ENOENT) {
        loaderror = 0;
        return 0;
    }
    // its own name is opened without following a link, and only a file is read
    if (loaderror == ELOOP || loaderror == EINVAL)
        std::snprintf(why, size, "%s", loaderror == ELOOP ? "a link, not followed" : "not a file");
    if (loaderror == 0)
        loaderror = cut(why, size);
    if (loaderror != 0)
        count = 0;  // none applied: the run says it could not hold paths against it
    return loaderror;
}

const entry *find(const char *path)
{
    if (count == 0)
        return nullptr;
    const entry key = {path, 0, 0, 0};
    return static_cast<const entry *>(std::bsearch(&key, entries, count, sizeof *entries, bypath));
}

}  // namespace overrides
