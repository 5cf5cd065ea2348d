/*
 * Region allocator, algorithm 0: a next-fit search over a chain of blocks
 * with 11-byte headers and no alignment. Free blocks are merged lazily, only
 * when a search meets a free block that is too small on its own.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared-storage/region_internal.h"

using namespace vrex::storage;

namespace vrex::storage {

void *refuse_request(void *region, uint64_t n) noexcept {
    const region_ref r(region);
    r.set_requested_total(r.requested_total() + n);
    r.set_alloc_count(r.alloc_count() + 1);
    return nullptr;
}

}  // namespace vrex::storage

namespace {

enum class ptr_fault { none, out_of_storage, garbage, freed_earlier };

/* The checks made on a payload address before it is freed or reallocated.
 * Besides the lower bound, an address whose header or payload would reach
 * past the region's end is refused, so that nothing outside is touched. */
ptr_fault check_payload(const region_ref &r, const void *p, uint64_t &off) noexcept {
    const uint64_t a = addr_of(p);
    const uint64_t b = addr_of(r.base);
    if (a < b || a - b < first_payload || a - b > r.size()) return ptr_fault::out_of_storage;
    off = a - b - block_header_size;
    if (!r.has_block_at(off) || !r.payload_fits(off)) return ptr_fault::garbage;
    if (r.block_status(off) == status_free) return ptr_fault::freed_earlier;
    return ptr_fault::none;
}

/* Writes the message of a failed check; true when the check passed. */
bool report(ptr_fault f, const void *p) noexcept {
    switch (f) {
        case ptr_fault::none:
            return true;
        case ptr_fault::out_of_storage:
            std::fprintf(stderr, "%p corrupted, out of storage\n", p);
            break;
        case ptr_fault::garbage:
            std::fprintf(stderr, "%p is garbage\n", p);
            break;
        case ptr_fault::freed_earlier:
            std::fprintf(stderr, "%p is freed earlier\n", p);
            break;
    }
    return false;
}

/* Takes the free block at off for n bytes (n <= its size), splitting off the
 * rest as a free block when it can hold a header and at least one byte. */
void *take(const region_ref &r, uint64_t off, uint64_t n) noexcept {
    const uint64_t bs = r.block_size(off);
    if (n < bs && bs - n > block_header_size) {
        r.set_block_size(off, n);
        r.write_block(off + block_header_size + n, bs - n - block_header_size, status_free);
    }
    r.set_block_status(off, status_used);
    r.set_next_elem(r.next_valid(off).value_or(first_block));
    return r.base + off + block_header_size;
}

void *first_allocation(const region_ref &r, uint64_t n) noexcept {
    const uint64_t size = r.size();
    if (size < first_payload) return nullptr;
    const uint64_t avail = size - first_payload;
    if (n > avail) return nullptr;
    r.write_block(first_block, n, status_used);
    const uint64_t rest = avail - n;
    if (rest <= block_header_size) {
        // Too small for a block of its own: it stays outside the chain.
        r.set_next_elem(first_block);
    } else {
        r.write_block(first_payload + n, rest - block_header_size, status_free);
        r.set_next_elem(first_payload + n);
    }
    return r.base + first_payload;
}

/* Absorbs the run of free blocks that follows the free block at off. */
bool merge_following(const region_ref &r, uint64_t off) noexcept {
    bool merged = false;
    for (auto nx = r.next_valid(off);
         nx && r.block_status(*nx) == status_free && r.payload_fits(*nx); nx = r.next_valid(off)) {
        r.set_block_size(off, r.block_size(off) + r.block_size(*nx) + block_header_size);
        merged = true;
    }
    return merged;
}

}  // namespace

