// A plan without hard links keeps nothing. This unit is a library member of its
// own: the linker takes it only when the plan's table does not come with one.
#include "install/planb.h"

namespace planb {

installedfile installed[1];
const std::size_t installedslots = 0;

}  // namespace planb
