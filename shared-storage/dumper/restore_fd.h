/*
 * Restoring region images from a descriptor the caller opened: the caller
 * can check the file (its size, its digest) and restore exactly the bytes it
 * checked, whatever is renamed into place meanwhile. brp_restore_dump and
 * brp_restore_mmap_dump open the path with open_regular_file and call these.
 */
#ifndef VREX_DUMPER_RESTORE_FD_H
#define VREX_DUMPER_RESTORE_FD_H

#include <cstdint>

#include "shared-storage/region.h"

namespace vrex::storage {

/* brp_restore_dump from an open plain dump (read with pread only). */
void *restore_dump_fd(int fd, uint8_t key) noexcept;

/* brp_restore_mmap_dump from an open mmap dump. The caller may check the
 * file's bytes in the mapping: mmap_dump_bytes(region) bytes from
 * region - 32 (the whole file, unless it is longer than its header says). */
void *restore_mmap_dump_fd(int fd, brp_release_fn *release_out) noexcept;

/* The same, telling why nothing was restored: *address_taken is set when the
 * file is sound but its recorded address is in use (the plain dump is the
 * normal fallback then), cleared when the file itself is refused. */
void *restore_mmap_dump_fd(int fd, brp_release_fn *release_out, bool *address_taken) noexcept;

/* Length of the mapping of a region restored by restore_mmap_dump_fd. */
uint64_t mmap_dump_bytes(const void *region) noexcept;

}  // namespace vrex::storage

#endif
