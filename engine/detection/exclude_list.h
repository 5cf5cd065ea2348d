// The exclude-list file: one compiled PCRE 8 pattern over paths, stored as
// the bytes the PCRE compiler produced (see compiler/exclude_list_builder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/regex.h"

namespace vrex::detect {

// Largest exclude-list file the loader accepts. The size field of a compiled
// pattern is 32 bits; anything near that is not a pattern the rules compiler
// writes.
inline constexpr std::size_t kExcludeListMaxSize = std::size_t{64} << 20;

// True when bytes look like a whole compiled PCRE 8 pattern made on a host of
// this byte order: complete header, magic number, recorded size equal to
// bytes.size(), 8-bit mode, no foreign character tables, a name table inside
// the pattern, and PCRE itself agreeing on the size. bytes must be suitably
// aligned for the header (a malloc'd buffer is).
bool valid_compiled_pattern(std::span<const unsigned char> bytes);

}  // namespace vrex::detect
