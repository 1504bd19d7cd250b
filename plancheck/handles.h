// The directory table of the tools that walk plan A over the checks'
// directories (plancheck, planremove): a handle is a slot of it, the
// directory open or with the error that kept it closed, and how the
// listings name it.
#pragma once

#include <cstddef>

#include "plana/plana.h"
#include "plancheck/check.h"
#include "plangen/planlimits.h"

namespace handles {

constexpr plana::dirhandle slots = planformat::maxdirs;  // as many as a plan may register

struct slot {
    check::dir at;
    plana::dirhandle parent;  // -1 for an opendir
    const char *name;         // the path of an opendir, the name of an opensubdir
};

extern slot table[slots];

// A new handle of at, parent's subdirectory name (parent -1: at is the path name).
plana::dirhandle store(check::dir at, plana::dirhandle parent, const char *name);

// The pieces of the path of handle, then subdir and name (each may be null),
// into out, which holds slots + 2; their count.
std::size_t pieces(plana::dirhandle handle, const char *subdir, const char *name, const char **out);

}  // namespace handles
