#include "shared-storage/dumper/scramble.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace vrex::storage {

void scrambler::run(std::span<const std::byte> in, std::byte *out) noexcept {
    const auto *src = reinterpret_cast<const uint8_t *>(in.data());
    auto *dst = reinterpret_cast<uint8_t *>(out);
    std::size_t i = 0;
    const std::size_t n = in.size();
    for (; i < n && pos_ < 2; ++i, ++pos_) {
        const uint8_t o = src[i] ^ key_;
        dst[i] = o;
        prev2_ = prev1_;
        prev1_ = o;
    }
    // The recurrence is serial: each byte needs the two scrambled before it.
    uint8_t p1 = prev1_, p2 = prev2_;
    const uint8_t k = key_;
    for (; i < n; ++i) {
        const uint8_t o = src[i] ^ p1 ^ p2 ^ k;
        dst[i] = o;
        p2 = p1;
        p1 = o;
        ++pos_;
    }
    prev1_ = p1;
    prev2_ = p2;
}

void unscrambler::run(std::span<const std::byte> stored, std::byte *out) noexcept {
    const auto *s = reinterpret_cast<const uint8_t *>(stored.data());
    auto *d = reinterpret_cast<uint8_t *>(out);
    const std::size_t n = stored.size();
    const uint8_t k = key_;
    if (n == 0)
        return;

    // The first two bytes of the chunk reach back into the previous chunk.
    std::size_t j = 0;
    for (; j < n && j < 2; ++j) {
        const uint64_t g = pos_ + j;
        uint8_t v = s[j] ^ k;
        if (g >= 2) {
            const uint8_t m1 = j >= 1 ? s[j - 1] : prev1_;
            const uint8_t m2 = j >= 2 ? s[j - 2] : (j == 1 ? prev1_ : prev2_);
            v ^= m1 ^ m2;
        }
        d[j] = v;
    }
#if defined(__x86_64__)
    const __m128i kv = _mm_set1_epi8(static_cast<char>(k));
    for (; j + 16 <= n; j += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j - 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j - 2));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j),
                         _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, kv)));
    }
#endif
    for (; j < n; ++j)
        d[j] = s[j] ^ s[j - 1] ^ s[j - 2] ^ k;

    if (n >= 2) {
        prev1_ = s[n - 1];
        prev2_ = s[n - 2];
    } else {
        prev2_ = prev1_;
        prev1_ = s[0];
    }
    pos_ += n;
}

} // namespace vrex::storage
