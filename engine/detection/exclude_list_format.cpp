// The exclude-list file's format as writer and reader share it: what a
// compiled pattern of this host looks like, and the checksum stored in it.
#include <pcre.h>

#include <cstddef>
#include <cstring>

#include "detection/exclude_list.h"
#include "shared-storage/dumper/crc32.h"

namespace vrex::detect {

// Tests the header fields on a copy before PCRE is asked for the size, because pcre_fullinfo works
// on the pattern itself. The checksum is judged apart from this: a pattern with a wrong one can
// still pass here. Storing and matching both go through exclude_list_crc, which takes its own six
// bytes as zero, so the sum is the same before and after the fields are filled.
bool valid_compiled_pattern(std::span<const unsigned char> bytes) {
    if (bytes.size() < sizeof(regex::CompiledHeader)) return false;
    regex::CompiledHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.magic_number != regex::kMagic) return false;
    if (h.size != bytes.size()) return false;
    if ((h.flags & regex::kModeMask) != regex::kMode8) return false;
    if (h.tables != 0) return false;
    if (h.name_table_offset != sizeof(regex::CompiledHeader)) return false;
    // Widened before multiplying: two 16-bit fields can give 4294836225, which int cannot hold.
    const std::size_t names = std::size_t{h.name_count} * h.name_entry_size;
    if (h.name_table_offset + names >= bytes.size()) return false;  // no room for code
    std::size_t size = 0;
    if (pcre_fullinfo(reinterpret_cast<const pcre *>(bytes.data()), nullptr, PCRE_INFO_SIZE,
                      &size) != 0) {
        return false;
    }
    return size == bytes.size();
}

uint32_t exclude_list_crc(std::span<const unsigned char> bytes) {
    using vrex::storage::crc32_update;
    const auto span = [](const unsigned char *p, std::size_t n) {
        return std::span<const std::byte>(reinterpret_cast<const std::byte *>(p), n);
    };
    constexpr std::size_t at = kExcludeChecksumAt;
    static constexpr unsigned char kZero[6] = {};
    uint32_t crc = crc32_update(0, span(bytes.data(), at));
    crc = crc32_update(crc, span(kZero, sizeof kZero));
    // The rest starts at 42 + 6 = 48; with fewer bytes the unsigned length would wrap.
    return crc32_update(crc, span(bytes.data() + at + 6, bytes.size() - at - 6));
}

void store_exclude_list_checksum(std::span<unsigned char> bytes) {
    const uint32_t crc = exclude_list_crc(bytes);
    // A CRC of 0x12345678 is stored as 0x5678, then 0x1234.
    const uint16_t fields[3] = {kExcludeChecksumTag, static_cast<uint16_t>(crc),
                                static_cast<uint16_t>(crc >> 16)};
    std::memcpy(bytes.data() + kExcludeChecksumAt, fields, sizeof fields);
}

bool exclude_list_checksum_matches(std::span<const unsigned char> bytes) {
    if (bytes.size() < regex::kHeaderBytes) return false;
    uint16_t fields[3];
    std::memcpy(fields, bytes.data() + kExcludeChecksumAt, sizeof fields);
    return fields[0] != kExcludeChecksumTag ||
           exclude_list_crc(bytes) == (uint32_t{fields[1]} | uint32_t{fields[2]} << 16);
}

}  // namespace vrex::detect
