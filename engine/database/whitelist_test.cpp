/*
 * Writes small whitelist files in versions 3, 4 and others, reads them back, and checks the stored
 * entries, the listing text and the per-rule answers. Most tests build bytes with whitelist_bytes,
 * pass them through load into map_, make one entry current with select and then query rule ids.
 * Entries are pointers into wl_buffer, not copies, so the order of reading, freeing the map and
 * releasing the buffer matters throughout. That state is process-wide, which is why the fixture
 * resets it around each test.
 */
#include "database/whitelist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/region_builder.h"
#include "database_testutil.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

using vrex::build::region::whitelist_bytes;
using vrex::build::region::WhitelistRecord;

// Fixture holding one map and a temporary root. A test that loads twice must free map_ in between
// if it counts nodes, because a read adds to the map without emptying it.
class Whitelist : public ::testing::Test {
  protected:
    void SetUp() override { vrex::test::reset_database_state(); }
    void TearDown() override {
        // Works even when a test stored nothing or has already freed the map: an all-zero map is
        // left as it is, and the entry pointers are still cleared.
        vrex_free_rules_whitelist(&map_);
        vrex::test::reset_database_state();
    }

    // Writes bytes as the whitelist file and reads it into map_ (listing to
    // a temporary file when list is set); returns the listing.
    std::string load(const std::string &bytes, bool list = false) {
        const std::string path = root_.path("wl");
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return read(path, list);
    }

    // Without a listing the one-path call is used, which passes descriptor -1 and so prints
    // nothing. With one, the reader prints to the descriptor of a temporary file and the text is
    // read back from there.
    std::string read(const std::string &path, bool list) {
        if (!list) {
            vrex_read_whitelist_from_file(&map_, path.c_str());
            return {};
        }
        FILE *out = std::tmpfile();
        vrex_read_whitelist_from_file2(&map_, path.c_str(), fileno(out));
        std::string text;
        // The reader wrote through the descriptor, which leaves the shared file offset at the end
        // of the listing; reading must start again from the beginning.
        std::rewind(out);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
        std::fclose(out);
        return text;
    }

    // The entry stored under name, or null.
    const unsigned char *entry(const char *name) {
        // The map's value is the bytes of an entry address, not the entry itself, hence the copy
        // into a pointer below.
        void *v = map_get_(&map_.map, name);
        if (v == nullptr) return nullptr;
        const unsigned char *e;
        std::memcpy(&e, v, sizeof e);
        return e;
    }

    // Makes name the current script as the settings do.
    void select(const char *name) { wl_script_entry = entry(name); }

    // Copies the bytes instead of dereferencing a uint32_t pointer, since version 4 id arrays can
    // start at any address.
    static uint32_t id_at(const unsigned char *ids, int i) {
        uint32_t v;
        std::memcpy(&v, ids + 4 * i, 4);
        return v;
    }

    // Formats with %p as the reader does, so an expected listing can contain the address of an id
    // array.
    static std::string ptr(const void *p) {
        char b[32];
        std::snprintf(b, sizeof b, "%p", p);
        return b;
    }

    vrex::test::TempRoot root_;
    // Must start zeroed: vrex_free_rules_whitelist recognises an unused map by comparing all its
    // bytes with zero.
    vrex_typed_map map_{};
};

TEST_F(Whitelist, Version3RecordCountFollowsFileSize) {
    const std::string two = whitelist_bytes(3, {{"/a.php", {1}}, {"/b.php", {2}}});
    // Four version bytes and two fixed-size records make 8460 bytes.
    ASSERT_EQ(two.size(), 4u + 2 * 4228);
    load(two);
    EXPECT_EQ(wl_api_version, 3);
    EXPECT_EQ(map_.map.nnodes, 2u);
    EXPECT_NE(entry("/a.php"), nullptr);
    EXPECT_NE(entry("/b.php"), nullptr);

    vrex_free_rules_whitelist(&map_);
    std::string short_one = whitelist_bytes(3, {{"/a.php", {1}}});
    // After the version, 4227 bytes remain, not a multiple of 4228, so the reader rejects the
    // whole body instead of reading a partial record.
    short_one.pop_back();  // 4 + 4227 bytes
    load(short_one);
    EXPECT_EQ(map_.map.nnodes, 0u);
}

