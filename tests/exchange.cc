// Another user's move at full speed, for a test of a tool that runs meanwhile:
// exchange A B swaps the two names with RENAME_EXCHANGE, over and over, until
// it is killed. Both names stand in the current directory; the first failed
// swap ends it with status 1 and the system's error text.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("Usage: exchange A B\n", stderr);
        return 2;
    }
    for (;;)
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == -1) {
            std::fprintf(stderr, "exchange: %s\n", std::strerror(errno));
            return 1;
        }
}
