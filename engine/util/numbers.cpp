// Integer-to-text helpers of the extension interface.
#include <concepts>
#include <cstdint>
#include <utility>

#include "util/numbers.h"
#include "vrex.h"

namespace {

// Renders a positive value in base 2..36 with lowercase letters for digits
// from ten on. Values of 0 and below render as the single digit 0 (there is
// no sign), whatever the base. A positive value with a base outside 2..36
// writes the empty text and returns 0. buf must hold the digits and a NUL:
// at most 64 bytes for base 2 and a 64-bit value.
template <std::signed_integral T>
int to_text(T value, char *buf, T base) {
    if (buf == nullptr) return 0;
    if (value <= 0) {
        buf[0] = '0';
        buf[1] = '\0';
        return 1;
    }
    if (base < 2 || base > 36) {
        buf[0] = '\0';
        return 0;
    }
    int n = 0;
    while (value > 0) {
        const int d = static_cast<int>(value % base);
        buf[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
        value /= base;
    }
    buf[n] = '\0';
    for (int i = 0, j = n - 1; i < j; ++i, --j) std::swap(buf[i], buf[j]);
    return n;
}

}  // namespace

namespace vrex {

int itoa(int32_t value, char *buf, int32_t base) { return to_text(value, buf, base); }

int ltoa(int64_t value, char *buf, int64_t base) { return to_text(value, buf, base); }

int lltoa(long long value, char *buf, long long base) { return to_text(value, buf, base); }

int hex(uint64_t value, char *buf) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (buf == nullptr) return 0;
    int n = 0;
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
        const unsigned nibble = static_cast<unsigned>(value >> shift) & 0xfu;
        if (nibble != 0) started = true;
        if (started) buf[n++] = kDigits[nibble];
    }
    buf[n] = '\0';
    return n;
}

}  // namespace vrex
