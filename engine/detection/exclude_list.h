// The exclude-list file: one compiled PCRE 8 pattern over paths, stored as
// the bytes the PCRE compiler produced (see compiler/exclude_list_builder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vrex::detect {

// Name of the file under the data root.
inline constexpr char kExcludeListFile[] = "pd-combined-compiled";

// Largest exclude-list file the loader accepts. The size field of a compiled
// pattern is 32 bits; anything near that is not a pattern the rules compiler
// writes.
inline constexpr std::size_t kExcludeListMaxSize = std::size_t{64} << 20;

// Header of a compiled PCRE 8 pattern (8-bit mode, 64-bit host), as the PCRE
// compiler lays it out at the start of its result.
struct CompiledPcreHeader {
    uint32_t magic_number;
    uint32_t size;
    uint32_t options;
    uint32_t flags;
    uint32_t limit_match;
    uint32_t limit_recursion;
    uint16_t first_char;
    uint16_t req_char;
    uint16_t max_lookbehind;
    uint16_t top_bracket;
    uint16_t top_backref;
    uint16_t name_table_offset;
    uint16_t name_entry_size;
    uint16_t name_count;
    uint16_t ref_count;
    uint16_t dummy1;
    uint16_t dummy2;
    uint16_t dummy3;
    uint64_t tables;  // character tables address; 0 = the library's own
    uint64_t nullpad;
};
static_assert(sizeof(CompiledPcreHeader) == 64);

inline constexpr uint32_t kPcreMagic = 0x50435245u;  // "PCRE" in host order
inline constexpr uint32_t kPcreModeMask = 0x7u;      // 8-, 16-, 32-bit mode flags
inline constexpr uint32_t kPcreMode8 = 0x1u;

// True when bytes look like a whole compiled PCRE 8 pattern made on a host of
// this byte order: complete header, magic number, recorded size equal to
// bytes.size(), 8-bit mode, no foreign character tables, a name table inside
// the pattern, and PCRE itself agreeing on the size. bytes must be suitably
// aligned for the header (a malloc'd buffer is).
bool valid_compiled_pattern(std::span<const unsigned char> bytes);

}  // namespace vrex::detect