TEST_F(Whitelist, Version3ListingAndSortedIds) {
    const std::string listing = load(whitelist_bytes(3, {{"/s.php", {5, 0, 9}}}), true);
    // Skips the version, then the 4100 bytes of the record that precede its ids. Offset 4104 is a
    // multiple of 4 in the 16-byte aligned static buffer, so the listing reports good padding.
    const unsigned char *ids = wl_buffer + 4 + 4100;
    // The listing is printed before the ids are sorted and leaves out zeros, so 5, 0, 9 appears as
    // 5 then 9, while the stored entry below reads 9, 5, 0 and so on.
    EXPECT_EQ(listing, "---\n# API_VER: 3\n\"/s.php\":\n# rules padding ok [" + ptr(ids) +
                           "]\n- 5\n- 9\n...\n");
    const unsigned char *e = entry("/s.php");
    ASSERT_EQ(e, ids);
    EXPECT_EQ(id_at(e, 0), 9u);
    EXPECT_EQ(id_at(e, 1), 5u);
    for (int i = 2; i < 32; ++i) EXPECT_EQ(id_at(e, i), 0u);

    select("/s.php");
    EXPECT_EQ(vrex_is_file_white_listed(9), 1);
    EXPECT_EQ(vrex_is_file_white_listed(5), 1);
    EXPECT_EQ(vrex_is_file_white_listed(7), 0);
}

// In a script's own version 3 entry, a first id of 0 after the descending sort means that no id is
// set, and this matches every rule. The listing shows such a record as an empty list.
TEST_F(Whitelist, AllZeroRecordWhitelistsEveryRule) {
    const std::string listing = load(whitelist_bytes(3, {{"/all.php", {}}}), true);
    EXPECT_EQ(listing, "---\n# API_VER: 3\n\"/all.php\": []\n...\n");
    select("/all.php");
    EXPECT_EQ(vrex_is_file_white_listed(1), 1);
    EXPECT_EQ(vrex_is_file_white_listed(123456), 1);
}

TEST_F(Whitelist, FirstEmptyNameRecordAppliesToEveryScript) {
    load(whitelist_bytes(3, {{"", {0}}, {"", {7}}, {"", {8}}, {"/x.php", {1}}}));
    // An empty name with only zero ids is no global entry: it goes into the map.
    // The next empty-name record (7) becomes the global entry, and the one after
    // it (8) replaces the zero record in the map.
    ASSERT_NE(wl_global_entry, nullptr);
    // A version 3 entry points straight at its ids, so index 0 is the highest id.
    EXPECT_EQ(id_at(wl_global_entry, 0), 7u);
    const unsigned char *e = entry("");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(id_at(e, 0), 8u);  // the later record under "" replaced the zero one

    wl_script_entry = nullptr;
    EXPECT_EQ(vrex_is_file_white_listed(7), 1);
    // Rule 8 is stored only in the map under the empty name, and no script entry has been
    // selected, so only the global entry with 7 is searched.
    EXPECT_EQ(vrex_is_file_white_listed(8), 0);
    select("/x.php");
    EXPECT_EQ(vrex_is_file_white_listed(1), 1);
    // The script's entry lacks 7, so the search goes on to the global entry; the two add up rather
    // than one replacing the other.
    EXPECT_EQ(vrex_is_file_white_listed(7), 1);
    EXPECT_EQ(vrex_is_file_white_listed(2), 0);
}

