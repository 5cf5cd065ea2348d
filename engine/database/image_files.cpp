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
    // The mapping (the whole file as its header gives it) is checked against
    // the manifest before the restorer reads anything else in it; a file the
    // manifest verifies needs no second pass for its own checksum.
    db_file_check manifest_check = db_file_check::unlisted;
    const int fd_used = fd.get();
    void *region = storage::restore_mmap_dump_fd(
        fd_used, &release, &address_taken, [&](std::span<const std::byte> file) {
            manifest_check = verify_db_file(path, fd_used, file);
            return manifest_check == db_file_check::verified ? storage::mapped_file_check::verified
                   : manifest_check == db_file_check::refused
                       ? storage::mapped_file_check::refused
                       : storage::mapped_file_check::unchecked;
        });
    if (region == nullptr) {
        if (!address_taken && manifest_check != db_file_check::refused)
            note_db_error(path, "it is damaged (header or checksum)");
        return nullptr;
    }
    if (release_out != nullptr) *release_out = release;
    return region;
}

}  // namespace vrex
