/*
 * Checks the SHA-256 code against fixed digests and against libcrypto. Both sides become lowercase
 * hex strings, so a mismatch prints readably. The input is fed in pieces of varying size, because
 * the digest must not depend on how the bytes were split between updates.
 */
#include "support/sha256.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

std::string hex(const std::uint8_t *digest, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        char byte[3];
        // Two digits for each byte, so 10 gives "0a" and a digest of 32 bytes gives 64 characters.
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        out += byte;
    }
    return out;
}

// The digest of data fed in pieces of at most step bytes.
std::string ours(const std::string &data, std::size_t step)
{
    sha256 s {};
    sha256_init(&s);
    // The last piece is the remainder: 20 bytes at step 7 go in as 7, 7 and 6. Empty data makes no
    // update at all; step must not be 0, or at would never advance.
    for (std::size_t at = 0; at < data.size(); at += step)
        sha256_update(&s, data.data() + at, std::min(step, data.size() - at));
    std::uint8_t digest[sha256_size];
    sha256_final(&s, digest);
    return hex(digest, sizeof digest);
}

std::string openssl(const std::string &data)
{
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr), 1);
    return hex(digest, len);
}

struct vector {
    std::string input;
    const char *digest;
};

// FIPS 180-4's examples, and the lengths about the padding's block boundary.
const vector vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
};

TEST(Sha256, KnownVectors)
{
    for (const vector &v : vectors) {
        EXPECT_EQ(ours(v.input, v.input.size() + 1), v.digest) << v.input.size() << " bytes";
        // 7 does not divide 64: the tenth piece puts one byte in the first block and six in the
        // second.
        EXPECT_EQ(ours(v.input, 7), v.digest) << v.input.size() << " bytes in pieces of 7";
    }
}

// Random lengths about every block boundary and random pieces, as libcrypto digests them.
TEST(Sha256, AsOpenSslOnRandomInputs)
{
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 random(20270105);
    for (int round = 0; round < 400; ++round) {
        // Rounds 0 to 199 take each length from 0 to 199, past three block ends; later ones reach
        // 19999.
        const std::size_t length = round < 200 ? static_cast<std::size_t>(round) : random() % 20000;
        std::string data(length, '\0');
        for (char &c : data)
            c = static_cast<char>(random());
        const std::size_t step = 1 + random() % 300;
        EXPECT_EQ(ours(data, step), openssl(data)) << length << " bytes in pieces of " << step;
    }
}

}  // namespace
