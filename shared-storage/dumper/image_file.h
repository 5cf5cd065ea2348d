/*
 * Reading plain dumps: the 21-byte header, the relocation records and the
 * scrambled image bytes. Shared by the plain-dump restorer and the mmap-dump
 * maker. Every length read from a file is checked against the file itself
 * before anything is allocated or written.
 *
 * Plain dump layout (little-endian, packed):
 *   0  u8   marker 28
 *   1  u64  S, the region size
 *   9  u32  checksum of the S region bytes before scrambling
 *   13 u64  N, the number of relocation records
 *   21      N x {u64 pos, u64 target}
 *   21+16N  the S image bytes, scrambled
 */
#ifndef VREX_DUMPER_IMAGE_FILE_H
#define VREX_DUMPER_IMAGE_FILE_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "util/unique_fd.h"

namespace vrex::storage {

inline constexpr uint64_t plain_header_size = 21;
inline constexpr uint64_t reloc_record_size = 16;
/* Image bytes are processed in chunks that stay in the L2 cache. */
inline constexpr std::size_t image_chunk = 128 * 1024;

using vrex::unique_fd;

struct plain_dump_info {
    uint64_t size;      // S
    uint32_t checksum;  // stored checksum, never 0
    uint64_t nrelocs;   // N
    uint64_t image_offset() const noexcept {
        return plain_header_size + reloc_record_size * nrelocs;
    }
};

/* Reads pread-style until len bytes are in or the file ends; the number of
 * bytes read, or -1 on an error. */
long long read_fully(int fd, void *buf, std::size_t len, uint64_t offset) noexcept;

/* Reads and checks the header: marker 28, S and checksum not 0, and N
 * records plus S image bytes present in the file. */
std::optional<plain_dump_info> read_plain_header(int fd) noexcept;

/* Reads the S scrambled bytes into image (image.size() == S), unscrambles
 * them with key and compares their checksum with the stored one. */
bool load_image(int fd, const plain_dump_info &info, uint8_t key,
                std::span<std::byte> image) noexcept;

/* Applies the N relocation records: stores the address image + target at
 * image + pos. A record outside the image (pos + 8 > S or target >= S), or
 * one whose pointer does not hold the writer's address of its target (the
 * same writer's base for all), refuses the whole file. */
bool apply_relocations(int fd, const plain_dump_info &info, std::span<std::byte> image) noexcept;

/* False when the image holds an initialised region whose header gives a size
 * other than the image's own S, or one too small for the region header
 * itself: every region operation trusts that size, so such an image would
 * let them reach past the restored block. 16 bytes are read at region, as the
 * region operations will read them: for an image shorter than that, the
 * bytes that follow it in the restored block (zeros in a padded copy, the
 * file's next bytes or the page's zeros in a mapping). */
bool region_header_matches(const std::byte *region, uint64_t size) noexcept;

}  // namespace vrex::storage

#endif
