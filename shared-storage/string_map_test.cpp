/*
 * Calls the map's functions and checks their results along with the stored format beneath: hash
 * values, node offsets, bucket counts and iteration order. One helper steps back from a value
 * pointer to the hash at the start of its node, another collects keys in iterator order. Maps
 * start as zeroed headers, and where nodes are made, a holder or an explicit map_deinit_ call
 * frees them.
 */
#include "shared-storage/string_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* A heap map that is released at the end of each test. */
struct HeapMap {
    string_map m{};
    // map_deinit_ zeroes the header, so running it again after an explicit call in a test finds no
    // buckets and frees nothing.
    ~HeapMap() { map_deinit_(&m); }
    string_map *operator&() { return &m; }
};

uint32_t stored_hash(string_map *m, const char *key) {
    // The value lives inside its node, 24 + K bytes after the node start.
    const void *v = map_get_(m, key);
    if (v == nullptr) return 0;
    // Same rounding as in new_node: "abc" takes 4 bytes with its NUL, K is 8, and the node starts
    // 32 bytes before the value.
    const std::size_t k = (std::strlen(key) + 1 + 7) & ~std::size_t{7};
    uint32_t h;
    std::memcpy(&h, static_cast<const char *>(v) - k - 24, sizeof h);
    return h;
}

std::vector<std::string> keys_in_order(string_map *m) {
    std::vector<std::string> out;
    map_iter it = map_iter_();
    while (const char *k = map_next_(m, &it)) out.emplace_back(k);
    return out;
}

TEST(StringMap, HashValues) {
    struct Case {
        const char *key;
        uint32_t hash;
    };
    // For 0xE9 the seed gives 5381 * 33 = 0x2B5A5, and xor with the sign-extended 0xFFFFFFE9 gives
    // 0xFFFD4A4C. Zero extension would give 0x2B54C and miss entries in stored maps.
    const Case cases[] = {
        {"", 5381u},
        {"abc", 193409669u},
        {"\xE9", 0xFFFD4A4Cu},
    };
    for (const auto &c : cases) {
        HeapMap m;
        const uint64_t v = 1;
        ASSERT_EQ(map_set_(&m, c.key, &v, sizeof v), 0);
        EXPECT_EQ(stored_hash(&m, c.key), c.hash) << c.key;
    }
}

TEST(StringMap, NodeLayout) {
    HeapMap m;
    const uint64_t v = 0x1122334455667788u;
    ASSERT_EQ(map_set_(&m, "abcdefgh", &v, sizeof v), 0);  // 8 chars + NUL -> K = 16
    auto *val = static_cast<unsigned char *>(map_get_(&m, "abcdefgh"));
    ASSERT_NE(val, nullptr);
    const unsigned char *node = val - 16 - 24;
    void *value_field, *next_field;
    std::memcpy(&value_field, node + 8, 8);
    std::memcpy(&next_field, node + 16, 8);
    // The field holds the address of bytes within the node itself, so a node moved elsewhere needs
    // this pointer rewritten.
    EXPECT_EQ(value_field, val);
    EXPECT_EQ(next_field, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(node + 24), "abcdefgh");
    uint64_t got;
    std::memcpy(&got, val, 8);
    EXPECT_EQ(got, v);
}

TEST(StringMap, ZeroMapIsEmpty) {
    string_map m{};
    // Zero buckets must be caught before the index is formed, since nb - 1 would wrap to an
    // all-ones mask.
    EXPECT_EQ(map_get_(&m, "x"), nullptr);
    EXPECT_EQ(map_get_(&m, ""), nullptr);
    map_iter it = map_iter_();
    EXPECT_EQ(it.bucketidx, UINT32_MAX);
    EXPECT_EQ(it.node, nullptr);
    EXPECT_EQ(map_next_(&m, &it), nullptr);
    EXPECT_EQ(map_value_(&it), nullptr);
    map_remove_(&m, "x");
    EXPECT_EQ(m.nnodes, 0u);
}

