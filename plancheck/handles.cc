/*
 * Each registered directory becomes a slot that points to its parent's slot, and a path for the
 * reports is rebuilt by climbing those links from a handle.
 */
#include "plancheck/handles.h"

namespace handles {

slot table[slots];

namespace {
plana::dirhandle used;
}

plana::dirhandle store(check::dir at, plana::dirhandle parent, const char *name)
{
    table[used] = {at, parent, name};
    return used++;
}

std::size_t pieces(plana::dirhandle handle, const char *subdir, const char *name, const char **out)
{
    std::size_t n = 0;
    const char *chain[slots];
    for (plana::dirhandle h = handle; h != -1; h = table[h].parent)
        chain[n++] = table[h].name;
    // The climb met the deepest name first, so the order is reversed.
    for (std::size_t i = 0; i < n; ++i)
        out[i] = chain[n - 1 - i];
    if (subdir != nullptr)
        out[n++] = subdir;
    if (name != nullptr)
        out[n++] = name;
    return n;
}

}  // namespace handles
