#include "plana/plana.h"

namespace plana {

// Both base directories are opened before the first copy, so a missing
// /usr/local/man stops the run before any program is installed.
void runplan()
{
    const dirhandle bin = opendir("/usr/local/bin");
    const dirhandle man = opendir("/usr/local/man");
    copyfile(bin, nullptr, "gantry", -1, -1, 0755);
    copyfile(bin, nullptr, "hasp", -1, -1, 0755);
    copyfile(bin, nullptr, "lintel", -1, -1, 0755);
    copyfile(bin, nullptr, "purlin", -1, -1, 0755);
    copyfile(bin, nullptr, "corbel", -1, -1, 0755);
    copyfile(bin, nullptr, "dentil", -1, -1, 0755);
    copyfile(bin, nullptr, "finial", -1, -1, 0755);
    makedir(man, "man1", -1, -1, 0755);
    const dirhandle man1 = opensubdir(man, "man1");
    copyfile(man1, nullptr, "gantry.1", -1, -1, 0644);
    copyfile(man1, nullptr, "hasp.1", -1, -1, 0644);
    copyfile(man1, nullptr, "lintel.1", -1, -1, 0644);
    copyfile(man1, nullptr, "purlin.1", -1, -1, 0644);
    copyfile(man1, nullptr, "corbel.1", -1, -1, 0644);
    copyfile(man1, nullptr, "dentil.1", -1, -1, 0644);
    copyfile(man1, nullptr, "finial.1", -1, -1, 0644);
}

}  // namespace plana
