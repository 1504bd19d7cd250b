// Another user's swap, as tight as the kernel allows: exchange A B STOP swaps the names A and B
// with one RENAME_EXCHANGE after another until the file STOP exists.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fputs("usage: exchange A B STOP\n", stderr);
        return 2;
    }
    for (long n = 0;; ++n) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == -1) {
            perror("exchange");
            return 1;
        }
        // the stop file is looked for now and then: the swaps stay tight
        if (n % 64 == 0 && access(argv[3], F_OK) == 0)
            return 0;
    }
}
