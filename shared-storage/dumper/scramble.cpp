#include "shared-storage/dumper/scramble.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vrex::storage {

namespace {

#if defined(__x86_64__)
/* d[j] = s[j] ^ s[j-1] ^ s[j-2] ^ k for j from j0 (>= 2) in steps of 32
 * while a whole step fits below n; gives the first j not done. */
__attribute__((target("avx2"))) std::size_t unscramble_avx2(const uint8_t *s, uint8_t *d,
                                                            std::size_t j, std::size_t n,
                                                            uint8_t k) noexcept {
    const __m256i kv = _mm256_set1_epi8(static_cast<char>(k));
    for (; j + 32 <= n; j += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + j));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + j - 1));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + j - 2));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + j),
                            _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, kv)));
    }
    return j;
}

bool has_avx2() noexcept {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

/*
 * For i >= 3 the two defining equations for out[i] and out[i-1] combine to
 *   out[i] = in[i] ^ in[i-1] ^ out[i-3]
 * (the key cancels), a recurrence of stride 3. Over an 8-byte word w of
 * in[i] ^ in[i-1] it is a stride-3 prefix xor (two shifted xors), plus the
 * last three output bytes of the previous word repeated every 3 bytes.
 */
void scrambler::run(std::span<const std::byte> in, std::byte *out) noexcept {
    const auto *src = reinterpret_cast<const uint8_t *>(in.data());
    auto *dst = reinterpret_cast<uint8_t *>(out);
    const std::size_t n = in.size();
    std::size_t i = 0;
    const uint64_t start = pos_;
    // Bytes 0..2 of the stream follow the definition directly.
    for (; i < n && pos_ < 3; ++i, ++pos_) {
        const uint8_t o = pos_ < 2 ? src[i] ^ key_ : src[i] ^ prev1_ ^ prev2_ ^ key_;
        dst[i] = o;
        prev3_ = prev2_;
        prev2_ = prev1_;
        prev1_ = o;
        last_in_ = src[i];
    }
    uint64_t carry =
        uint64_t{prev3_} | uint64_t{prev2_} << 8 | uint64_t{prev1_} << 16;  // out[i-3..i-1]
    uint8_t last_in = last_in_;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, src + i, 8);  // little-endian: byte b is in[i+b]
        uint64_t w = x ^ (x << 8 | last_in);
        w ^= w << 24;
        w ^= w << 48;
        const uint64_t y = w ^ (carry | carry << 24 | carry << 48);
        std::memcpy(dst + i, &y, 8);
        carry = y >> 40;  // out[i+5..i+7]
        last_in = static_cast<uint8_t>(x >> 56);
    }
    prev3_ = static_cast<uint8_t>(carry);
    prev2_ = static_cast<uint8_t>(carry >> 8);
    prev1_ = static_cast<uint8_t>(carry >> 16);
    for (; i < n; ++i) {
        const uint8_t o = src[i] ^ last_in ^ prev3_;
        dst[i] = o;
        prev3_ = prev2_;
        prev2_ = prev1_;
        prev1_ = o;
        last_in = src[i];
    }
    last_in_ = last_in;
    pos_ = start + n;
}

void unscrambler::run(std::span<const std::byte> stored, std::byte *out) noexcept {
    const auto *s = reinterpret_cast<const uint8_t *>(stored.data());
    auto *d = reinterpret_cast<uint8_t *>(out);
    const std::size_t n = stored.size();
    const uint8_t k = key_;
    if (n == 0) return;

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
    if (has_avx2()) j = unscramble_avx2(s, d, j, n, k);
    const __m128i kv = _mm_set1_epi8(static_cast<char>(k));
    for (; j + 16 <= n; j += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j - 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j - 2));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j),
                         _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, kv)));
    }
#endif
    for (; j < n; ++j) d[j] = s[j] ^ s[j - 1] ^ s[j - 2] ^ k;

    if (n >= 2) {
        prev1_ = s[n - 1];
        prev2_ = s[n - 2];
    } else {
        prev2_ = prev1_;
        prev1_ = s[0];
    }
    pos_ += n;
}

}  // namespace vrex::storage
