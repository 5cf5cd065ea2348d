/*
 * The checksum of plain dumps: CRC-32 over the polynomial 0x04C11DB7, most
 * significant bit first (not reflected), started from 0, no final xor.
 * crc32_update continues a running value, so a large image can be summed
 * chunk by chunk: crc32_update(crc32_update(0, a), b) == crc32 of a then b.
 */
#ifndef VREX_DUMPER_CRC32_H
#define VREX_DUMPER_CRC32_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace vrex::storage {

/* Fastest method available on this processor (512-bit or 128-bit
 * carry-less multiply folding where the CPU has it, slicing-by-8 tables
 * otherwise). */
uint32_t crc32_update(uint32_t crc, std::span<const std::byte> data) noexcept;

/* The table method alone (for small inputs and as the portable path). */
uint32_t crc32_update_tables(uint32_t crc, std::span<const std::byte> data) noexcept;

/* The carry-less multiply method; falls back to the tables when the CPU
 * lacks the instructions. */
uint32_t crc32_update_clmul(uint32_t crc, std::span<const std::byte> data) noexcept;
bool crc32_has_clmul() noexcept;

/* The 512-bit carry-less multiply method (VPCLMULQDQ, AVX-512); falls back
 * to the 128-bit method when the CPU lacks the instructions. */
uint32_t crc32_update_wide_clmul(uint32_t crc, std::span<const std::byte> data) noexcept;
bool crc32_has_wide_clmul() noexcept;

}  // namespace vrex::storage

#endif