TEST_F(Whitelist, Version4ListingKeepsFileOrderAndZeros) {
    const std::string listing =
        load(whitelist_bytes(4, {{"/a.php", {3, 0, 11}}, {"/b.php", {}}, {"/c.php", {4}}}), true);
    // Version (4), name length (2), the name with its NUL (7) and the count byte (1) put the first
    // ids at offset 14.
    const unsigned char *ids_a = wl_buffer + 4 + 2 + 7 + 1;
    // The first record takes 3 + 7 + 12 = 22 bytes and the second, without ids, 10, so the third
    // record's ids start at offset 46.
    const unsigned char *ids_c = wl_buffer + 4 + (3 + 7 + 12) + (3 + 7) + 2 + 7 + 1;
    const auto pad = [](const unsigned char *p) {
        return reinterpret_cast<uintptr_t>(p) % 4 == 0
                   ? std::string("# rules padding ok [")
                   : std::string("# rules bad padding warning [");
    };
    // Unlike version 3, the version 4 listing keeps zero ids, because the count byte says how many
    // ids there are and zeros are not filler.
    EXPECT_EQ(listing, "---\n# API_VER: 4\n\"/a.php\":\n" + pad(ids_a) + ptr(ids_a) +
                           "]\n- 3\n- 0\n- 11\n\"/b.php\": []\n\"/c.php\":\n" + pad(ids_c) +
                           ptr(ids_c) + "]\n- 4\n...\n");
    // The entry points at the count byte; ids are sorted descending.
    const unsigned char *a = entry("/a.php");
    ASSERT_EQ(a, ids_a - 1);
    EXPECT_EQ(a[0], 3);
    EXPECT_EQ(id_at(a + 1, 0), 11u);
    EXPECT_EQ(id_at(a + 1, 1), 3u);
    EXPECT_EQ(id_at(a + 1, 2), 0u);
    EXPECT_EQ(entry("/b.php")[0], 0);
}

TEST_F(Whitelist, Version4UnalignedIdsSortAndSearch) {
    // Names of odd lengths put every id array at an odd address.
    std::vector<uint32_t> many;
    // 255 is the largest count one byte can hold. The formula gives distinct, unordered ids from 2
    // to 100003, so none is 0, which would whitelist every rule.
    for (uint32_t i = 1; i <= 255; ++i) many.push_back((i * 7919u) % 100003u + 1);
    load(whitelist_bytes(4, {{"/ab.php", {9, 2, 40000, 17}}, {"/many.php", many}}));
    select("/ab.php");
    for (uint32_t id : {9u, 2u, 40000u, 17u}) EXPECT_EQ(vrex_is_file_white_listed(id), 1) << id;
    EXPECT_EQ(vrex_is_file_white_listed(3), 0);
    select("/many.php");
    for (uint32_t id : many) ASSERT_EQ(vrex_is_file_white_listed(id), 1) << id;
    // Ids 0 and 100005 lie below and above all stored ids, so these two misses drive the binary
    // search to either end of the array.
    EXPECT_EQ(vrex_is_file_white_listed(0), 0);
    EXPECT_EQ(vrex_is_file_white_listed(100005), 0);
}

// A version 4 script entry with count 0 whitelists nothing by itself, unlike an all-zero version 3
// record; the answer then comes from the global entry.
TEST_F(Whitelist, Version4CountZeroFallsThroughToGlobal) {
    load(whitelist_bytes(4, {{"/none.php", {}}, {"", {12, 13}}, {"/z.php", {1}}}));
    ASSERT_NE(wl_global_entry, nullptr);
    select("/none.php");
    // Shows that the entry was found, so the result below comes from its zero count and not from a
    // missing record.
    ASSERT_NE(wl_script_entry, nullptr);
    EXPECT_EQ(vrex_is_file_white_listed(12), 1);
    EXPECT_EQ(vrex_is_file_white_listed(1), 0);
}

TEST_F(Whitelist, Version4TruncatedRecordsEndReading) {
    const std::string full = whitelist_bytes(4, {{"/a.php", {1}}, {"/b.php", {2, 3}}});
    struct Case {
        size_t cut;       // bytes removed from the end
        uint32_t nnodes;  // records read
    };
    // The full file has 36 bytes: version 4, first record 14, second 18. Cutting 1 leaves the
    // second record's ids short, and cutting 8 ends the file right after its count byte. Keeping
    // 18 bytes holds exactly the first record, 17 breaks it, and 5 cannot even hold a name length.
    for (const Case c : {Case{0, 2}, Case{1, 1}, Case{8, 1}, Case{full.size() - 4 - 14, 1},
                         Case{full.size() - 4 - 13, 0}, Case{full.size() - 5, 0}}) {
        // Without this, nodes from the previous case would be counted again.
        vrex_free_rules_whitelist(&map_);
        load(full.substr(0, full.size() - c.cut));
        EXPECT_EQ(map_.map.nnodes, c.nnodes) << "cut " << c.cut;
    }
    // A final record without ids is never read; one followed by a byte is.
    vrex_free_rules_whitelist(&map_);
    // The count byte of the last record is at offset 30 of 31 bytes, and the reader wants at least
    // one byte after the count.
    load(whitelist_bytes(4, {{"/a.php", {1}}, {"/last.php", {}}}));
    EXPECT_EQ(map_.map.nnodes, 1u);
    vrex_free_rules_whitelist(&map_);
    load(whitelist_bytes(4, {{"/a.php", {1}}, {"/last.php", {}}}) + "x");
    EXPECT_EQ(map_.map.nnodes, 2u);
}