extern "C" {

VREX_API void *brp_malloc_internal(void *region, uint64_t n) {
    const region_ref r(region);
    r.set_requested_total(r.requested_total() + n);
    r.set_alloc_count(r.alloc_count() + 1);

    const uint64_t next = r.next_elem_addr();
    if (next == 0) return first_allocation(r, n);

    // The search starts at next_elem, or at the first block when next_elem
    // does not name a block header inside the region.
    uint64_t b = first_block;
    if (auto off = r.offset_of(next); off && *off >= first_block && r.has_block_at(*off))
        b = *off;
    else if (!r.has_block_at(first_block))
        return nullptr;

    uint64_t start = b;
    // Times the search went back to the first block since start was set; a
    // second time means start is not on the chain (a damaged next_elem), and
    // the search gives up instead of going round for ever.
    int wraps = 0;
    for (;;) {
        if (r.block_status(b) == status_free && r.payload_fits(b)) {
            if (n > r.block_size(b) && merge_following(r, b)) {
                start = b;
                wraps = 0;
            }
            if (n <= r.block_size(b)) return take(r, b, n);
        }
        if (auto nx = r.next_valid(b)) {
            b = *nx;
        } else {
            b = first_block;
            if (++wraps > 1) return nullptr;
        }
        if (b == start) return nullptr;
    }
}

VREX_API void *brp_malloc_1(void *region, uint64_t size) {
    return brp_malloc_internal(region, size);
}

VREX_API void brp_free_1(void *region, void *p) {
    if (p == nullptr) return;
    const region_ref r(region);
    uint64_t off = 0;
    if (!report(check_payload(r, p, off), p)) return;
    r.set_block_status(off, status_free);
}

VREX_API void brp_free_null_1(void *region, void *p) {
    if (p == nullptr) return;
    const region_ref r(region);
    uint64_t off = 0;
    if (!report(check_payload(r, p, off), p)) std::abort();
    std::memset(r.base + off + block_header_size, 0, r.block_size(off));
    r.set_block_status(off, status_free);
}

VREX_API void *brp_realloc_1(void *region, void *p, uint64_t size) {
    if (p == nullptr) return brp_malloc_internal(region, size);
    const region_ref r(region);
    uint64_t off = 0;
    if (!report(check_payload(r, p, off), p)) return nullptr;
    void *q = brp_malloc_internal(region, size);
    if (q == nullptr) return nullptr;
    const uint64_t old = r.block_size(off);
    std::memcpy(q, p, old < size ? old : size);
    brp_free_1(region, p);
    return q;
}

VREX_API void *brp_realloc_null_1(void *region, void *p, uint64_t size) {
    const region_ref r(region);
    uint64_t off = 0;
    if (p != nullptr && !report(check_payload(r, p, off), p)) return nullptr;
    // The size is a 32-bit signed quantity; larger sizes are refused rather
    // than truncated to a short block.
    if (size > max_size32) return refuse_request(region, size);
    void *q = brp_malloc_internal(region, size);
    if (q == nullptr) return nullptr;
    std::memset(q, 0, size);
    if (p != nullptr) {
        const uint64_t old = r.block_size(off);
        std::memcpy(q, p, old < size ? old : size);
        brp_free_null_1(region, p);
    }
    return q;
}

VREX_API void *brp_calloc_1(void *region, uint32_t count, uint32_t elem_size) {
    // The product must stay below 2^31; a product that does not is refused,
    // never wrapped to a short block.
    const uint64_t n = uint64_t{count} * elem_size;
    if (n > max_size32) return refuse_request(region, n);
    void *q = brp_malloc_internal(region, n);
    if (q != nullptr) std::memset(q, 0, n);
    return q;
}

VREX_API char *brp_strdup(void *region, const char *s) {
    if (s == nullptr) return nullptr;
    const std::size_t len = std::strlen(s);
    if (len >= max_size32) return nullptr;
    auto *d = static_cast<char *>(brp_calloc(region, static_cast<uint32_t>(len + 1), 1));
    if (d != nullptr) std::memcpy(d, s, len + 1);
    return d;
}

VREX_API char *brp_strndup(void *region, const char *s, uint64_t n) {
    if (s == nullptr) return nullptr;
    const std::size_t len = strnlen(s, n < max_size32 ? n : max_size32);
    if (len >= max_size32) return nullptr;
    auto *d = static_cast<char *>(brp_calloc(region, static_cast<uint32_t>(len + 1), 1));
    if (d != nullptr) std::memcpy(d, s, len);  // the terminator comes from the zero fill
    return d;
}

VREX_API void *brp_dup(void *region, const void *p, uint64_t n) {
    if (n > max_size32 || (p == nullptr && n != 0)) return nullptr;
    void *d = brp_calloc(region, static_cast<uint32_t>(n), 1);
    if (d != nullptr && n != 0) std::memcpy(d, p, n);
    return d;
}

}  // extern "C"

