// SHA-256 (FIPS 180-4) in fixed memory, for the installing tools, which link libc alone.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t sha256_size = 32;

struct sha256 {
    std::uint32_t state[8];
    std::uint64_t length;  // bytes fed so far
    std::uint8_t block[64];
    std::uint32_t used;  // bytes of block waiting
};

void sha256_init(sha256 *s);
void sha256_update(sha256 *s, const void *data, std::size_t n);
// The digest of every byte fed since sha256_init; s must be set up again after it.
void sha256_final(sha256 *s, std::uint8_t digest[sha256_size]);
