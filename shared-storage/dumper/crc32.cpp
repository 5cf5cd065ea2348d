/*
 * Non-reflected CRC-32 (poly 0x04C11DB7, init 0, no final xor).
 *
 * Two methods give the same value:
 *  - slicing-by-8 over eight 256-entry tables, 8 bytes per step;
 *  - folding with carry-less multiplication: the data are taken 16 bytes at
 *    a time as 128-bit polynomials (first byte highest). An accumulator X is
 *    carried forward by D bits as H * (x^(D+64) mod P) + L * (x^D mod P),
 *    where H and L are its two 64-bit halves, which keeps X congruent to the
 *    data read so far modulo P while it stays 128 bits wide. Four
 *    accumulators run side by side; at the end they are folded into one and
 *    the remaining 16 bytes of X (and any tail) go through the tables, since
 *    the CRC of a message only depends on its polynomial modulo P.
 *    Where the CPU has 512-bit carry-less multiplication (VPCLMULQDQ with
 *    AVX-512), each accumulator holds four such 128-bit values side by side
 *    and four of them fold 256 bytes per step; the sixteen values are then
 *    folded into one in data order and the 128-bit method goes on from there.
 * A running value c is continued by xoring it into the first four bytes of
 * the data, which is what the bytewise register method does.
 */
#include "shared-storage/dumper/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vrex::storage {

namespace {

constexpr uint32_t poly = 0x04C11DB7u;

using table_set = std::array<std::array<uint32_t, 256>, 8>;

constexpr table_set make_tables() {
    table_set t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t r = b << 24;
        for (int i = 0; i < 8; ++i) r = (r & 0x80000000u) ? (r << 1) ^ poly : (r << 1);
        t[0][b] = r;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    return t;
}

constexpr table_set tables = make_tables();

constexpr uint32_t bytewise(uint32_t crc, const unsigned char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) crc = (crc << 8) ^ tables[0][(crc >> 24) ^ p[i]];
    return crc;
}
constexpr unsigned char check_input[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(bytewise(0, check_input, 9) == 0x89A1897Fu);

inline uint32_t load_be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t slice8(uint32_t crc, const unsigned char *p, std::size_t n) {
    while (n >= 8) {
        crc ^= load_be32(p);
        crc = tables[7][crc >> 24] ^ tables[6][(crc >> 16) & 0xFF] ^ tables[5][(crc >> 8) & 0xFF] ^
              tables[4][crc & 0xFF] ^ tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^
              tables[0][p[7]];
        p += 8;
        n -= 8;
    }
    return bytewise(crc, p, n);
}

#if defined(__x86_64__)

/* x^n mod P, bit i holding the coefficient of x^i. */
constexpr uint64_t xpow_mod(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (uint64_t{1} << 32)) r ^= (uint64_t{1} << 32) | poly;
    }
    return r;
}

#define VREX_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

/* Constants for carrying an accumulator forward by d bits: high qword
 * x^(d+64) mod P, low qword x^d mod P. */
template <unsigned D>
VREX_CLMUL_TARGET inline __m128i fold_constants() {
    constexpr uint64_t hi = xpow_mod(D + 64), lo = xpow_mod(D);
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

VREX_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

/* Shuffle that reverses the 16 bytes of a block (first byte highest). */
VREX_CLMUL_TARGET inline __m128i byte_reverse() {
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

VREX_CLMUL_TARGET inline __m128i load_block(const unsigned char *p, __m128i reverse) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

/* The 128-bit method from accumulator x over the n bytes left at p: x
 * holds the data before p (modulo P), as the folds leave it. */
VREX_CLMUL_TARGET uint32_t clmul_finish(__m128i x, const unsigned char *p, std::size_t n) {
    const __m128i reverse = byte_reverse();
    const __m128i k128 = fold_constants<128>();
    while (n >= 16) {
        x = _mm_xor_si128(fold(x, k128), load_block(p, reverse));
        p += 16;
        n -= 16;
    }
    unsigned char rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(rest), _mm_shuffle_epi8(x, reverse));
    return bytewise(slice8(0, rest, sizeof rest), p, n);
}

VREX_CLMUL_TARGET uint32_t clmul_fold(uint32_t crc, const unsigned char *p, std::size_t n) {
    // Caller guarantees n >= 64.
    const __m128i reverse = byte_reverse();
    const __m128i k512 = fold_constants<512>();
    const __m128i k384 = fold_constants<384>();
    const __m128i k256 = fold_constants<256>();
    const __m128i k128 = fold_constants<128>();

    __m128i a0 = load_block(p, reverse);
    __m128i a1 = load_block(p + 16, reverse);
    __m128i a2 = load_block(p + 32, reverse);
    __m128i a3 = load_block(p + 48, reverse);
    // The running value enters as the top 32 bits of the first block.
    a0 = _mm_xor_si128(a0, _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    p += 64;
    n -= 64;
    while (n >= 64) {
        a0 = _mm_xor_si128(fold(a0, k512), load_block(p, reverse));
        a1 = _mm_xor_si128(fold(a1, k512), load_block(p + 16, reverse));
        a2 = _mm_xor_si128(fold(a2, k512), load_block(p + 32, reverse));
        a3 = _mm_xor_si128(fold(a3, k512), load_block(p + 48, reverse));
        p += 64;
        n -= 64;
    }
    const __m128i x = _mm_xor_si128(_mm_xor_si128(fold(a0, k384), fold(a1, k256)),
                                    _mm_xor_si128(fold(a2, k128), a3));
    return clmul_finish(x, p, n);
}

#define VREX_WIDE_CLMUL_TARGET __attribute__((target("pclmul,ssse3,avx512f,avx512bw,vpclmulqdq")))

VREX_WIDE_CLMUL_TARGET inline __m512i fold512(__m512i x, __m512i k) {
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x11),
                            _mm512_clmulepi64_epi128(x, k, 0x00));
}