namespace {

/* Calls f(offset) for every block of the chain from offset 56. */
template <class F>
void walk(const region_ref &r, F &&f) {
    if (!r.has_block_at(first_block)) return;
    std::optional<uint64_t> b = first_block;
    while (b) {
        f(*b);
        b = r.next_valid(*b);
    }
}

uint64_t sum_status(void *region, char status) {
    const region_ref r(region);
    uint64_t total = 0;
    walk(r, [&](uint64_t b) {
        if (r.block_status(b) == status) total += r.block_size(b);
    });
    return total;
}

}  // namespace

extern "C" {

VREX_API int brp_make_pointers_table_1(void *region, uint32_t count) {
    const region_ref r(region);
    if (r.pointers_table_addr() != 0) return 0;
    // count x 8 must stay below 2^31 (count below 2^28).
    const uint64_t n = uint64_t{count} * sizeof(void *);
    void *table = n > max_size32 ? refuse_request(region, n) : brp_malloc_internal(region, n);
    if (table == nullptr) {
        r.set_pointers_table_addr(0);
        return 1;
    }
    std::memset(table, 0, n);
    r.set_pointers_table_addr(addr_of(table));
    r.set_pointers_count(count);
    return 0;
}

VREX_API void *brp_get_next_region_info_1(void *region, void *prev, void **hdr_out) {
    const region_ref r(region);
    const auto fail = [hdr_out]() -> void * {
        if (hdr_out != nullptr) *hdr_out = reinterpret_cast<void *>(uintptr_t{1});
        return nullptr;
    };
    uint64_t off = first_block;
    if (prev == nullptr) {
        if (!r.has_block_at(first_block)) return fail();
    } else {
        const auto at = r.offset_of(addr_of(prev));
        if (!at || *at < first_payload || !r.has_block_at(*at - block_header_size)) return fail();
        off = r.next_valid(*at - block_header_size).value_or(first_block);
    }
    if (hdr_out != nullptr) *hdr_out = r.base + off;
    return r.base + off + block_header_size;
}

VREX_API void *brp_get_next_elem_1(void *region) {
    return ptr_at<void>(region_ref(region).next_elem_addr());
}

VREX_API uint64_t brp_get_free_1(void *region) { return sum_status(region, status_free); }
VREX_API uint64_t brp_get_inuse_1(void *region) { return sum_status(region, status_used); }

VREX_API void brp_return_allocation_picture_1(void *region, char *buf, uint64_t buflen) {
    const region_ref r(region);
    if (!r.has_block_at(first_block)) {
        std::puts("Incorrect data");
        return;
    }
    if (buf == nullptr || buflen == 0) return;
    // Room for at most max(1, buflen - 2) characters and the NUL; a buffer of
    // one byte gets only the NUL.
    const uint64_t max_chars = buflen < 2 ? 0 : (buflen > 3 ? buflen - 2 : 1);
    uint64_t i = 0;
    walk(r, [&](uint64_t b) {
        if (i < max_chars) buf[i++] = r.block_status(b);
    });
    buf[i] = '\0';
}

VREX_API void brp_return_allocation_stdout_1(void *region) {
    const region_ref r(region);
    if (!r.has_block_at(first_block)) {
        std::puts("Incorrect data");
        return;
    }
    int ordinal = 0;
    uint64_t total = 0, dirty = header_size;
    walk(r, [&](uint64_t b) {
        const uint64_t bs = r.block_size(b);
        std::printf("%d) STATUS %c SIZE %lu ST %lu DC %lu\n", ++ordinal, r.block_status(b),
                    static_cast<unsigned long>(bs), static_cast<unsigned long>(header_size),
                    static_cast<unsigned long>(block_header_size));
        total += bs;
        dirty += bs + block_header_size;
    });
    std::printf("----> SIZE %lu DIRTY %lu\n", static_cast<unsigned long>(total),
                static_cast<unsigned long>(dirty));
}

}  // extern "C"
