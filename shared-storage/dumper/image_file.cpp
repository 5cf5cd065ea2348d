#include "shared-storage/dumper/image_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/scramble.h"
#include "shared-storage/region.h"
#include "shared-storage/storage_bytes.h"

namespace vrex::storage {

long long read_fully(int fd, void *buf, std::size_t len, uint64_t offset) noexcept {
    auto *p = static_cast<unsigned char *>(buf);
    std::size_t done = 0;
    while (done < len) {
        const ssize_t r = ::pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(done);
}

std::optional<plain_dump_info> read_plain_header(int fd) noexcept {
    unsigned char hdr[plain_header_size];
    if (read_fully(fd, hdr, sizeof hdr, 0) != static_cast<long long>(sizeof hdr))
        return std::nullopt;
    if (hdr[0] != BRP_DUMP_MARKER) return std::nullopt;
    plain_dump_info info{load<uint64_t>(hdr + 1), load<uint32_t>(hdr + 9),
                         load<uint64_t>(hdr + 13)};
    if (info.size == 0 || info.checksum == 0) return std::nullopt;

    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(plain_header_size))
        return std::nullopt;
    // N records and S image bytes must be in the file: a count or a size
    // beyond it is refused before anything is allocated.
    const uint64_t remaining = static_cast<uint64_t>(st.st_size) - plain_header_size;
    if (info.nrelocs > remaining / reloc_record_size) return std::nullopt;
    if (info.size > remaining - info.nrelocs * reloc_record_size) return std::nullopt;
    return info;
}

bool load_image(int fd, const plain_dump_info &info, uint8_t key,
                std::span<std::byte> image) noexcept {
    if (image.size() != info.size) return false;
    std::unique_ptr<std::byte[]> chunk(new (std::nothrow) std::byte[image_chunk]);
    if (!chunk) return false;
    unscrambler unscramble(key);
    uint32_t crc = 0;
    uint64_t offset = info.image_offset();
    for (std::size_t done = 0; done < image.size();) {
        const std::size_t want = std::min(image_chunk, image.size() - done);
        // The file was checked to hold every byte; a short read means it
        // changed underneath and is refused.
        if (read_fully(fd, chunk.get(), want, offset) != static_cast<long long>(want)) return false;
        std::byte *out = image.data() + done;
        unscramble.run({chunk.get(), want}, out);
        crc = crc32_update(crc, {out, want});
        done += want;
        offset += want;
    }
    return crc == info.checksum;
}

bool apply_relocations(int fd, const plain_dump_info &info, std::span<std::byte> image) noexcept {
    constexpr std::size_t batch = 4096;
    std::unique_ptr<unsigned char[]> buf(
        new (std::nothrow) unsigned char[batch * reloc_record_size]);
    if (!buf) return false;
    const uint64_t size = image.size();
    const uint64_t base = addr_of(image.data());
    // Pass 0 checks every record against the image as its writer held it,
    // before any is applied; pass 1 applies them. The checksum covers the
    // image but not the records: a record is sound when the pointer it names
    // holds the writer's address of its target, and the writer's base is the
    // same for every record. A damaged record is refused instead of placing
    // a pointer where none was or aiming one at another record.
    uint64_t writer_base = 0;
    for (int pass = 0; pass < 2; ++pass) {
        uint64_t offset = plain_header_size;
        for (uint64_t left = info.nrelocs, done = 0; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, batch));
            const std::size_t bytes = n * reloc_record_size;
            if (read_fully(fd, buf.get(), bytes, offset) != static_cast<long long>(bytes))
                return false;
            for (std::size_t i = 0; i < n; ++i, ++done) {
                const uint64_t pos = load<uint64_t>(buf.get() + i * reloc_record_size);
                const uint64_t target = load<uint64_t>(buf.get() + i * reloc_record_size + 8);
                if (size < 8 || pos > size - 8 || target >= size) return false;
                if (pass == 1) {
                    store(image.data() + pos, base + target);
                    continue;
                }
                const uint64_t stored = load<uint64_t>(image.data() + pos) - target;
                if (done == 0) writer_base = stored;
                if (stored != writer_base) return false;
            }
            left -= n;
            offset += bytes;
        }
    }
    return true;
}

bool region_header_matches(const std::byte *region, uint64_t size) noexcept {
    if (load<uint32_t>(region + 4) != BRP_REGION_MAGIC)
        return true;  // not an initialised region: the region operations refuse it
    return size >= BRP_HEADER_SIZE && load<uint64_t>(region + 8) == size;
}

}  // namespace vrex::storage
