/*
 * Reverse ordered set: strings stored back to front in an array sorted by
 * the stored forms (signed byte order), so that "does the query end with a
 * stored string" becomes a binary search comparing from the query's end.
 * The set header and its items array may lie unaligned inside an image.
 */
#include "shared-storage/rev_ordered_set.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "shared-storage/region.h"
#include "shared-storage/storage_bytes.h"

namespace {

using vrex::storage::load;
using vrex::storage::store;

static_assert(sizeof(rev_ordered_set) == 24);
static_assert(offsetof(rev_ordered_set, count) == 8 && offsetof(rev_ordered_set, capacity) == 12 &&
              offsetof(rev_ordered_set, region) == 16);

/* The set's fields, read and written through memcpy. */
struct set_ref {
    std::byte *raw;
    explicit set_ref(const rev_ordered_set *s)
        : raw(reinterpret_cast<std::byte *>(const_cast<rev_ordered_set *>(s))) {}
    std::byte *items() const { return load<std::byte *>(raw + offsetof(rev_ordered_set, items)); }
    uint32_t count() const { return load<uint32_t>(raw + offsetof(rev_ordered_set, count)); }
    uint32_t capacity() const { return load<uint32_t>(raw + offsetof(rev_ordered_set, capacity)); }
    void *region() const { return load<void *>(raw + offsetof(rev_ordered_set, region)); }
    void set_items(std::byte *p) const { store(raw + offsetof(rev_ordered_set, items), p); }
    void set_count(uint32_t v) const { store(raw + offsetof(rev_ordered_set, count), v); }
    void set_capacity(uint32_t v) const { store(raw + offsetof(rev_ordered_set, capacity), v); }
    void set_region(void *r) const { store(raw + offsetof(rev_ordered_set, region), r); }

    const char *item(uint32_t i) const { return load<const char *>(items() + std::size_t{i} * 8); }
    void set_item(uint32_t i, const char *s) const { store(items() + std::size_t{i} * 8, s); }
};

void *allocate(void *region, std::size_t n) {
    return region != nullptr ? brp_malloc(region, n) : std::malloc(n);
}
void release(void *region, void *p) {
    if (region != nullptr)
        brp_free(region, p);
    else
        std::free(p);
}

/* Compares the reversed query q[0..len) with a stored form r. Returns <0 when
 * the query sorts first, 0 when equal, >0 when it sorts after. With
 * prefix_match set, *prefix tells whether r is a prefix of the reversed
 * query (the stored string is a suffix of the query). */
int compare(const char *r, const char *q, uint32_t len, bool *prefix) {
    for (uint32_t i = 0;; ++i) {
        const signed char rc = static_cast<signed char>(r[i]);
        if (rc == 0) {
            if (prefix != nullptr) *prefix = true;
            return i == len ? 0 : 1;  // r ended: equal, or the query is longer
        }
        if (i == len) return -1;  // r runs on after the whole query: r is larger
        const signed char qc = static_cast<signed char>(q[len - 1 - i]);
        if (rc != qc) return qc < rc ? -1 : 1;
    }
}

struct search_result {
    bool found;
    uint32_t index;  // the match, or the insertion point
};

search_result search(const set_ref &set, const char *s, uint32_t len, bool partial) {
    uint32_t lo = 0, hi = set.count();
    if (hi == 0 || set.items() == nullptr) return {false, 0};
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        bool prefix = false;
        const int c = compare(set.item(mid), s, len, partial ? &prefix : nullptr);
        if (c == 0 || prefix) return {true, mid};
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return {false, lo};
}

}  // namespace

extern "C" {

VREX_API void vrex_initialize_rev_ordered_set(rev_ordered_set *set, uint32_t capacity,
                                              void *region) {
    if (set == nullptr) return;
    const set_ref s(set);
    s.set_region(region);
    s.set_count(0);
    // The array size capacity x 8 must stay below 2^31; a larger capacity, or
    // a failed allocation, gives an empty set of capacity 0 that refuses
    // every insertion.
    const uint64_t bytes = uint64_t{capacity} * sizeof(char *);
    void *items = bytes <= 0x7FFFFFFFu ? allocate(region, bytes) : nullptr;
    if (items == nullptr && bytes != 0) {
        s.set_items(nullptr);
        s.set_capacity(0);
        return;
    }
    if (items != nullptr && bytes != 0) std::memset(items, 0, bytes);
    s.set_items(static_cast<std::byte *>(items));
    s.set_capacity(capacity);
}

VREX_API int vrex_rev_ordered_set_insert(rev_ordered_set *set, const char *str, uint32_t len) {
    if (set == nullptr || (str == nullptr && len != 0)) return -1;
    const set_ref s(set);
    const search_result r = search(s, str, len, false);
    if (r.found) return static_cast<int>(r.index);
    const uint32_t count = s.count();
    if (count >= s.capacity() || s.items() == nullptr) return -1;
    // Allocate first: a failed allocation leaves the set as it was.
    auto *copy = static_cast<char *>(allocate(s.region(), std::size_t{len} + 1));
    if (copy == nullptr) return -1;
    for (uint32_t i = 0; i < len; ++i) copy[i] = str[len - 1 - i];
    copy[len] = '\0';
    std::byte *items = s.items();
    std::memmove(items + (std::size_t{r.index} + 1) * 8, items + std::size_t{r.index} * 8,
                 std::size_t{count - r.index} * 8);
    s.set_item(r.index, copy);
    s.set_count(count + 1);
    return static_cast<int>(r.index);
}

VREX_API int vrex_rev_ordered_find(const rev_ordered_set *set, const char *str, uint32_t len) {
    if (set == nullptr || (str == nullptr && len != 0)) return -1;
    const search_result r = search(set_ref(set), str, len, false);
    return r.found ? static_cast<int>(r.index) : -1;
}

VREX_API int vrex_rev_ordered_find_partial(const rev_ordered_set *set, const char *str,
                                           uint32_t len) {
    if (set == nullptr || (str == nullptr && len != 0)) return -1;
    const search_result r = search(set_ref(set), str, len, true);
    return r.found ? static_cast<int>(r.index) : -1;
}

VREX_API void vrex_deallocated_rev_ordered_set(rev_ordered_set *set) {
    if (set == nullptr) return;
    const set_ref s(set);
    void *region = s.region();
    std::byte *items = s.items();
    if (items != nullptr) {
        for (uint32_t i = s.count(); i-- > 0;) {
            release(region, const_cast<char *>(s.item(i)));
            s.set_count(i);
        }
    }
    s.set_count(0);
    release(region, items);
}

}  // extern "C"
