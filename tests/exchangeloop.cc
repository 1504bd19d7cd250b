// Another user's swap, for the removers' tests: exchanges the entries at two
// names with RENAME_EXCHANGE, COUNT times (0: until it is killed).
// Usage: exchangeloop A B COUNT
#include <fcntl.h>
#include <stdio.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fputs("usage: exchangeloop A B COUNT\n", stderr);
        return 2;
    }
    const long count = std::atol(argv[3]);
    for (long i = 0; count == 0 || i < count; ++i)
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == -1 && count != 0) {
            perror("exchangeloop");
            return 1;
        }
    return 0;
}
