#include "install/install.h"

namespace {

enum class op { makehome, makesubdir, copyinto };

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields in the table's column order
struct step {
    op operation;
    const char *subdir;
    const char *file;
    std::int32_t mode;
};

// Plan B. Every step works in homedir with owner and group -1 (unchanged).
// The pages are a list of their own: another order, and "bitts.1" with no program.
// clang-format off
constexpr step planb[] = {
    {op::makehome,   nullptr,    nullptr,      02755},
    {op::makesubdir, "bin",      nullptr,      02755},
    {op::makesubdir, "man",      nullptr,      02755},
    {op::makesubdir, "man/man1", nullptr,      02755},
    {op::makesubdir, "man/man5", nullptr,      02755},
    {op::copyinto,   "bin",      "bollard",    0755},
    {op::copyinto,   "bin",      "capstan",    0755},
    {op::copyinto,   "bin",      "davit",      0755},
    {op::copyinto,   "bin",      "fairlead",   0755},
    {op::copyinto,   "bin",      "gunwale",    0755},
    {op::copyinto,   "bin",      "hawser",     0755},
    {op::copyinto,   "bin",      "jackstay",   0755},
    {op::copyinto,   "bin",      "kedge",      0755},
    {op::copyinto,   "bin",      "lanyard",    0755},
    {op::copyinto,   "bin",      "marline",    0755},
    {op::copyinto,   "bin",      "oarlock",    0755},
    {op::copyinto,   "bin",      "painter",    0755},
    {op::copyinto,   "bin",      "ratline",    0755},
    {op::copyinto,   "bin",      "scupper",    0755},
    {op::copyinto,   "bin",      "thwart",     0755},
    {op::copyinto,   "bin",      "windlass",   0755},
    {op::copyinto,   "bin",      "yardarm",    0755},
    {op::copyinto,   "man/man1", "hawser.1",   0644},
    {op::copyinto,   "man/man1", "bollard.1",  0644},
    {op::copyinto,   "man/man1", "capstan.1",  0644},
    {op::copyinto,   "man/man1", "davit.1",    0644},
    {op::copyinto,   "man/man1", "bitts.1",    0644},
    {op::copyinto,   "man/man1", "scupper.1",  0644},
    {op::copyinto,   "man/man1", "thwart.1",   0644},
    {op::copyinto,   "man/man1", "jackstay.1", 0644},
    {op::copyinto,   "man/man1", "kedge.1",    0644},
    {op::copyinto,   "man/man1", "lanyard.1",  0644},
    {op::copyinto,   "man/man1", "marline.1",  0644},
    {op::copyinto,   "man/man1", "painter.1",  0644},
    {op::copyinto,   "man/man1", "fairlead.1", 0644},
    {op::copyinto,   "man/man1", "gunwale.1",  0644},
    {op::copyinto,   "man/man5", "halyard.5",  0644},
};
// clang-format on
static_assert(sizeof planb / sizeof planb[0] == 37);

}  // namespace

void runplan()
{
    for (const step &s : planb) {
        switch (s.operation) {
        case op::makehome:
            makehome(homedir, -1, -1, s.mode);
            break;
        case op::makesubdir:
            makesubdir(homedir, s.subdir, -1, -1, s.mode);
            break;
        case op::copyinto:
            copyinto(homedir, s.subdir, s.file, -1, -1, s.mode);
            break;
        }
    }
}
