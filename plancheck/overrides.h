// dpkg's statoverride database: the owner, group and mode that a package's
// maintainer scripts or the site gave a path in place of the package's own.
// The checkers hold each path against it, read afresh at every run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace overrides {

constexpr const char database[] = "/var/lib/dpkg/statoverride";

struct entry {
    const char *path;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t mode;
};

// Reads the database once: 0 when it is read or is not there, else the
// errno, with what was wrong in why (an error text when empty).
int load(char *why, std::size_t size);
// The override of path, or null.
const entry *find(const char *path);

}  // namespace overrides
