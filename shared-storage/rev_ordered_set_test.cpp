/*
 * Drives the set through its C functions and checks return values, header fields and the stored
 * forms. Hand-built sets pin down ordering, suffix matching and refusals, and a random run is
 * compared with a sorted vector. The last test puts header, array and strings into a region to
 * check byte accounting and a failed allocation.
 */
#include "shared-storage/rev_ordered_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shared-storage/region.h"

namespace {

int find(const rev_ordered_set *s, const std::string &q) {
    return vrex_rev_ordered_find(s, q.data(), static_cast<uint32_t>(q.size()));
}
int partial(const rev_ordered_set *s, const std::string &q) {
    return vrex_rev_ordered_find_partial(s, q.data(), static_cast<uint32_t>(q.size()));
}
int insert(rev_ordered_set *s, const std::string &q) {
    return vrex_rev_ordered_set_insert(s, q.data(), static_cast<uint32_t>(q.size()));
}
// Copies the slot with memcpy because the items array may be unaligned; i must be below count.
std::string stored(const rev_ordered_set *s, int i) {
    char *p;
    std::memcpy(&p, reinterpret_cast<const char *>(s->items) + 8 * i, sizeof p);
    return p;
}

/* A heap set that is released at the end of each test. */
struct HeapSet {
    rev_ordered_set s{};
    explicit HeapSet(uint32_t capacity) { vrex_initialize_rev_ordered_set(&s, capacity, nullptr); }
    ~HeapSet() { vrex_deallocated_rev_ordered_set(&s); }
    // Lets tests write &s as if s were the plain C struct. Don't copy a HeapSet: both destructors
    // would free the same array.
    rev_ordered_set *operator&() { return &s; }
};

TEST(RevOrderedSet, EmptySetFindsNothing) {
    HeapSet s(4);
    EXPECT_EQ(s.s.count, 0u);
    EXPECT_EQ(s.s.capacity, 4u);
    EXPECT_EQ(s.s.region, nullptr);
    for (const char *q : {"", "a", "/var/www/index.php"}) {
        EXPECT_EQ(find(&s, q), -1) << q;
        EXPECT_EQ(partial(&s, q), -1) << q;
    }
}

TEST(RevOrderedSet, StoresReversedAndKeepsOrder) {
    HeapSet s(8);
    EXPECT_EQ(insert(&s, "abc"), 0);
    EXPECT_EQ(stored(&s, 0), "cba");
    EXPECT_EQ(insert(&s, "abc"), 0);
    EXPECT_EQ(s.s.count, 1u);
    // A stored form with a high byte at its front (the string's end) sorts
    // before every ASCII byte; a proper prefix sorts before the longer form.
    insert(&s, "x\xE9");
    insert(&s, "c");
    insert(&s, "bc");
    insert(&s, "");
    // As a signed char 0xE9 is -23, below 'c' at 99, so its form lands at index 1, after the empty
    // string.
    const std::vector<std::string> expected = {"", "\xE9x", "c", "cb", "cba"};
    ASSERT_EQ(s.s.count, expected.size());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(stored(&s, i), expected[i]) << i;
    // This string began at index 0 and four smaller forms pushed it to 4: an index can go stale
    // with the next insertion.
    EXPECT_EQ(find(&s, "abc"), 4);
    EXPECT_EQ(find(&s, ""), 0);
    EXPECT_EQ(find(&s, "x\xE9"), 1);
}

TEST(RevOrderedSet, SuffixLookups) {
    HeapSet s(4);
    insert(&s, "index.php");
    insert(&s, "config.php");
    // Looked up after both insertions, because php.gifnoc sorts before php.xedni and has moved
    // this entry from 0 to 1.
    const int idx = find(&s, "index.php");
    ASSERT_GE(idx, 0);
    EXPECT_EQ(partial(&s, "/var/www/index.php"), idx);
    EXPECT_EQ(find(&s, "/var/www/index.php"), -1);
    EXPECT_EQ(partial(&s, "/var/www/config.php"), find(&s, "config.php"));
    // The reversed php.rehto sorts below php.xedni at index 1 and above php.gifnoc at index 0, and
    // neither is its prefix.
    EXPECT_EQ(partial(&s, "/var/www/other.php"), -1);
    EXPECT_EQ(partial(&s, ".php"), -1);  // the query is a suffix of entries, not the reverse
    EXPECT_EQ(partial(&s, ""), -1);
    // The query needs no terminator: only len bytes count.
    const char buf[] = {'i', 'n', 'd', 'e', 'x', '.', 'p', 'h', 'p', 'X'};
    EXPECT_EQ(vrex_rev_ordered_find(&s, buf, 9), idx);
}

TEST(RevOrderedSet, PartialSearchFollowsTheProbePath) {
    HeapSet s(4);
    insert(&s, "a");
    insert(&s, "aa");
    insert(&s, "b");
    // Probes aa, then b: a, although a suffix of ba, is not on the path.
    EXPECT_EQ(partial(&s, "ba"), -1);
    EXPECT_EQ(partial(&s, "xa"), -1);
    EXPECT_EQ(partial(&s, "aa"), 1);
    EXPECT_EQ(partial(&s, "b"), 2);

    HeapSet e(2);
    insert(&e, "");
    insert(&e, "z");
    // The probe of z at index 1 sends the search left to index 0, where the empty form is a prefix
    // of the query.
    EXPECT_EQ(partial(&e, ""), 0);
    EXPECT_EQ(partial(&e, "anything"), 0);
}

TEST(RevOrderedSet, FullSet) {
    HeapSet s(2);
    EXPECT_EQ(insert(&s, "one"), 0);
    EXPECT_GE(insert(&s, "two"), 0);
    EXPECT_EQ(insert(&s, "three"), -1);
    EXPECT_EQ(s.s.count, 2u);
    // The duplicate check precedes the capacity check, so a full set still accepts a string it
    // already holds.
    EXPECT_EQ(insert(&s, "one"), find(&s, "one"));
    EXPECT_EQ(find(&s, "three"), -1);
}

TEST(RevOrderedSet, OversizedCapacityGivesEmptySet) {
    // In 32-bit arithmetic these capacities times 8 would wrap, 0x20000001 to just 8 bytes; the
    // 64-bit product stays above the limit of 0x7FFFFFFF.
    for (uint32_t cap : {1u << 29, 0x20000001u, 0xFFFFFFFFu}) {
        rev_ordered_set s;
        // Garbage in the header shows that initialization sets the fields itself, including the
        // region pointer that deallocation reads later.
        std::memset(&s, 0xAB, sizeof s);
        vrex_initialize_rev_ordered_set(&s, cap, nullptr);
        EXPECT_EQ(s.items, nullptr) << cap;
        EXPECT_EQ(s.capacity, 0u);
        EXPECT_EQ(s.count, 0u);
        EXPECT_EQ(insert(&s, "x"), -1);
        EXPECT_EQ(find(&s, "x"), -1);
        vrex_deallocated_rev_ordered_set(&s);
    }
}

TEST(RevOrderedSet, MatchesSortedModel) {
    std::mt19937 rng(3);
    HeapSet s(300);
    std::vector<std::string> model;
    for (int i = 0; i < 400; ++i) {
        std::string w;
        for (int n = static_cast<int>(rng() % 6); n-- > 0;)
            w += static_cast<char>("ab\x81/."[rng() % 5]);
        const int r = insert(&s, w);
        std::string rev(w.rbegin(), w.rend());
        const bool present = std::find(model.begin(), model.end(), rev) != model.end();
        if (!present && model.size() == 300) {
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_GE(r, 0);
        if (!present) model.push_back(rev);
        // std::string's own order compares bytes as unsigned and would put 0x81 last; the set sees
        // it as -127 and puts it first.
        std::sort(model.begin(), model.end(), [](const std::string &a, const std::string &b) {
            return std::lexicographical_compare(
                a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                    return static_cast<signed char>(x) < static_cast<signed char>(y);
                });
        });
        ASSERT_EQ(s.s.count, model.size());
        EXPECT_EQ(stored(&s, r), rev);
    }
    for (uint32_t i = 0; i < s.s.count; ++i) EXPECT_EQ(stored(&s, static_cast<int>(i)), model[i]);
}

TEST(RevOrderedSet, BuiltInsideRegion) {
    std::vector<unsigned char> mem(4096);
    ASSERT_EQ(brp_malloc_init2(mem.data(), mem.size()), 0);
    // The set header itself lies unaligned in a region block.
    auto *s = static_cast<rev_ordered_set *>(brp_calloc(mem.data(), 1, sizeof(rev_ordered_set)));
    vrex_initialize_rev_ordered_set(s, 16, mem.data());
    EXPECT_EQ(s->region, mem.data());
    for (const char *w : {".htaccess", "wp-config.php", "passwd", ".php"})
        ASSERT_GE(vrex_rev_ordered_set_insert(s, w, static_cast<uint32_t>(std::strlen(w))), 0);
    const uint64_t in_use = brp_get_inuse(mem.data());
    // Header 24, array 128, then each string's length plus its NUL: 188 bytes, with no per-block
    // overhead counted.
    EXPECT_EQ(in_use, 24u + 16 * 8 + 10 + 14 + 7 + 5);
    EXPECT_EQ(partial(s, "/etc/passwd"), find(s, "passwd"));
    EXPECT_GE(partial(s, "/var/www/a.php"), 0);
    vrex_deallocated_rev_ordered_set(s);
    EXPECT_EQ(s->count, 0u);
    // Strings and array went back to the region; the header block was allocated by the caller and
    // stays in use.
    EXPECT_EQ(brp_get_inuse(mem.data()), 24u);

    // A region too small for a string: the insert fails, the set is unchanged.
    std::vector<unsigned char> small(67 + 8 + 11 + 2);  // a free rest of 2 bytes
    ASSERT_EQ(brp_malloc_init2(small.data(), small.size()), 0);
    rev_ordered_set t{};
    vrex_initialize_rev_ordered_set(&t, 1, small.data());
    ASSERT_NE(t.items, nullptr);
    // This needs 4 bytes with its NUL, where "a" needs 2. The copy is allocated before count
    // changes, so count stays 0.
    EXPECT_EQ(insert(&t, "abc"), -1);
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(insert(&t, "a"), 0);
    vrex_deallocated_rev_ordered_set(&t);
}

}  // namespace
