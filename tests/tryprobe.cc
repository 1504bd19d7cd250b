// What the try tests run inside the sandbox (and outside, to serve): a chroot escape, and a
// service on an abstract unix socket. Usage: tryprobe escape FILE | listen NAME | connect NAME
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The old way out of a chroot: a new root below the current directory, then up past it.
int escape(const char *file)
{
    mkdir("tryprobe.jail", 0700);
    if (chroot("tryprobe.jail") != 0) {
        perror("tryprobe: chroot");
        return 1;
    }
    for (int i = 0; i < 64; i++) {
        if (chdir("..") != 0) {
            perror("tryprobe: chdir");
            return 1;
        }
    }
    if (chroot(".") != 0) {
        perror("tryprobe: chroot .");
        return 1;
    }
    FILE *out = std::fopen(file, "w");
    if (out == nullptr) {
        perror("tryprobe: open");
        return 1;
    }
    std::fputs("escaped\n", out);
    return std::fclose(out) == 0 ? 0 : 1;
}

// An abstract address: a NUL, then NAME.
socklen_t address(sockaddr_un *at, const char *name)
{
    std::memset(at, 0, sizeof *at);
    at->sun_family = AF_UNIX;
    size_t n = std::strlen(name);
    if (n > sizeof at->sun_path - 1)
        n = sizeof at->sun_path - 1;
    std::memcpy(at->sun_path + 1, name, n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Serves one connection: prints what it was sent. "ready" on standard error once it listens.
int listen_at(const char *name)
{
    sockaddr_un at;
    socklen_t len = address(&at, name);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&at), len) != 0 || listen(s, 1) != 0) {
        perror("tryprobe: listen");
        return 1;
    }
    std::fputs("ready\n", stderr);
    int c = accept(s, nullptr, nullptr);
    if (c < 0)
        return 1;
    char buf[64];
    ssize_t got = read(c, buf, sizeof buf);
    if (got > 0)
        std::fwrite(buf, 1, static_cast<size_t>(got), stdout);
    return 0;
}

int connect_to(const char *name)
{
    sockaddr_un at;
    socklen_t len = address(&at, name);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&at), len) != 0) {
        perror("tryprobe: connect");
        return 1;
    }
    return write(s, "reached\n", 8) == 8 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    if (std::strcmp(argv[1], "escape") == 0)
        return escape(argv[2]);
    if (std::strcmp(argv[1], "listen") == 0)
        return listen_at(argv[2]);
    if (std::strcmp(argv[1], "connect") == 0)
        return connect_to(argv[2]);
    return 2;
}
