/*
 * Checks the hex digests from sha256_hex and vrex_make_sha256_ex against known values, and what
 * the latter does with null pointers.
 */
#include "util/sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vrex.h"

namespace {

struct Vector {
    std::string data;
    const char *hex;
};

TEST(Sha256, StandardVectors) {
    const Vector vectors[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &v : vectors) {
        // One byte longer than the digest text, so that the last one can show a write past the
        // end.
        char out[65];
        std::memset(out, 'X', sizeof out);
        vrex::sha256_hex(v.data.data(), v.data.size(), out);
        EXPECT_EQ(std::string(out, 64), v.hex);
        EXPECT_EQ(out[64], 'X');  // no NUL, nothing after the 64 characters
        // Refilled so that text left by the first call cannot pass for the second call's result.
        std::memset(out, 'X', sizeof out);
        vrex_make_sha256_ex(v.data.data(), v.data.size(), out);
        EXPECT_EQ(std::string(out, 64), v.hex);
        EXPECT_EQ(out[64], 'X');
    }
}

TEST(Sha256, NullDataIsTheEmptyInput) {
    char out[64];
    // The length of 10 must be ignored here, as there are no bytes behind the null pointer.
    vrex_make_sha256_ex(nullptr, 10, out);
    EXPECT_EQ(std::string(out, 64),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    vrex_make_sha256_ex("abc", 3, nullptr);  // nowhere to write: no effect
}

}  // namespace
