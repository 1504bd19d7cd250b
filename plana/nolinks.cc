// A plan without hard links keeps nothing. This unit is a library member of its
// own: the linker takes it only when the plan's code does not define the table.
#include "plana/plana.h"

namespace plana {

installedfile installed[1];
const std::size_t installedslots = 0;

}  // namespace plana
