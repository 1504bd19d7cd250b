// Test driver: one call of zerofill with the arguments HOME SUBDIR FILE LEN MODE
// (MODE in octal), owner and group -1, under the mask that install sets.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "install/install.h"

int main(int argc, char **argv)
{
    if (argc != 6)
        return 2;
    umask(077);
    zerofill(argv[1], argv[2], argv[3], std::atoi(argv[4]), -1, -1,
             static_cast<std::int32_t>(std::strtol(argv[5], nullptr, 8)));
    syncdirs();
    _exit(0);
}
