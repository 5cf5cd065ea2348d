#include "database/image_files.h"

#include <cstddef>
#include <span>

#include "shared-storage/dumper/restore_fd.h"
#include "util/db_file.h"

namespace vrex {

void *restore_plain_image(const char *path) {
    unique_fd fd = open_db_file(path);
    if (!fd || verify_db_file(path, fd.get()) == db_file_check::refused) return nullptr;
    void *region = storage::restore_dump_fd(fd.get(), BRP_DUMP_KEY);
    if (region == nullptr) note_db_error(path, "it is damaged (header, checksum or relocations)");
    return region;
}

void *restore_mmap_image(const char *path, brp_release_fn *release_out) {
    unique_fd fd = open_db_file(path);
    if (!fd) return nullptr;
    brp_release_fn release = nullptr;
    bool address_taken = false;
    void *region = storage::restore_mmap_dump_fd(fd.get(), &release, &address_taken);
    if (region == nullptr) {
        if (!address_taken) note_db_error(path, "it is damaged (header or checksum)");
        return nullptr;
    }
    // The mapping holds the file from 32 bytes before the region.
    const std::span<const std::byte> file(static_cast<const std::byte *>(region) - 32,
                                          storage::mmap_dump_bytes(region));
    if (verify_db_file(path, fd.get(), file) == db_file_check::refused) {
        release(region);
        return nullptr;
    }
    if (release_out != nullptr) *release_out = release;
    return region;
}

}  // namespace vrex
