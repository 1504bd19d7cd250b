// planview's side of the directory-handle operations: the directory table
// and the listing line, shown to tests that drive the operations directly.
#pragma once

#include <cstdint>

#include "plana/plana.h"

namespace planview {

constexpr std::int32_t dirslots = 16;

extern char *dirnames[dirslots];
extern std::int32_t dircount;

void showline(char type, plana::dirhandle handle, const char *subdir, const char *name,
              std::int32_t uid, std::int32_t gid, std::uint32_t mode);

}  // namespace planview
