/*
 * Reaches directories and reports what went wrong on the way. placeat_reachdir opens the top
 * directory, and placeat_below walks on from its descriptor, keeping in step the open directory
 * and the path that messages show. placeat_plainpath is the test of a name that the walk's fixed
 * buffer and its handling of slashes rely on. Failures end in placeat_say, which builds its text
 * in one static buffer, so a single line is made at a time.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "placeat/placeat.h"
#include "support/errtext.h"
#include "support/fatal.h"
#include "support/place.h"

namespace {

char line[8 * PATH_MAX];

// piece into line from *n on, as placeat_say shows it; what does not fit is left out.
void showpiece(const char *piece, std::size_t *n)
{
    for (const char *p = piece; p != nullptr && *p != '\0'; ++p) {
        // Unsigned, so bytes from 0x80 up count as plain and UTF-8 names come out unchanged.
        const auto c = static_cast<unsigned char>(*p);
        const bool plain = c >= 0x20 && c != 0x7f && c != '\\';
        // The >= keeps one byte free for the closing NUL, and an escape goes in whole or not at
        // all.
        if (*n + (plain ? 1 : 4) >= sizeof line)
            return;
        if (plain) {
            line[(*n)++] = static_cast<char>(c);
            continue;
        }
        line[(*n)++] = '\\';
        // Three octal digits, high to low: a newline, 0x0a, gives 0, 1, 2 and shows as \012.
        line[(*n)++] = static_cast<char>('0' + (c >> 6));
        line[(*n)++] = static_cast<char>('0' + ((c >> 3) & 7));
        line[(*n)++] = static_cast<char>('0' + (c & 7));
    }
}

}  // namespace

void placeat_say(const char *s1, const char *s2, const char *s3, const char *s4, const char *s5,
                 const char *s6, const void * /*none*/)
{
    const int saved = errno;
    std::size_t n = 0;
    for (const char *piece : {s1, s2, s3, s4, s5, s6})
        showpiece(piece, &n);
    line[n] = '\0';
    errno = saved;
    errout(line, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::int32_t placeat_fail(const char *what)
{
    placeat_say("placeat: ", what, ": ", errtext(errno), nullptr, nullptr, nullptr);
    return 1;
}

void placeat_join(char (&to)[2 * PATH_MAX], const char *dir, const char *name)
{
    // "/" and "etc" give "/etc", not "//etc"; an empty name adds no slash.
    const bool slash = dir[0] != '\0' && dir[std::strlen(dir) - 1] == '/';
    std::snprintf(to, sizeof to, "%s%s%s", dir, slash || name[0] == '\0' ? "" : "/", name);
}

std::int32_t placeat_reachdir(const char *dir, reached *top)
{
    char refused[PATH_MAX];
    top->fd = place_openfixedpath(dir, refused);
    std::snprintf(top->shown, sizeof top->shown, "%s", dir);
    if (top->fd != -1)
        return 0;
    if (errno == EACCES && refused[0] != '\0')
        placeat_say("placeat: ", dir, ": another user could move or replace ", refused, nullptr,
                    nullptr, nullptr);
    else
        placeat_say("placeat: ", dir, ": ", errtext(errno), nullptr, nullptr, nullptr);
    return 1;
}

bool placeat_plainpath(const char *name)
{
    if (name[0] == '\0' || name[0] == '/')
        return false;
    for (const char *p = name;;) {
        const char *end = std::strchr(p, '/');
        const std::size_t n = end == nullptr ? std::strlen(p) : static_cast<std::size_t>(end - p);
        // A length of 0 catches both "a//b" and the trailing slash of "a/"; "..." passes as an
        // ordinary name.
        if (n == 0 || n > NAME_MAX || (n == 1 && p[0] == '.') ||
            (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        if (end == nullptr)
            return true;
        p = end + 1;
    }
}

// Each name but the last entered as a directory that is no link: a link there
// (or a directory swapped for one) fails, it is never followed.
std::int32_t placeat_below(const reached &top, const char *name, reached *at, const char **last,
                           bool missingok)
{
    // With no slash in name the loop never runs, and at shares top's descriptor: closing both
    // would close it twice.
    at->fd = top.fd;
    std::snprintf(at->shown, sizeof at->shown, "%s", top.shown);
    const char *p = name;
    for (const char *slash = std::strchr(p, '/'); slash != nullptr; slash = std::strchr(p, '/')) {
        char part[NAME_MAX + 1];
        const auto n = static_cast<std::size_t>(slash - p);
        std::memcpy(part, p, n);
        part[n] = '\0';
        // O_NOFOLLOW guards only the final component of a path, hence one name per openat.
        const std::int32_t fd = openat(at->fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        // A separate buffer, since snprintf may not write over a string it is reading.
        char shown[2 * PATH_MAX];
        placeat_join(shown, at->shown, part);
        if (fd == -1) {
            if (missingok && errno == ENOENT)
                return -1;
            placeat_say("placeat: ", shown, ": ", errtext(errno), nullptr, nullptr, nullptr);
            return 1;
        }
        // Closes only directories this walk opened; top's stays open for its owner.
        if (at->fd != top.fd)
            close(at->fd);
        at->fd = fd;
        std::memcpy(at->shown, shown, sizeof shown);
        p = slash + 1;
    }
    *last = p;
    return 0;
}
