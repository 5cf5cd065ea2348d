/*
 * Plain dumps: a portable image of a region with relocation records, found
 * by comparing the region with a twin built the same way at another address,
 * and a checksum; the image bytes are scrambled with a one-byte key.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/image_file.h"
#include "shared-storage/dumper/restore_fd.h"
#include "shared-storage/dumper/scramble.h"
#include "shared-storage/region.h"
#include "shared-storage/storage_bytes.h"

namespace {

using namespace vrex::storage;

using vrex::unique_file;

/* Index of the first byte at or after i where a and b differ, or n. */
uint64_t first_difference(const std::byte *a, const std::byte *b, uint64_t i, uint64_t n) noexcept {
    while (i + 8 <= n && load<uint64_t>(a + i) == load<uint64_t>(b + i)) i += 8;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

/* Every place where region and twin differ because a pointer into the region
 * is stored there: for a difference at i, the first window j = i, i-1, ...,
 * i-6 (not below 0) whose 8 bytes lie inside the image and hold an address
 * inside the region gives the record (j, address - region); the scan then
 * resumes behind the window. Differences without such a window are ignored. */
std::vector<brp_reloc> find_relocations(const std::byte *region, const std::byte *twin,
                                        uint64_t size) {
    std::vector<brp_reloc> out;
    const uint64_t base = addr_of(region);
    uint64_t i = 0;
    while ((i = first_difference(region, twin, i, size)) < size) {
        bool found = false;
        for (uint64_t back = 0; back <= 6 && back <= i; ++back) {
            const uint64_t j = i - back;
            if (size < 8 || j > size - 8) continue;
            const uint64_t v = load<uint64_t>(region + j);
            if (v >= base && v - base < size) {
                out.push_back(brp_reloc{j, v - base});
                i = j + 8;
                found = true;
                break;
            }
        }
        if (!found) ++i;
    }
    return out;
}

/* A large block is filled once from end to end: backing it with huge pages
 * saves one page fault per 4 KiB. Only advice; the block stays a heap block. */
void prefer_huge_pages(void *p, std::size_t n) noexcept {
    constexpr std::size_t huge = std::size_t{2} << 20;
    if (n < 2 * huge) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(huge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

bool put(std::FILE *f, const void *p, std::size_t n) noexcept {
    return std::fwrite(p, 1, n, f) == n;
}

}  // namespace

extern "C" {

VREX_API int brp_dump_area(void *region, void *twin, const char *path, uint8_t key) {
    const uint64_t size = brp_get_region_size(region);
    if (size == 0) return 0;
    // The twin is the same region built at another address; without one of
    // at least the same size no relocation can be found.
    if (twin == nullptr || path == nullptr || brp_get_region_size(twin) < size) return -1;
    const auto *image = static_cast<const std::byte *>(region);

    std::vector<brp_reloc> relocs;
    std::unique_ptr<std::byte[]> chunk;
    try {
        relocs = find_relocations(image, static_cast<const std::byte *>(twin), size);
        chunk.reset(new std::byte[image_chunk]);
    } catch (const std::bad_alloc &) {
        return -1;
    }

    unique_file f(std::fopen(path, "wb"));
    if (!f) return -1;

    bool ok = true;
    unsigned char hdr[plain_header_size];
    hdr[0] = BRP_DUMP_MARKER;
    store(hdr + 1, size);
    store(hdr + 9, crc32_update(0, {image, size}));
    store(hdr + 13, static_cast<uint64_t>(relocs.size()));
    ok = put(f.get(), hdr, sizeof hdr);
    for (const brp_reloc &r : relocs) {
        unsigned char rec[reloc_record_size];
        store(rec, r.pos);
        store(rec + 8, r.target);
        ok = ok && put(f.get(), rec, sizeof rec);
    }
    // The region itself stays as it is: its bytes are scrambled chunk by
    // chunk into a buffer that is written out.
    scrambler scramble(key);
    for (uint64_t done = 0; ok && done < size;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(image_chunk, size - done));
        scramble.run({image + done, n}, chunk.get());
        ok = put(f.get(), chunk.get(), n);
        done += n;
    }
    ok = std::fflush(f.get()) == 0 && ok;
    ok = std::fclose(f.release()) == 0 && ok;
    if (!ok) {
        // An incomplete image would be refused anyway; do not leave it.
        std::remove(path);
        return -1;
    }
    return 0;
}

VREX_API void *brp_restore_dump(const char *path, uint8_t key) {
    if (path == nullptr) return nullptr;
    unique_fd fd(vrex::open_regular_file(path));
    if (!fd) return nullptr;
    return vrex::storage::restore_dump_fd(fd.get(), key);
}

}  // extern "C"

namespace vrex::storage {

void *restore_dump_fd(int fd, uint8_t key) noexcept {
    const auto info = read_plain_header(fd);
    if (!info) return nullptr;
    // The block is never smaller than a region header, so that the region
    // operations a caller applies to it stay inside it.
    const uint64_t alloc = info->size < BRP_HEADER_SIZE ? BRP_HEADER_SIZE : info->size;
    if (alloc > SIZE_MAX) return nullptr;
    // Every image byte is written by load_image before the block is used
    // (a short read refuses the file), so only bytes beyond the image need
    // zeroing: calloc would clear the whole block once more when the heap
    // reuses memory.
    std::unique_ptr<std::byte, decltype(&std::free)> block(
        static_cast<std::byte *>(std::malloc(static_cast<std::size_t>(alloc))), &std::free);
    if (!block) return nullptr;
    if (alloc > info->size)
        std::memset(block.get() + info->size, 0, static_cast<std::size_t>(alloc - info->size));
    prefer_huge_pages(block.get(), static_cast<std::size_t>(alloc));
    const std::span<std::byte> image(block.get(), static_cast<std::size_t>(info->size));
    if (!load_image(fd, *info, key, image) || !apply_relocations(fd, *info, image)) return nullptr;
    if (!region_header_matches(block.get(), info->size)) return nullptr;
    return block.release();
}

}  // namespace vrex::storage
