// Error numbers kept as variables, and the library's own short text for every error number.
#pragma once

#include <cstdint>

// The platform's values of the error numbers that errtext and install compare with;
// set once at start and never changed.
struct errconsts {
    std::int32_t eintr;
    std::int32_t enomem;
    std::int32_t enoent;
    std::int32_t etxtbsy;
    std::int32_t eio;
    std::int32_t eexist;
    std::int32_t etimedout;
    std::int32_t einprogress;
    std::int32_t ewouldblock;
    std::int32_t eagain;
    std::int32_t epipe;
    std::int32_t eperm;
    std::int32_t eacces;
    std::int32_t enxio;
    std::int32_t eproto;
    std::int32_t eisdir;
};

extern const errconsts errconst;

// The fixed text for an error number, "unknown error" when it has none. Never null;
// leaves errno alone.
const char *errtext(std::int32_t code);
