#include <sys/stat.h>
#include <unistd.h>

#include "install/install.h"
#include "install/previous.h"
#include "support/fatal.h"

// Arguments and environment are ignored. The mask makes every new directory
// and file private until its final owner and mode are applied.
int main()
{
    sourcefd = openread(".");
    if (sourcefd == -1)
        errexit(111, "install: fatal: ", "unable to open current directory: ", nullptr, nullptr,
                nullptr, nullptr, &syslink);
    umask(077);
    runplan();
    removeprevious();
    syncdirs();
    _exit(0);
}
