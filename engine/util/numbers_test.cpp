/*
 * Checks the number-to-text calls through their exported C names, comparing the returned length as
 * well as the text left in the buffer. One table drives the three signed widths, and the other
 * tests cover the limits of the wide types, hexadecimal output and null buffers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "vrex.h"

namespace {

struct ToTextCase {
    int64_t value;
    int64_t base;
    const char *want;
};

// The three widths share one implementation; each is checked on the values
// it can hold.
TEST(ToText, Cases) {
    const ToTextCase cases[] = {
        {-5, 10, "0"},
        {0, 10, "0"},
        {255, 16, "ff"},
        {7, 2, "111"},
        {35, 36, "z"},
        {1000, 10, "1000"},
        {9, 10, "9"},
        {std::numeric_limits<int32_t>::max(), 16, "7fffffff"},
        {5, 1, ""},
        {5, 0, ""},
        {5, -10, ""},
        {5, 37, ""},
        // Zero and negative values are the digit 0 before the base is looked at.
        {0, 0, "0"},
        {-5, 1, "0"},
        {0, -10, "0"},
        {-1, 37, "0"},
    };
    for (const auto &c : cases) {
        // The calls return the length without the NUL, so a refused base expects 0 along with the
        // empty text.
        const int want = static_cast<int>(std::strlen(c.want));
        char buf[72];
        // Each row goes to the 32-bit call too, so values and bases in the table must fit int32_t.
        EXPECT_EQ(vrex_itoa(static_cast<int32_t>(c.value), buf, static_cast<int32_t>(c.base)),
                  want);
        EXPECT_STREQ(buf, c.want) << c.value << " base " << c.base;
        EXPECT_EQ(vrex_ltoa(c.value, buf, c.base), want);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(vrex_lltoa(c.value, buf, c.base), want);
        EXPECT_STREQ(buf, c.want);
    }
}

TEST(ToText, WideValues) {
    char buf[72];
    // The maximum is 2^63 - 1, which is 63 ones in base 2.
    EXPECT_EQ(vrex_ltoa(std::numeric_limits<int64_t>::max(), buf, 2), 63);
    EXPECT_EQ(std::string(buf), std::string(63, '1'));
    EXPECT_EQ(vrex_lltoa(std::numeric_limits<long long>::max(), buf, 10), 19);
    EXPECT_STREQ(buf, "9223372036854775807");
    // The minimum has no positive counterpart in its type; it takes the same path as other
    // negative values and gives "0".
    EXPECT_EQ(vrex_ltoa(std::numeric_limits<int64_t>::min(), buf, 10), 1);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(vrex_itoa(std::numeric_limits<int32_t>::min(), buf, 16), 1);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(vrex_itoa(1, nullptr, 10), 0);
}

TEST(Hex, Cases) {
    const struct {
        uint64_t value;
        const char *want;
    } cases[] = {
        {0, ""},
        {0x1f, "1f"},
        {1, "1"},
        {0x10, "10"},
        {0xdeadbeef, "deadbeef"},
        {0x8000000000000000ull, "8000000000000000"},
        {~uint64_t{0}, "ffffffffffffffff"},
    };
    for (const auto &c : cases) {
        char buf[17];
        // Filled with a byte that is no NUL, so a missing terminator would show, above all for 0,
        // where the NUL is all that is written.
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(vrex_hex(c.value, buf), static_cast<int>(std::strlen(c.want)));
        EXPECT_STREQ(buf, c.want);
    }
    EXPECT_EQ(vrex_hex(1, nullptr), 0);
}

}  // namespace
