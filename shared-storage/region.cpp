/*
 * Region header, numbered-pointer table and the checked entry points: every
 * public region operation first checks that the region is initialised with
 * algorithm 0 and otherwise writes its refusal message to stderr.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "shared-storage/region_internal.h"

using namespace vrex::storage;

namespace {

/* True when the region may be used; otherwise the message is written. */
bool usable(void *region, const char *refusal) {
    // brp_get_alloc_alg gives -1 for a null region or a missing magic, so this one comparison
    // turns away null, uninitialised memory and regions set up with another algorithm number.
    if (brp_get_alloc_alg(region) == 0) return true;
    std::fputs(refusal, stderr);
    return false;
}

/* Address of slot n of the pointer table, if the table and slot lie inside
 * the region. */
std::byte *slot_address(const region_ref &r, uint64_t n) {
    const uint64_t table = r.pointers_table_addr();
    // A table address of 0 means that no table has been made, so every slot number is refused.
    if (table == 0 || n >= r.pointers_count()) return nullptr;
    const auto off = r.offset_of(table);
    // Dividing the bytes left after the table start keeps the bound free of overflow, which
    // computing n * sizeof(void *) first would risk for a huge n. With 8-byte pointers, a region
    // of 1000 bytes and a table at offset 960, 40 / 8 = 5, so slots 0 to 4 pass and slot 5 is
    // refused even if the recorded count is larger.
    if (!off || (r.size() - *off) / sizeof(void *) <= n) return nullptr;
    return r.base + *off + n * sizeof(void *);
}

}  // namespace

