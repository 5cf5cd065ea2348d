/*
 * Restoring region images from a descriptor the caller opened: the caller
 * can check the file (its size, its digest) and restore exactly the bytes it
 * checked, whatever is renamed into place meanwhile. brp_restore_dump and
 * brp_restore_mmap_dump open the path with open_regular_file and call these.
 */
#ifndef VREX_DUMPER_RESTORE_FD_H
#define VREX_DUMPER_RESTORE_FD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "shared-storage/region.h"

namespace vrex::storage {

/* brp_restore_dump from an open plain dump (read with pread only). */
void *restore_dump_fd(int fd, uint8_t key) noexcept;

/* brp_restore_mmap_dump from an open mmap dump. The caller may check the
 * file's bytes in the mapping: mmap_dump_bytes(region) bytes from
 * region - 32 (the whole file, unless it is longer than its header says). */
void *restore_mmap_dump_fd(int fd, brp_release_fn *release_out) noexcept;

/* What a caller's check of the whole file, as mapped, found: verified when
 * the bytes are known to be the ones their maker wrote (they match a digest
 * recorded elsewhere, stronger than the file's own checksum, which then need
 * not be summed again), unchecked when it knows nothing of them, refused to
 * refuse the file. The check must not throw. */
enum class mapped_file_check { unchecked, verified, refused };
using mapped_file_checker = std::function<mapped_file_check(std::span<const std::byte> file)>;

/* The same, telling why nothing was restored: *address_taken is set when the
 * file is sound but its recorded address is in use (the plain dump is the
 * normal fallback then), cleared when the file itself is refused. check, when
 * given, runs over the mapping before the file's own checksum. */
void *restore_mmap_dump_fd(int fd, brp_release_fn *release_out, bool *address_taken,
                           const mapped_file_checker &check = {}) noexcept;

/* Length of the mapping of a region restored by restore_mmap_dump_fd. */
uint64_t mmap_dump_bytes(const void *region) noexcept;

/* The address range an open mmap dump asks to be mapped at (header and
 * image); false when the header cannot be read or records no address.
 * Allocates nothing. */
bool mmap_dump_range(int fd, void **at, std::size_t *len) noexcept;

/* Called, when set, with the recorded range just before an mmap dump is
 * mapped there. Tests that keep such ranges reserved until their images are
 * restored give each one up from here: a range freed any earlier is where
 * the process's next mapping tends to land, and the restore would then take
 * the plain dump. */
using before_fixed_map_fn = void (*)(void *at, std::size_t len) noexcept;
void set_before_fixed_map(before_fixed_map_fn fn) noexcept;

}  // namespace vrex::storage

#endif
