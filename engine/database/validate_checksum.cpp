// CRC-32C of a Hyperscan bytecode: table-driven, or with the SSE 4.2
// instruction where the processor has it.
#include "database/validate_checksum.h"

#include <array>

#include "shared-storage/storage_bytes.h"

namespace vrex {

namespace {

using storage::load;

uint32_t crc32c_bytes(const unsigned char *p, uint64_t n) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied without a branch.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (uint64_t i = 0; i < n; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
    return crc;
}

// May run only after the processor check in hs_crc32c, since other processors lack the
// instruction.
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(const unsigned char *p, uint64_t n) {
    uint64_t crc = 0;
    uint64_t i = 0;
    // Takes eight bytes at a time and leaves the rest to the byte loop: 20 bytes make two steps of
    // eight and four single ones.
    for (; i + 8 <= n; i += 8) crc = __builtin_ia32_crc32di(crc, load<uint64_t>(p + i));
    auto c = static_cast<uint32_t>(crc);
    for (; i < n; ++i) c = __builtin_ia32_crc32qi(c, p[i]);
    return c;
}

}  // namespace

uint32_t hs_crc32c(const unsigned char *p, uint64_t n) {
    static const bool sse42 = __builtin_cpu_supports("sse4.2");
    return sse42 ? crc32c_sse42(p, n) : crc32c_bytes(p, n);
}

}  // namespace vrex
