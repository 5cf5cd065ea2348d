// The checksum of a compiled pattern database file (.rules.v2), declared once
// for the builder that stores it and the init that checks it.
//
// The header's 8 bytes at offset 40 (a field no reader of the format uses)
// hold a tag and the CRC-32 of the whole file (computed as for plain dumps)
// with those 8 bytes read as zero. Nothing else in the file would catch a
// damaged byte of a stored confirmation pattern, which PCRE runs as it is.
// A file without the tag (written by a builder that left the field zero) is
// not checked.
#pragma once

#include <cstdint>

#include "database/records.h"

inline constexpr uint64_t kPdChecksumAt = 40;
inline constexpr uint32_t kPdChecksumTag = 0x4B534356u;  // "VCSK"
static_assert(offsetof(pd_header, reserved1) == kPdChecksumAt);

// The CRC-32 of size bytes at base with the checksum field read as zero
// (size >= sizeof(pd_header)).
uint32_t pd_file_crc(const unsigned char *base, uint64_t size);

// Stores the tag and the checksum into the file's bytes.
void pd_store_checksum(unsigned char *base, uint64_t size);

// True when the file carries no checksum or the one it carries matches.
bool pd_checksum_matches(const unsigned char *base, uint64_t size);
