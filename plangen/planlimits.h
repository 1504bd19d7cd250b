// The limits of the plan format and its home rule, apart from its code so that
// the tools built with a plan (planview's table, the HOMEDIR of install,
// homeview and homecheck) take them at build time with nothing else.
#pragma once

#include <cstddef>

namespace planformat {

constexpr std::size_t maxname = 255;   // the system's limit for one name
constexpr std::size_t maxpath = 4095;  // the system's limit for a path, less its NUL
constexpr int maxdirs = 16;            // plan A's opendir and opensubdir steps: planview's table

// The home rule: "/", or "/" and plain names joined by "/", so no empty part
// (no "//" and no "/" at the end), no "." and no "..".
constexpr bool plainhome(const char *home)
{
    if (home[0] != '/')
        return false;
    if (home[1] == '\0')
        return true;
    const char *part = home + 1;
    for (const char *c = part;; ++c) {
        if (*c != '/' && *c != '\0')
            continue;
        const auto n = c - part;
        if (n == 0 || (n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.'))
            return false;
        if (*c == '\0')
            return true;
        part = c + 1;
    }
}

}  // namespace planformat
