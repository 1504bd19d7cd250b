// A build of the operations without a plan's table of sizes and digests records none. This
// unit is a library member of its own: the linker takes it only when no table comes with the plan.
#include "plancheck/sums.h"

namespace plansums {

const sum sums[] = {{0, {}, false}};
const std::size_t sumcount = 0;

}  // namespace plansums
