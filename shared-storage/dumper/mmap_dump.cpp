/*
 * Mmap dumps: a region image whose pointers were rebased, when the file was
 * made, to the address at which the maker had the file mapped. Restoring
 * maps the file privately at exactly that address: nothing is read, copied
 * or rebased, and untouched pages stay shared with the page cache.
 *
 * File layout (little-endian):
 *   0  u32  magic 28
 *   4  u32  checksum of bytes 8 to the end (CRC-32 as in plain dumps), or
 *           zero in files of makers that left it out (not checked then)
 *   8  u64  mmap_ptr, the address of offset 0 when the file was made
 *   16 u64  data_offset, 32
 *   24 u64  size S
 *   32      S image bytes
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/image_file.h"
#include "shared-storage/dumper/restore_fd.h"
#include "shared-storage/region.h"
#include "shared-storage/storage_bytes.h"

namespace {

using namespace vrex::storage;

constexpr uint32_t mmap_magic = BRP_DUMP_MARKER;
constexpr uint64_t mmap_header_size = 32;
constexpr std::size_t magic_off = 0, pad_off = 4, ptr_off = 8, data_offset_off = 16, size_off = 24;

/* The checksum of a whole mmap dump of len bytes: bytes 8 to the end, which
 * hold the rest of the header and the image as mapped, pointers included.
 * Unlike a plain dump, nothing is read or rebased at restore that would
 * catch a damaged byte: stored compiled patterns, for one, are run as they
 * are. A checksum of 0 is stored as 1, since 0 means none. */
uint32_t file_checksum(const std::byte *map, uint64_t len) noexcept {
    const uint32_t crc = crc32_update(0, {map + ptr_off, static_cast<std::size_t>(len - ptr_off)});
    return crc == 0 ? 1 : crc;
}

/* A shared mapping of the destination, removed when it goes out of scope. */
class shared_mapping {
  public:
    shared_mapping(void *addr, std::size_t len) noexcept : addr_(addr), len_(len) {}
    shared_mapping(const shared_mapping &) = delete;
    shared_mapping &operator=(const shared_mapping &) = delete;
    ~shared_mapping() {
        if (::munmap(addr_, len_) != 0) std::perror("munmap()");
    }
    std::byte *data() const noexcept { return static_cast<std::byte *>(addr_); }

  private:
    void *addr_;
    std::size_t len_;
};

/* Makes sure a destination that could not be completed is refused by the
 * restorer: its magic (and the rest of its header) is zeroed. */
void invalidate(int fd) noexcept {
    const unsigned char zero[mmap_header_size] = {};
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof zero))
        (void)!::pwrite(fd, zero, sizeof zero, 0);
    else
        (void)!::ftruncate(fd, 0);
}

bool build(int plain, const plain_dump_info &info, std::byte *map) noexcept {
    store(map + magic_off, uint32_t{0});  // valid only once everything is in
    store(map + pad_off, uint32_t{0});
    store(map + ptr_off, addr_of(map));
    store(map + data_offset_off, mmap_header_size);
    store(map + size_off, info.size);
    // Every data byte is written by the image read; the relocated pointers
    // point at the data as mapped here, i.e. at mmap_ptr + 32 + target.
    const std::span<std::byte> data(map + mmap_header_size, static_cast<std::size_t>(info.size));
    if (!load_image(plain, info, BRP_DUMP_KEY, data) || !apply_relocations(plain, info, data) ||
        !region_header_matches(data.data(), info.size))
        return false;
    store(map + pad_off, file_checksum(map, mmap_header_size + info.size));
    store(map + magic_off, mmap_magic);
    return true;
}

}  // namespace

extern "C" {

VREX_API int brp_create_mmap_dump(const char *plain_path, const char *mmap_path) {
    if (plain_path == nullptr || mmap_path == nullptr) return -1;
    unique_fd plain(vrex::open_regular_file(plain_path));
    if (!plain) return -1;
    const auto info = read_plain_header(plain.get());
    if (!info || info->size > SIZE_MAX - mmap_header_size) return -1;

    unique_fd out(::open(mmap_path, O_CREAT | O_RDWR | O_CLOEXEC, 0644));
    if (!out) {
        std::perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
        return -1;
    }
    const uint64_t total = info->size + mmap_header_size;
    if (::ftruncate(out.get(), static_cast<off_t>(total)) != 0) {
        std::perror("ftruncate()");
        invalidate(out.get());
        return -1;
    }
    void *addr = ::mmap(nullptr, static_cast<std::size_t>(total), PROT_READ | PROT_WRITE,
                        MAP_SHARED, out.get(), 0);
    if (addr == MAP_FAILED) {
        std::perror("mmap()");
        invalidate(out.get());
        return -1;
    }
    bool ok;
    {
        const shared_mapping map(addr, static_cast<std::size_t>(total));
        ok = build(plain.get(), *info, map.data());
        if (!ok) store(map.data() + magic_off, uint32_t{0});
    }
    if (!ok) {
        invalidate(out.get());
        return -1;
    }
    return 0;
}

VREX_API void *brp_restore_mmap_dump(const char *path, brp_release_fn *release_out) {
    if (path == nullptr) return nullptr;
    unique_fd fd(vrex::open_regular_file(path));
    if (!fd) return nullptr;
    return vrex::storage::restore_mmap_dump_fd(fd.get(), release_out);
}

VREX_API void mmapdumpfile_free(void *region) {
    if (region == nullptr) return;
    std::byte *map = static_cast<std::byte *>(region) - mmap_header_size;
    const uint64_t len = load<uint64_t>(map + size_off) + load<uint64_t>(map + data_offset_off);
    if (::munmap(map, static_cast<std::size_t>(len)) != 0) std::perror("munmap()");
}

}  // extern "C"

