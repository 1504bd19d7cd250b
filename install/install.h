// install: the home installer's state and operations, and plan B.
// Every operation returns only on success; a failure ends the process
// through errexit with status 111.
#pragma once

#include <cstdint>

#include "install/planb.h"
#include "support/iobuf.h"

extern std::int32_t sourcefd;
extern iobuf instream;
extern iobuf outstream;

std::int32_t openread(const char *path);
// Forces every directory the operations changed to stable storage; ends in
// the report of the step that changed one last when that fails.
void syncdirs();
