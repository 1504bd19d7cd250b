// install: the home installer's state and operations, and plan B.
// Every operation returns only on success; a failure ends the process
// through errexit with status 111.
#pragma once

#include <cstdint>

#include "install/planb.h"
#include "support/iobuf.h"
#include "support/place.h"

extern std::int32_t sourcefd;
extern iobuf instream;
extern iobuf outstream;

std::int32_t openread(const char *path);
// home/subdir (subdir null: home), kept from a step or walked to beneath home, no link another
// user could have put followed; -1 with errno when it cannot be reached.
std::int32_t placeddir(const char *home, const char *subdir);
// The kept directory dirfd has lost or gained an entry, by a step reported with words.
void dirchanged(std::int32_t dirfd, const place_words &words);
// Forces every directory the operations changed to stable storage; ends in
// the report of the step that changed one last when that fails.
void syncdirs();