namespace vrex::storage {

namespace {
std::atomic<before_fixed_map_fn> before_fixed_map{nullptr};
}  // namespace

uint64_t mmap_dump_bytes(const void *region) noexcept {
    const auto *map = static_cast<const std::byte *>(region) - mmap_header_size;
    return load<uint64_t>(map + size_off) + load<uint64_t>(map + data_offset_off);
}

void *restore_mmap_dump_fd(int fd, brp_release_fn *release_out) noexcept {
    bool address_taken = false;
    return restore_mmap_dump_fd(fd, release_out, &address_taken);
}

void *restore_mmap_dump_fd(int fd, brp_release_fn *release_out, bool *address_taken,
                           const mapped_file_checker &check) noexcept {
    *address_taken = false;
    unsigned char hdr[mmap_header_size];
    if (read_fully(fd, hdr, sizeof hdr, 0) != static_cast<long long>(sizeof hdr)) return nullptr;
    const uint64_t want = load<uint64_t>(hdr + ptr_off);
    const uint64_t data_offset = load<uint64_t>(hdr + data_offset_off);
    const uint64_t size = load<uint64_t>(hdr + size_off);
    if (load<uint32_t>(hdr + magic_off) != mmap_magic || want == 0) return nullptr;
    // The region is at offset 32 and the whole mapping must be backed by the
    // file (a mapping past its end would fault when read).
    struct stat st;
    if (data_offset != mmap_header_size || ::fstat(fd, &st) != 0 ||
        size > static_cast<uint64_t>(st.st_size) - mmap_header_size)
        return nullptr;
    const std::size_t len = static_cast<std::size_t>(size + data_offset);
    // The recorded address is asked for without replacing anything there:
    // a plain hint may be moved by the kernel (for instance to a huge-page
    // boundary) even when the range is free. A taken range is not an error
    // of the file, so it is refused without a message.
    if (const before_fixed_map_fn hook = before_fixed_map.load(std::memory_order_acquire))
        hook(ptr_at<void>(want), len);
    void *addr = ::mmap(ptr_at<void>(want), len, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0);
    if (addr == MAP_FAILED) {
        if (errno != EEXIST) std::perror("mmap()");
        *address_taken = errno == EEXIST;
        return nullptr;
    }
    // Placed elsewhere, the stored pointers would be wrong; a region whose
    // own header gives another size than the file would let the region
    // operations run past the mapping. Its 16 bytes are read in the mapping
    // even when S is shorter (the first page is mapped whole): that is where
    // the region operations would read them.
    // A recorded checksum must match: the image is used as it is mapped.
    // The caller's check comes first; bytes it verified by a stronger digest
    // are not summed a second time.
    const uint32_t checksum = load<uint32_t>(hdr + pad_off);
    *address_taken = addr_of(addr) != want;
    const auto *file = static_cast<const std::byte *>(addr);
    const mapped_file_check checked = !*address_taken && check
                                          ? check(std::span<const std::byte>(file, len))
                                          : mapped_file_check::unchecked;
    if (addr_of(addr) != want || checked == mapped_file_check::refused ||
        !region_header_matches(static_cast<std::byte *>(addr) + mmap_header_size, size) ||
        (checksum != 0 && checked != mapped_file_check::verified &&
         file_checksum(file, len) != checksum)) {
        if (::munmap(addr, len) != 0) std::perror("munmap()");
        return nullptr;
    }
    if (release_out != nullptr) *release_out = mmapdumpfile_free;
    return static_cast<std::byte *>(addr) + mmap_header_size;
}

bool mmap_dump_range(int fd, void **at, std::size_t *len) noexcept {
    unsigned char hdr[mmap_header_size];
    if (read_fully(fd, hdr, sizeof hdr, 0) != static_cast<long long>(sizeof hdr)) return false;
    const uint64_t want = load<uint64_t>(hdr + ptr_off);
    const uint64_t total = load<uint64_t>(hdr + size_off) + load<uint64_t>(hdr + data_offset_off);
    if (load<uint32_t>(hdr + magic_off) != mmap_magic || want == 0 || total == 0) return false;
    *at = ptr_at<void>(want);
    *len = static_cast<std::size_t>(total);
    return true;
}

void set_before_fixed_map(before_fixed_map_fn fn) noexcept {
    before_fixed_map.store(fn, std::memory_order_release);
}

}  // namespace vrex::storage