TEST_F(Whitelist, NameWithoutNulIsCutAtItsField) {
    // Version 3: 4096 name bytes and no NUL before the ids.
    const std::string long_name(5000, 'n');
    std::string listing = load(whitelist_bytes(3, {{long_name, {42}}}), true);
    // The reader copies such a name into its own key buffer and adds the NUL there, so the lookup
    // key is exactly the first 4096 characters.
    EXPECT_NE(entry(long_name.substr(0, 4096).c_str()), nullptr);
    EXPECT_NE(listing.find("\"" + long_name.substr(0, 4096) + "\":\n"), std::string::npos);
    EXPECT_EQ(listing.find(long_name.substr(0, 4097)), std::string::npos);

    // Version 4: a field of 3 bytes holding "abc" without its NUL.
    vrex_free_rules_whitelist(&map_);
    // The third member sets the stored name length, so the name field holds only the first 3 bytes
    // of the text.
    WhitelistRecord r{"abcdef", {5}, uint16_t{3}};
    listing = load(whitelist_bytes(4, {r}) + "x", true);
    EXPECT_NE(entry("abc"), nullptr);
    EXPECT_NE(listing.find("\"abc\":\n"), std::string::npos);
    // An empty field is the empty name.
    vrex_free_rules_whitelist(&map_);
    load(whitelist_bytes(4, {WhitelistRecord{"", {6}, uint16_t{0}}}) + "x");
    ASSERT_NE(wl_global_entry, nullptr);
    // A version 4 entry starts at its count byte, so the ids begin one byte later.
    EXPECT_EQ(id_at(wl_global_entry + 1, 0), 6u);
}

TEST_F(Whitelist, NothingWrittenWithoutDescriptorOrFile) {
    FILE *out = std::tmpfile();
    // The reader returns on a file it cannot open before printing even the opening line of the
    // listing.
    vrex_read_whitelist_from_file2(&map_, root_.path("missing").c_str(), fileno(out));
    EXPECT_EQ(std::ftell(out), 0);
    std::fclose(out);
    // With fd -1 nothing is listed, but the records are read.
    load(whitelist_bytes(3, {{"/a.php", {1}}}));
    EXPECT_EQ(map_.map.nnodes, 1u);
}

TEST_F(Whitelist, OtherVersionReadsNoRecords) {
    std::string bytes = whitelist_bytes(5, {});
    // Drops the version 3 header, leaving a well-formed version 3 record behind a version 5
    // header; only the version number can keep it from being read.
    bytes += whitelist_bytes(3, {{"/a.php", {1}}}).substr(4);
    const std::string listing = load(bytes, true);
    EXPECT_EQ(listing, "---\n# API_VER: 5\n...\n");
    EXPECT_EQ(wl_api_version, 5);
    EXPECT_EQ(map_.map.nnodes, 0u);
    // For versions other than 3 and 4 the test answers 0 before looking at any entry.
    EXPECT_EQ(vrex_is_file_white_listed(0), 0);
    EXPECT_EQ(vrex_is_file_white_listed(1), 0);
}

