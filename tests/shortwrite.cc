// Preloaded into a tool by a test: the first write of four bytes or more to a
// descriptor above 2 moves only a quarter of its bytes, really written, and
// returns that count, as a pipe or a nearly full disk may. Every other write
// goes to the system unchanged.
#include <sys/syscall.h>
#include <unistd.h>

namespace {
bool shortened = false;
}

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    size_t n = count;
    if (!shortened && fd > 2 && count >= 4) {
        shortened = true;
        n = count / 4;
    }
    return syscall(SYS_write, fd, buf, n);
}