VREX_WIDE_CLMUL_TARGET inline __m512i load_block512(const unsigned char *p, __m512i reverse) {
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}

VREX_WIDE_CLMUL_TARGET uint32_t wide_clmul_fold(uint32_t crc, const unsigned char *p,
                                                std::size_t n) {
    // Caller guarantees n >= 256. Lane j of accumulator i holds the 16
    // bytes at 64 i + 16 j of each 256-byte step.
    // Byte reversal within each 128-bit lane.
    const __m512i reverse = _mm512_set_epi64(
        0x0001020304050607, 0x08090A0B0C0D0E0F, 0x0001020304050607, 0x08090A0B0C0D0E0F,
        0x0001020304050607, 0x08090A0B0C0D0E0F, 0x0001020304050607, 0x08090A0B0C0D0E0F);
    constexpr auto hi = static_cast<long long>(xpow_mod(2048 + 64));
    constexpr auto lo = static_cast<long long>(xpow_mod(2048));
    const __m512i k2048 = _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);

    __m512i a0 = load_block512(p, reverse);
    __m512i a1 = load_block512(p + 64, reverse);
    __m512i a2 = load_block512(p + 128, reverse);
    __m512i a3 = load_block512(p + 192, reverse);
    // The running value enters as the top 32 bits of the first block.
    a0 =
        _mm512_xor_si512(a0, _mm512_zextsi128_si512(_mm_set_epi32(static_cast<int>(crc), 0, 0, 0)));
    p += 256;
    n -= 256;
    while (n >= 256) {
        a0 = _mm512_xor_si512(fold512(a0, k2048), load_block512(p, reverse));
        a1 = _mm512_xor_si512(fold512(a1, k2048), load_block512(p + 64, reverse));
        a2 = _mm512_xor_si512(fold512(a2, k2048), load_block512(p + 128, reverse));
        a3 = _mm512_xor_si512(fold512(a3, k2048), load_block512(p + 192, reverse));
        p += 256;
        n -= 256;
    }
    // The sixteen 128-bit values in data order, folded into one.
    alignas(64) __m128i lanes[16];
    _mm512_store_si512(lanes, a0);
    _mm512_store_si512(lanes + 4, a1);
    _mm512_store_si512(lanes + 8, a2);
    _mm512_store_si512(lanes + 12, a3);
    const __m128i k128 = fold_constants<128>();
    __m128i x = lanes[0];
    for (int i = 1; i < 16; ++i) x = _mm_xor_si128(fold(x, k128), lanes[i]);
    return clmul_finish(x, p, n);
}

#endif

}  // namespace

bool crc32_has_clmul() noexcept {
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return has;
#else
    return false;
#endif
}

bool crc32_has_wide_clmul() noexcept {
#if defined(__x86_64__)
    static const bool has = crc32_has_clmul() && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("vpclmulqdq");
    return has;
#else
    return false;
#endif
}

uint32_t crc32_update_tables(uint32_t crc, std::span<const std::byte> data) noexcept {
    return slice8(crc, reinterpret_cast<const unsigned char *>(data.data()), data.size());
}

uint32_t crc32_update_clmul(uint32_t crc, std::span<const std::byte> data) noexcept {
#if defined(__x86_64__)
    if (data.size() >= 64 && crc32_has_clmul())
        return clmul_fold(crc, reinterpret_cast<const unsigned char *>(data.data()), data.size());
#endif
    return crc32_update_tables(crc, data);
}

uint32_t crc32_update_wide_clmul(uint32_t crc, std::span<const std::byte> data) noexcept {
#if defined(__x86_64__)
    if (data.size() >= 256 && crc32_has_wide_clmul())
        return wide_clmul_fold(crc, reinterpret_cast<const unsigned char *>(data.data()),
                               data.size());
#endif
    return crc32_update_clmul(crc, data);
}

uint32_t crc32_update(uint32_t crc, std::span<const std::byte> data) noexcept {
    return data.size() >= 256 ? crc32_update_wide_clmul(crc, data) : crc32_update_tables(crc, data);
}

}  // namespace vrex::storage