TEST_F(Whitelist, VersionLineIsUnsigned) {
    struct Case {
        uint32_t version;
        const char *listing;
    };
    // The version is stored as a signed int32_t but listed unsigned: 0x80000000 would print as
    // -2147483648 without the cast.
    const Case cases[] = {
        {0, "---\n# API_VER: 0\n...\n"},
        {0x80000000u, "---\n# API_VER: 2147483648\n...\n"},
        {0xFFFFFFFFu, "---\n# API_VER: 4294967295\n...\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(load(whitelist_bytes(c.version, {}), true), c.listing);
        EXPECT_EQ(static_cast<uint32_t>(wl_api_version), c.version);
        EXPECT_EQ(vrex_is_file_white_listed(0), 0);
    }
}

TEST_F(Whitelist, ShortFilesHoldNoVersion) {
    // The explicit length is needed for the second string, whose NUL byte would otherwise end it
    // after one character.
    for (const std::string &bytes : {std::string(), std::string("\x04\x00", 2)}) {
        // Sets a known value, so the check below shows that a file under four bytes leaves the
        // version alone.
        wl_api_version = 3;
        const std::string listing = load(bytes, true);
        EXPECT_EQ(listing, "---\n...\n");
        EXPECT_EQ(wl_api_version, 3);
        EXPECT_EQ(map_.map.nnodes, 0u);
    }
}

TEST_F(Whitelist, LargeFileMovesToHeapBuffer) {
    std::vector<WhitelistRecord> records;
    for (int i = 0; i < 30; ++i) records.push_back({"/s" + std::to_string(i) + ".php", {1u + i}});
    // 4 + 30 * 4228 is past the 100000-byte static buffer, which takes only files smaller than
    // itself.
    const std::string bytes = whitelist_bytes(3, records);  // 126844 bytes
    ASSERT_GE(bytes.size(), 100000u);
    load(bytes);
    // A heap buffer is allocated at exactly the file's size.
    EXPECT_EQ(wl_buffer_size, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(map_.map.nnodes, 30u);
    select("/s29.php");
    EXPECT_EQ(vrex_is_file_white_listed(30), 1);
    unsigned char *heap = wl_buffer;

    // The map goes before the buffer, since its values point into the buffer.
    vrex_free_rules_whitelist(&map_);
    EXPECT_EQ(wl_script_entry, nullptr);
    vrex_free_wl_buffer();
    EXPECT_NE(wl_buffer, heap);
    EXPECT_EQ(wl_buffer_size, 100000);
    load(whitelist_bytes(3, {{"/a.php", {1}}}));
    EXPECT_EQ(wl_buffer_size, 100000);
    EXPECT_EQ(map_.map.nnodes, 1u);
}

TEST_F(Whitelist, BufferReleaseDropsEntriesOnlyWhenItFreesMemory) {
    // The static buffer stays in place: its entries keep answering. A heap
    // buffer is freed: entries into it are dropped.
    struct Case {
        int extra_records;  // 30 records need a heap buffer
        bool heap;
    };
    // The cases have 2 and 32 records, 8460 and 135300 bytes, so only the second leaves the static
    // buffer.
    for (const Case c : {Case{0, false}, Case{30, true}}) {
        SCOPED_TRACE(c.heap ? "heap buffer" : "static buffer");
        vrex_free_rules_whitelist(&map_);
        std::vector<WhitelistRecord> records = {{"", {9}}, {"/a.php", {1}}};
        for (int i = 0; i < c.extra_records; ++i)
            records.push_back({"/s" + std::to_string(i) + ".php", {100u + i}});
        load(whitelist_bytes(3, records));
        ASSERT_EQ(wl_buffer_size != 100000, c.heap);
        select("/a.php");
        // Only the buffer and the entry pointers are handled here. In the heap case map_ still
        // holds addresses in the freed memory, so it must be freed, not queried, afterwards.
        vrex_free_wl_buffer();
        EXPECT_EQ(wl_buffer_size, 100000);
        EXPECT_EQ(vrex_is_file_white_listed(9), c.heap ? 0 : 1);
        EXPECT_EQ(vrex_is_file_white_listed(1), c.heap ? 0 : 1);
        EXPECT_EQ(wl_global_entry == nullptr, c.heap);
        EXPECT_EQ(wl_script_entry == nullptr, c.heap);
        wl_script_entry = nullptr;
    }
}

TEST_F(Whitelist, EntriesOfAnEarlierReadAreDropped) {
    load(whitelist_bytes(3, {{"", {9}}, {"/a.php", {1}}}));
    select("/a.php");
    ASSERT_NE(wl_global_entry, nullptr);
    vrex_free_rules_whitelist(&map_);
    EXPECT_EQ(wl_global_entry, nullptr);
    EXPECT_EQ(wl_script_entry, nullptr);
    EXPECT_EQ(vrex_is_file_white_listed(9), 0);

    // A global-only file leaves the map all zero; freeing it still drops the
    // global entry, and a later read without one does not inherit it.
    load(whitelist_bytes(3, {{"", {9}}}));
    ASSERT_NE(wl_global_entry, nullptr);
    vrex_free_rules_whitelist(&map_);
    EXPECT_EQ(wl_global_entry, nullptr);
    load(whitelist_bytes(3, {{"", {9}}}));
    // No free comes between these two reads, so it is the second read itself that must clear the
    // global entry.
    load(whitelist_bytes(3, {{"/b.php", {2}}}));
    EXPECT_EQ(wl_global_entry, nullptr);
}

TEST_F(Whitelist, ModeTable) {
    // Entries made by hand: mode 3 holds 32 ids, mode 4 a count and ids.
    unsigned char a3[128] = {}, b3[128] = {}, first_zero3[128] = {};
    // Already in descending order, as the search requires, because these entries never pass
    // through the reader's sort.
    const uint32_t av[] = {30, 20, 10}, bv[] = {50, 40};
    std::memcpy(a3, av, sizeof av);
    std::memcpy(b3, bv, sizeof bv);
    // The 99 behind a zero count must never match; the cases below try it both as the script's and
    // as the global entry.
    unsigned char a4[1 + 12], b4[1 + 8], zero_count4[1 + 4] = {0, 99, 0, 0, 0};
    a4[0] = 3;
    std::memcpy(a4 + 1, av, sizeof av);
    b4[0] = 2;
    std::memcpy(b4 + 1, bv, sizeof bv);
    // Count 1 with id 0: as a script's entry it matches every rule, in contrast to the zero count
    // above.
    unsigned char first_zero4[1 + 4] = {1, 0, 0, 0, 0};

    struct Case {
        int mode;
        const unsigned char *a, *b;
        uint32_t id;
        int want;
    };
    // For id 20 in a3 the search probes indexes 16, 8 and 4, all zero filler, then 2 (10), and
    // finds 20 at index 1. The last row has valid entries but an unsupported mode, so it answers
    // 0.
    const Case cases[] = {
        {3, a3, nullptr, 20, 1},     {3, a3, nullptr, 40, 0},
        {3, a3, b3, 40, 1},          {3, a3, b3, 60, 0},
        {3, first_zero3, b3, 77, 1}, {3, nullptr, b3, 50, 1},
        {3, nullptr, b3, 30, 0},     {3, nullptr, nullptr, 1, 0},
        {4, a4, nullptr, 10, 1},     {4, a4, b4, 50, 1},
        {4, a4, b4, 11, 0},          {4, first_zero4, nullptr, 5, 1},
        {4, zero_count4, b4, 40, 1}, {4, zero_count4, nullptr, 99, 0},
        {4, nullptr, b4, 40, 1},     {4, nullptr, zero_count4, 99, 0},
        {7, a3, b3, 20, 0},
    };
    for (const Case &c : cases) {
        wl_api_version = c.mode;
        wl_script_entry = c.a;
        wl_global_entry = c.b;
        EXPECT_EQ(vrex_is_file_white_listed(c.id), c.want) << "mode " << c.mode << " id " << c.id;
    }
    // The entries point to arrays local to this test, so they must be cleared before those go out
    // of scope.
    wl_script_entry = wl_global_entry = nullptr;
}

TEST_F(Whitelist, ItemComparatorOrdersDescending) {
    const unsigned char raw[9] = {0, 1, 0, 0, 0, 2, 0, 0, 0};  // 1 and 2, unaligned
    // A positive result for 1 against 2 makes qsort place the larger id first, the order the
    // binary search relies on.
    EXPECT_EQ(vrex_wl_item_comp(raw + 1, raw + 5), 1);
    EXPECT_EQ(vrex_wl_item_comp(raw + 5, raw + 1), -1);
    EXPECT_EQ(vrex_wl_item_comp(raw + 1, raw + 1), 0);
}

TEST_F(Whitelist, FreeOfNullOrEmptyMapIsHarmless) {
    vrex_free_rules_whitelist(nullptr);
    vrex_typed_map empty{};
    vrex_free_rules_whitelist(&empty);
    load(whitelist_bytes(4, {{"/a.php", {1}}, {"/b.php", {2}}}) + "x");
    vrex_free_rules_whitelist(&map_);
    const vrex_typed_map zero{};
    // Freeing zeroes the whole struct, which is what lets the second free below return early
    // instead of releasing the nodes twice.
    EXPECT_EQ(std::memcmp(&map_, &zero, sizeof zero), 0);
    vrex_free_rules_whitelist(&map_);
}

}  // namespace
