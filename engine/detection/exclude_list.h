// The exclude-list file: one compiled PCRE 8 pattern over paths, stored as
// the bytes the PCRE compiler produced (see compiler/exclude_list_builder.h).
#pragma once

#include "vrex.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/regex.h"

namespace vrex::detect {

// Largest exclude-list file the loader accepts. The size field of a compiled
// pattern is 32 bits; anything near that is not a pattern the rules compiler
// writes.
inline constexpr std::size_t kExcludeListMaxSize = std::size_t{64} << 20;

// The exclude-list file's checksum, in the three u16 fields of the compiled
// header that PCRE leaves zero and never reads (dummy1 to dummy3): the tag,
// then the low and high halves of the CRC-32 (as plain dumps compute it) of
// the whole file with those six bytes read as zero. Nothing else would catch
// a damaged byte of the compiled code, which PCRE runs as it is. A file
// without the tag (from a producer that left the fields zero) is not checked.
inline constexpr std::size_t kExcludeChecksumAt = offsetof(regex::CompiledHeader, dummy1);
inline constexpr uint16_t kExcludeChecksumTag = 0x4356;  // "VC"
static_assert(kExcludeChecksumAt == 42 && offsetof(regex::CompiledHeader, dummy3) == 46);

// The CRC-32 of a compiled pattern's bytes with the checksum fields read as
// zero (bytes.size() >= regex::kHeaderBytes).
uint32_t exclude_list_crc(std::span<const unsigned char> bytes);
// Stores tag and checksum into a compiled pattern's bytes.
void store_exclude_list_checksum(std::span<unsigned char> bytes);
// True when bytes carry no checksum or the one they carry matches.
bool exclude_list_checksum_matches(std::span<const unsigned char> bytes);

// True when bytes look like a whole compiled PCRE 8 pattern made on a host of
// this byte order: complete header, magic number, recorded size equal to
// bytes.size(), 8-bit mode, no foreign character tables, a name table inside
// the pattern, and PCRE itself agreeing on the size. bytes must be suitably
// aligned for the header (a malloc'd buffer is).
bool valid_compiled_pattern(std::span<const unsigned char> bytes);

}  // namespace vrex::detect

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
void set_exclude_list_opt(int opt);
void load_exclude_list();
void free_exclude_list();

}  // namespace vrex
