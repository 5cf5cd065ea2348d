/*
 * Sums the image in three pieces, with eight zero bytes standing in for the checksum field, so
 * storing and checking get the same value without altering the image.
 */
#include "database/pd_checksum.h"

#include <cstddef>
#include <cstring>
#include <span>

#include "shared-storage/dumper/crc32.h"

namespace {

std::span<const std::byte> bytes(const unsigned char *p, uint64_t n) {
    return {reinterpret_cast<const std::byte *>(p), static_cast<std::size_t>(n)};
}

}  // namespace

uint32_t pd_file_crc(const unsigned char *base, uint64_t size) {
    using vrex::storage::crc32_update;
    static constexpr unsigned char kZero[8] = {};
    uint32_t crc = crc32_update(0, bytes(base, kPdChecksumAt));
    crc = crc32_update(crc, bytes(kZero, sizeof kZero));
    // The rest starts at offset 48; a smaller size would wrap this unsigned subtraction to a huge
    // length.
    return crc32_update(crc, bytes(base + kPdChecksumAt + 8, size - kPdChecksumAt - 8));
}

// Must be the last write: changing a byte outside the field afterwards makes the stored sum stale.
void pd_store_checksum(unsigned char *base, uint64_t size) {
    const uint32_t crc = pd_file_crc(base, size);
    std::memcpy(base + kPdChecksumAt, &kPdChecksumTag, 4);
    std::memcpy(base + kPdChecksumAt + 4, &crc, 4);
}

bool pd_checksum_matches(const unsigned char *base, uint64_t size) {
    if (size < sizeof(pd_header)) return false;
    uint32_t tag, crc;
    std::memcpy(&tag, base + kPdChecksumAt, 4);
    std::memcpy(&crc, base + kPdChecksumAt + 4, 4);
    // Without the tag, the whole-file sum is skipped.
    return tag != kPdChecksumTag || pd_file_crc(base, size) == crc;
}
