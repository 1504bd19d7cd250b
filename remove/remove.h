// Taking away what a plan put in place: each entry is removed only while it is
// still what the plan put there, looked at and removed through the directory
// that holds it (entered by the checkers' walk, support/place), so that
// nothing another user put there, or swapped in since the look, is removed.
// What is kept gets a line of the checkers' report (plancheck/check.h).
#pragma once

#include <cstdint>

#include "plancheck/check.h"
#include "plancheck/sums.h"

namespace removal {

// "TOOL: fatal: ", the start of the one report of a failed removal.
extern const char *fatal;

// A file that the plan put at name in at: removed when it is still a file of
// the plan's owner uid (-1: the running user) with sum's size and SHA-256.
// sum null: nothing recorded to compare with, and the file is kept.
void removefile(check::dir at, const char *name, const check::path &p, std::int32_t uid,
                const plansums::sum *sum);

// A symbolic link that the plan made: removed when it is still a link of the
// running user holding target.
void removelink(check::dir at, const char *name, const check::path &p, const char *target);

// A directory of the plan's own, name in parent: removed when it is empty and
// a directory of root, of the running user or of uid (-1: none given).
void removedir(check::dir parent, const char *name, const check::path &p, std::int32_t uid);

// Every directory that an entry was removed from forced to disk, then the
// status of check::status: 0 all gone, 1 something kept, 2 not examined.
int finish(const char *tool);

}  // namespace removal
