// planview's side of the directory-handle operations: the directory table
// and the listing line, shown to tests that drive the operations directly.
#pragma once

#include <cstdint>

#include "plana/plana.h"
#include "plangen/planlimits.h"

namespace planview {

constexpr std::int32_t dirslots = planformat::maxdirs;

extern char *dirnames[dirslots];
extern std::int32_t dircount;

// The type and mode, owner and group fields of a listing line, and the space
// before its path: homeview's lines are made the same way.
void showmode(char type, std::int32_t uid, std::int32_t gid, std::uint32_t mode);

// The fields before the path of the line of a directory of the plan's own:
// "own" where a line's type and mode stand, no owner or group.
void showown();

// A line of a directory or file; mark and what, when given, follow the path
// (" < " and a copy's source, " -> " and a link's target). Names, sources and
// targets are written through showbytes.
void showline(char type, plana::dirhandle handle, const char *subdir, const char *name,
              std::int32_t uid, std::int32_t gid, std::uint32_t mode, const char *mark = nullptr,
              const char *what = nullptr);

// The status of a listing tool at its end: 0, or 1 with a report in the tool's
// form when standard output could not be written, since the listing is its job.
int endlisting(const char *tool);

}  // namespace planview
