// install built without a previous plan: nothing to remove, every file under its own name. This
// unit is a library member of its own: the linker takes it only when no previous plan comes.
#include "install/previous.h"

void removeprevious() {}

const char *configname(std::int32_t /*dirfd*/, const char * /*home*/, const char * /*subdir*/,
                       const char *file, const plansums::sum * /*newsum*/)
{
    return file;
}