extern "C" {

// Reads the header without testing the magic, so the region must already be initialised;
// brp_get_pointer_with_number does that test first. A null result can mean a slot out of range or
// a slot that holds null.
VREX_API void *brp_get_pointer_with_number_1(void *region, uint64_t n) {
    const std::byte *slot = slot_address(region_ref(region), n);
    return slot != nullptr ? load<void *>(slot) : nullptr;
}

// A slot that slot_address refuses drops the store silently, so the caller gets no sign that
// nothing was written.
VREX_API void brp_set_pointer_to_number_1(void *region, uint64_t n, void *pointer) {
    if (std::byte *slot = slot_address(region_ref(region), n)) store(slot, pointer);
}

VREX_API int brp_get_alloc_alg(void *region) {
    if (region == nullptr) return -1;
    const region_ref r(region);
    return r.magic() == BRP_REGION_MAGIC ? static_cast<int>(r.alloc_alg()) : -1;
}

// The region must have room for at least one byte at first_payload, and all size bytes must be
// writable.
VREX_API int brp_malloc_init_1(void *region, uint64_t size, uint32_t alg) {
    if (region == nullptr || size < first_payload + 1) return -1;
    const region_ref r(region);
    // Success is reported but size and alg are ignored: the region keeps the values from its first
    // initialisation. Memory that still holds the magic from earlier use counts as initialised
    // too.
    if (r.magic() == BRP_REGION_MAGIC) return 0;  // never initialised twice
    // The clearing has to come before the header fields are set, or it would wipe them.
    std::memset(region, 0, size);
    r.set_alloc_alg(alg);
    r.set_magic(BRP_REGION_MAGIC);
    r.set_size(size);
    return 0;
}

// Passes algorithm 0, the only one that usable accepts.
VREX_API int brp_malloc_init2(void *region, uint64_t size) {
    return brp_malloc_init_1(region, size, 0);
}
VREX_API int brp_malloc_init3(void *region, uint64_t size) {
    return brp_malloc_init_1(region, size, 0);
}

VREX_API void *brp_malloc(void *region, uint64_t size) {
    return usable(region, "malloc was used without init of array\n") ? brp_malloc_1(region, size)
                                                                     : nullptr;
}

VREX_API void brp_free(void *region, void *p) {
    if (usable(region, "free was used without init of array\n")) brp_free_1(region, p);
}

VREX_API void *brp_realloc(void *region, void *p, uint64_t size) {
    return usable(region, "realloc was used without init of array\n")
               ? brp_realloc_1(region, p, size)
               : nullptr;
}

VREX_API void *brp_calloc(void *region, uint32_t count, uint32_t elem_size) {
    return usable(region, "calloc was used without init of array\n")
               ? brp_calloc_1(region, count, elem_size)
               : nullptr;
}

VREX_API void brp_free_null(void *region, void *p) {
    if (usable(region, "free_null was used without init of array\n")) brp_free_null_1(region, p);
}

VREX_API void *brp_realloc_null(void *region, void *p, uint64_t size) {
    return usable(region, "realloc_null was used without init of array\n")
               ? brp_realloc_null_1(region, p, size)
               : nullptr;
}

VREX_API void *brp_get_next_region_info(void *region, void *prev, void **hdr_out) {
    return usable(region, "brp_get_next_region_info was used without init of array\n")
               ? brp_get_next_region_info_1(region, prev, hdr_out)
               : nullptr;
}

VREX_API void brp_return_allocation_picture(void *region, char *buf, uint64_t buflen) {
    if (usable(region, "brp_return_allocation_picture was used without init of array\n"))
        brp_return_allocation_picture_1(region, buf, buflen);
}

VREX_API void *brp_get_next_elem(void *region) {
    return usable(region, "brp_get_next_elem was used without init of array\n")
               ? brp_get_next_elem_1(region)
               : nullptr;
}

// A refused region also gives 0, so the return value alone can't tell it from a full one.
VREX_API uint64_t brp_get_free(void *region) {
    return usable(region, "brp_get_free was used without init of array\n") ? brp_get_free_1(region)
                                                                           : 0;
}

VREX_API uint64_t brp_get_inuse(void *region) {
    return usable(region, "brp_get_inuse was used without init of array\n")
               ? brp_get_inuse_1(region)
               : 0;
}

VREX_API void brp_return_allocation_stdout(void *region) {
    if (usable(region, "brp_return_allocation_stdout was used without init of array\n"))
        brp_return_allocation_stdout_1(region);
}

// Refusal gives 1 here, not the -1 of brp_malloc_init_1.
VREX_API int brp_make_pointers_table(void *region, uint32_t count) {
    return usable(region, "brp_make_pointers_table was used without init of array\n")
               ? brp_make_pointers_table_1(region, count)
               : 1;
}

VREX_API void *brp_get_pointer_with_number(void *region, uint64_t n) {
    return usable(region, "brp_get_pointer_with_number was used without init of array\n")
               ? brp_get_pointer_with_number_1(region, n)
               : nullptr;
}

VREX_API void brp_set_pointer_to_number(void *region, uint64_t n, void *pointer) {
    if (usable(region, "brp_set_pointer_to_number was used without init of array\n"))
        brp_set_pointer_to_number_1(region, n, pointer);
}

// Tests the magic only, so it answers for any algorithm number, and it gives 0 without writing a
// message.
VREX_API uint64_t brp_get_region_size(void *region) {
    if (region == nullptr) return 0;
    const region_ref r(region);
    return r.magic() == BRP_REGION_MAGIC ? r.size() : 0;
}

// Adds one block header per allocation, one more block header and the region header to the
// requested bytes: 2 allocations of 100 bytes in total give 100 + 3 * block_header_size +
// header_size. Only null is checked, so the region must be initialised.
VREX_API uint64_t brp_summary_allocation_size(void *region) {
    if (region == nullptr) return 0;
    const region_ref r(region);
    return r.requested_total() + block_header_size * (r.alloc_count() + 1) + header_size;
}

// Follows symbolic links and returns 0, or -1 with errno set, as stat does.
VREX_API int stat_wrap(const char *path, struct stat *statbuf) { return stat(path, statbuf); }

}  // extern "C"