TEST(StringMap, GrowthSequence) {
    HeapMap m;
    // The growth check runs before the new node is linked: the fifth key finds 4 nodes in 4
    // buckets and doubles to 8, the ninth goes from 8 to 16. Powers of two keep hash & (nbuckets -
    // 1) a valid index.
    const uint32_t expected_buckets[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (uint32_t i = 0; i < std::size(expected_buckets); ++i) {
        const int v = static_cast<int>(i);
        ASSERT_EQ(map_set_(&m, ("k" + std::to_string(i)).c_str(), &v, sizeof v), 0);
        EXPECT_EQ(m.m.nbuckets, expected_buckets[i]) << "after insertion " << i + 1;
        EXPECT_EQ(m.m.nnodes, i + 1);
    }
}

TEST(StringMap, IterationOrderIsBucketThenChain) {
    // Expected order worked out by hand from the hash and the resize rule:
    // buckets ascending, each chain newest first (resizes keep chain order).
    HeapMap m;
    const char *keys[] = {"alpha", "beta", "gamma", "delta", "epsilon",
                          "zeta",  "eta",  "theta", "iota",  "kappa"};
    // Each value is the address of its own key literal, so the loop below can tell whether a key
    // came with its value.
    for (const char *k : keys) ASSERT_EQ(map_set_(&m, k, &k, sizeof k), 0);
    EXPECT_EQ(m.m.nbuckets, 16u);
    const std::vector<std::string> expected = {"alpha", "gamma", "eta",   "iota",  "epsilon",
                                               "beta",  "theta", "delta", "kappa", "zeta"};
    EXPECT_EQ(keys_in_order(&m), expected);

    map_iter it = map_iter_();
    while (const char *k = map_next_(&m, &it)) {
        const char *stored;
        std::memcpy(&stored, map_value_(&it), sizeof stored);
        EXPECT_STREQ(stored, k);
    }
    // At the end the index is parked at nbuckets, so a further call begins at 17 and finds no
    // bucket.
    EXPECT_EQ(it.bucketidx, 16u);
    EXPECT_EQ(it.node, nullptr);
    EXPECT_EQ(map_next_(&m, &it), nullptr);  // stays exhausted
}

TEST(StringMap, LongKeysShareHashAfterSixteenBytes) {
    HeapMap m;
    const char *a = "0123456789abcdefTAIL-ONE";
    const char *b = "0123456789abcdefTAIL-TWO";
    const int va = 1, vb = 2;
    ASSERT_EQ(map_set_(&m, a, &va, sizeof va), 0);
    ASSERT_EQ(map_set_(&m, b, &vb, sizeof vb), 0);
    EXPECT_EQ(stored_hash(&m, a), stored_hash(&m, b));
    ASSERT_NE(map_get_(&m, a), nullptr);
    ASSERT_NE(map_get_(&m, b), nullptr);
    EXPECT_EQ(*static_cast<int *>(map_get_(&m, a)), 1);
    EXPECT_EQ(*static_cast<int *>(map_get_(&m, b)), 2);
    // Has the same hash and bucket as a and b, so strcmp alone rejects it.
    EXPECT_EQ(map_get_(&m, "0123456789abcdefTAIL"), nullptr);
    EXPECT_EQ(map_get_(&m, "0123456789abcdef"), nullptr);
}

TEST(StringMap, SetReplacesInPlace) {
    HeapMap m;
    const int v1 = 10, v2 = 20;
    ASSERT_EQ(map_set_(&m, "", &v1, sizeof v1), 0);
    void *where = map_get_(&m, "");
    // Same size as before, because an update copies into the space fixed when the node was
    // created.
    ASSERT_EQ(map_set_(&m, "", &v2, sizeof v2), 0);
    EXPECT_EQ(map_get_(&m, ""), where);
    EXPECT_EQ(*static_cast<int *>(where), 20);
    EXPECT_EQ(m.m.nnodes, 1u);
}

TEST(StringMap, InlineByteStringValues) {
    HeapMap m;
    const char value[] = "some configuration value";
    // sizeof counts the NUL, 25 bytes in all; without it the string read back would have no end of
    // its own.
    ASSERT_EQ(map_set_(&m, "key", value, sizeof value), 0);
    EXPECT_STREQ(static_cast<const char *>(map_get_(&m, "key")), value);
}

TEST(StringMap, IncrementInt) {
    HeapMap m;
    ASSERT_EQ(map_increment_int_(&m, "n", 4), 0);
    EXPECT_EQ(*static_cast<int32_t *>(map_get_(&m, "n")), 1);
    ASSERT_EQ(map_increment_int_(&m, "n", 4), 0);
    ASSERT_EQ(map_increment_int_(&m, "n", 4), 0);
    EXPECT_EQ(*static_cast<int32_t *>(map_get_(&m, "n")), 3);
    EXPECT_EQ(m.m.nnodes, 1u);
    // Too small to hold the integer: refused, nothing inserted.
    EXPECT_EQ(map_increment_int_(&m, "small", 2), -1);
    EXPECT_EQ(map_get_(&m, "small"), nullptr);
    // A wider entry holds 1 followed by zeros.
    ASSERT_EQ(map_increment_int_(&m, "wide", 8), 0);
    EXPECT_EQ(*static_cast<int64_t *>(map_get_(&m, "wide")), 1);
}

TEST(StringMap, BadArguments) {
    HeapMap m;
    const int v = 1;
    EXPECT_EQ(map_set_(&m, "k", &v, -1), -1);
    // A null value is refused for a positive size; with size 0 it would be accepted.
    EXPECT_EQ(map_set_(&m, "k", nullptr, 4), -1);
    EXPECT_EQ(map_set_(&m, nullptr, &v, 4), -1);
    EXPECT_EQ(map_set_(nullptr, "k", &v, 4), -1);
    EXPECT_EQ(map_get_(nullptr, "k"), nullptr);
    EXPECT_EQ(m.m.nnodes, 0u);
}

TEST(StringMap, RemoveAndRefill) {
    HeapMap m;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(map_set_(&m, std::to_string(i).c_str(), &i, sizeof i), 0);
    // This is 32: the seventeenth key met 16 nodes in 16 buckets.
    const uint32_t nb = m.m.nbuckets;
    map_remove_(&m, "absent");
    EXPECT_EQ(m.m.nnodes, 20u);
    for (int i = 0; i < 20; i += 2) map_remove_(&m, std::to_string(i).c_str());
    EXPECT_EQ(m.m.nnodes, 10u);
    EXPECT_EQ(m.m.nbuckets, nb);  // never shrinks
    for (int i = 0; i < 20; ++i) {
        void *p = map_get_(&m, std::to_string(i).c_str());
        if (i % 2 == 0)
            EXPECT_EQ(p, nullptr) << i;
        else
            ASSERT_NE(p, nullptr) << i;
    }
    EXPECT_EQ(keys_in_order(&m).size(), 10u);

    map_deinit_(&m);
    const unsigned char zero[16] = {};
    EXPECT_EQ(std::memcmp(&m.m, zero, 16), 0);
    const int v = 7;
    ASSERT_EQ(map_set_(&m, "again", &v, sizeof v), 0);
    // The zeroed header grows from nothing again instead of resuming at the old size.
    EXPECT_EQ(m.m.nbuckets, 1u);
    EXPECT_EQ(*static_cast<int *>(map_get_(&m, "again")), 7);
}

TEST(StringMap, UnalignedHeaderInsideRecord) {
    // Maps are embedded in packed records at odd offsets.
    alignas(8) unsigned char record[64] = {};
    // The record is 8-aligned, so offset 3 is sure to misalign the header fields. Five keys also
    // make resize rewrite the bucket pointer and count there.
    auto *m = reinterpret_cast<string_map *>(record + 3);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(map_set_(m, std::to_string(i).c_str(), &i, sizeof i), 0);
    int got;
    std::memcpy(&got, map_get_(m, "3"), sizeof got);
    EXPECT_EQ(got, 3);
    map_deinit_(m);
    EXPECT_EQ(map_get_(m, "3"), nullptr);
}

}  // namespace
