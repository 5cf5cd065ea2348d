// The checksum Hyperscan records in a serialised database's header: CRC-32C
// (reflected, started from 0, no final inversion) over its bytecode.
// Hyperscan checks only a database's magic, version and platform before it
// runs its bytecode and verifies the checksum only when it deserialises; a
// database used in place is therefore checked with this before first use.
#pragma once

#include <cstdint>

namespace vrex {

uint32_t hs_crc32c(const unsigned char *p, uint64_t n);

}  // namespace vrex
