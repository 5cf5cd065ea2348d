/*
 * Access to a region's header and block chain by offset. A region is a byte
 * block of header.size bytes; its header and its 11-byte block headers lie at
 * arbitrary (unaligned) offsets and are read and written with memcpy.
 */
#ifndef VREX_REGION_INTERNAL_H
#define VREX_REGION_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "shared-storage/region.h"
#include "shared-storage/storage_bytes.h"

namespace vrex::storage {

inline constexpr uint64_t header_size = BRP_HEADER_SIZE;                    // 56
inline constexpr uint64_t block_header_size = BRP_BLOCK_HEADER_SIZE;        // 11
inline constexpr uint64_t first_block = header_size;                        // offset 56
inline constexpr uint64_t first_payload = header_size + block_header_size;  // 67
inline constexpr char status_used = 'U';
inline constexpr char status_free = 'F';

static_assert(sizeof(brp_region_header) == 56 && sizeof(brp_block) == 11 &&
              sizeof(brp_reloc) == 16);
static_assert(offsetof(brp_region_header, magic) == 4 && offsetof(brp_region_header, size) == 8 &&
              offsetof(brp_region_header, next_elem) == 16 &&
              offsetof(brp_region_header, pointers_table) == 24 &&
              offsetof(brp_region_header, requested_total) == 32 &&
              offsetof(brp_region_header, alloc_count) == 40 &&
              offsetof(brp_region_header, pointers_count) == 48);
static_assert(offsetof(brp_block, size) == 2 && offsetof(brp_block, status) == 10);

#define VREX_HDR_FIELD(type, name)                                                              \
    type name() const noexcept { return load<type>(base + offsetof(brp_region_header, name)); } \
    void set_##name(type v) const noexcept { store(base + offsetof(brp_region_header, name), v); }

/* A region seen through its header. */
struct region_ref {
    std::byte *base;

    explicit region_ref(void *region) noexcept : base(static_cast<std::byte *>(region)) {}

    VREX_HDR_FIELD(uint32_t, alloc_alg)
    VREX_HDR_FIELD(uint32_t, magic)
    VREX_HDR_FIELD(uint64_t, size)
    VREX_HDR_FIELD(uint64_t, requested_total)
    VREX_HDR_FIELD(uint64_t, alloc_count)
    VREX_HDR_FIELD(uint64_t, pointers_count)

    uint64_t next_elem_addr() const noexcept {
        return load<uint64_t>(base + offsetof(brp_region_header, next_elem));
    }
    void set_next_elem(uint64_t off) const noexcept {
        store(base + offsetof(brp_region_header, next_elem), addr_of(base + off));
    }
    uint64_t pointers_table_addr() const noexcept {
        return load<uint64_t>(base + offsetof(brp_region_header, pointers_table));
    }
    void set_pointers_table_addr(uint64_t a) const noexcept {
        store(base + offsetof(brp_region_header, pointers_table), a);
    }

    /* Offset of an address inside the region, if it lies in [base, base + size]. */
    std::optional<uint64_t> offset_of(uint64_t addr) const noexcept {
        const uint64_t b = addr_of(base);
        if (addr < b || addr - b > size()) return std::nullopt;
        return addr - b;
    }

    /* Block headers. */
    bool has_block_at(uint64_t off) const noexcept {
        const uint64_t s = size();
        return off <= s && s - off >= block_header_size && base[off] == std::byte{'B'} &&
               base[off + 1] == std::byte{'R'};
    }
    uint64_t block_size(uint64_t off) const noexcept {
        return load<uint64_t>(base + off + offsetof(brp_block, size));
    }
    char block_status(uint64_t off) const noexcept {
        return load<char>(base + off + offsetof(brp_block, status));
    }
    void set_block_size(uint64_t off, uint64_t v) const noexcept {
        store(base + off + offsetof(brp_block, size), v);
    }
    void set_block_status(uint64_t off, char st) const noexcept {
        store(base + off + offsetof(brp_block, status), st);
    }
    void write_block(uint64_t off, uint64_t payload, char st) const noexcept {
        base[off] = std::byte{'B'};
        base[off + 1] = std::byte{'R'};
        set_block_size(off, payload);
        set_block_status(off, st);
    }
    /* The block's payload lies wholly inside the region. */
    bool payload_fits(uint64_t off) const noexcept {
        const uint64_t s = size();
        return off <= s && s - off >= block_header_size &&
               block_size(off) <= s - off - block_header_size;
    }

    /* The block after the one at off, when it passes the validity test: the
     * next header lies inside the region with at least 12 bytes left and
     * starts with 'B','R'. */
    std::optional<uint64_t> next_valid(uint64_t off) const noexcept {
        const uint64_t s = size();
        if (off >= s || s - off < block_header_size) return std::nullopt;
        const uint64_t bs = block_size(off);
        if (bs > s - off - block_header_size) return std::nullopt;
        const uint64_t n = off + block_header_size + bs;
        if (n >= s || s - n <= block_header_size) return std::nullopt;
        if (base[n] != std::byte{'B'} || base[n + 1] != std::byte{'R'}) return std::nullopt;
        return n;
    }
};

#undef VREX_HDR_FIELD

/* Largest size that the 32-bit allocation paths accept (below 2^31). */
inline constexpr uint64_t max_size32 = 0x7FFFFFFFu;

/* Records a request that is refused before it reaches the allocator (its size
 * cannot be represented), so that the statistics still count it. */
void *refuse_request(void *region, uint64_t n) noexcept;

}  // namespace vrex::storage

#endif
