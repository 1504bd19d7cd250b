// The limits of the plan format, apart from its code so that the tools that
// keep a plan's directories (planview) take them with nothing else.
#pragma once

#include <cstddef>

namespace planformat {

constexpr std::size_t maxname = 255;   // the system's limit for one name
constexpr std::size_t maxpath = 4095;  // the system's limit for a path, less its NUL
constexpr int maxdirs = 16;            // plan A's opendir and opensubdir steps: planview's table

}  // namespace planformat
