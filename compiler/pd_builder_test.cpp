/*
 * Builds small pattern databases in memory and checks the finished image, mostly field by field.
 * Most tests start from small_db(), hand it to build and copy records back out of the image bytes
 * with header_of, u64_at or a plain memcpy at an offset the Image reports. Two tests go further
 * and map the image through testing::LoadedDb, so that the engine's own loader judges it. The rest
 * fix how pattern bits are numbered, how the bit set grows with them and which descriptions are
 * refused with BuildError.
 */
#include "compiler/pd_builder.h"

#include <gtest/gtest.h>
#include <hs/hs.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "compiler/pd_testing.h"
#include "database/pd_database.h"
#include "database/records.h"

namespace vrex::build::pd {
namespace {

// Copied instead of cast: a byte vector promises no alignment for the struct, and reading it
// through a cast pointer would break the aliasing rules. The image must hold at least
// sizeof(pd_header) bytes.
pd_header header_of(const Image &img) {
    pd_header h;
    std::memcpy(&h, img.bytes.data(), sizeof h);
    return h;
}

// off counts from the start of the image, header included, and need not be a multiple of 8.
// Nothing checks it, so off + 8 must stay within the image.
uint64_t u64_at(const Image &img, uint64_t off) {
    uint64_t v;
    std::memcpy(&v, img.bytes.data() + off, sizeof v);
    return v;
}

// The expectations below depend on the order and number of these entries: the patterns take bits
// 15, 16 and 17 as listed, and the scan lists add up to five Hyperscan databases.
Database small_db() {
    Database db;
    db.sig = -7;
    db.patterns = {{"eval", R"(eval\s*\()"},
                   {"look", "(?s).*?foo(?=bar)"},
                   {"b64", "base64_decode", HS_FLAG_CASELESS}};
    db.exclude_list = {{"^/var/www/safe/"}};
    db.domain_black_list = {{R"(^evil\.example$)"}};
    db.groups = {{1, true}};
    db.rules = {{.id = 10, .group = 1, .name = "eval", .patterns = {"eval"}}};
    // Both functions list the same param patterns, which lets the placement test check that equal
    // lists end up in one shared database.
    db.functions = {{.name = "system", .letter = 's', .param = {"eval", "look"}, .rules = {10}},
                    {.name = "exec", .letter = 'e', .param = {"eval", "look"}, .rules = {10}}};
    db.open_function = Function{.name = "fopen", .letter = 'f', .param1 = {"b64"}};
    return db;
}

TEST(PdBuilder, HeaderAndPlacement) {
    const Image img = build(small_db());
    const pd_header h = header_of(img);
    EXPECT_EQ(h.magic, kPdMagic);
    EXPECT_EQ(h.version, kPdVersion);
    EXPECT_EQ(h.sig, -7);
    // Bits 15 to 17 fit one 64-bit word, and ids of confirmed patterns start behind the last bit
    // of the bit set: 1 * 64 = 64.
    EXPECT_EQ(h.bitset_words, 1);
    EXPECT_EQ(h.first_confirmed_id, 64u);
    EXPECT_FALSE(pd_is_none(h.bitset_template));
    EXPECT_EQ(u64_at(img, h.bitset_template), kPdDefaultTemplateWord0);
    EXPECT_FALSE(pd_is_none(h.exclude_db));
    EXPECT_FALSE(pd_is_none(h.domain_db));
    EXPECT_FALSE(pd_is_none(h.open_func));
    EXPECT_TRUE(pd_is_none(h.rinit_func));

    // Bits from 15 in declaration order; the lookahead needs confirmation.
    EXPECT_EQ(img.pattern_bits.at("eval"), 15u);
    EXPECT_EQ(img.pattern_bits.at("look"), 16u);
    EXPECT_EQ(img.pattern_bits.at("b64"), 17u);
    EXPECT_FALSE(img.pattern_confirmed.at("eval"));
    EXPECT_TRUE(img.pattern_confirmed.at("look"));
    // Of the three patterns just the lookahead has a confirm record, and its id is the pattern's
    // own bit, 16.
    ASSERT_EQ(img.confirm_offsets.size(), 1u);
    pd_confirm_record rec;
    std::memcpy(&rec, img.bytes.data() + img.confirm_offsets[0], sizeof rec);
    EXPECT_EQ(rec.id, 16u);
    // small_db() leaves study off, so the record points to no study data; StudyDataIsStored covers
    // the other case.
    EXPECT_TRUE(pd_is_none(rec.extra));

    // system and exec share one param database (and its ungated part, the
    // confirmed lookahead); fopen's param1, the exclude list and the domain
    // list have their own: five in all, 64-byte aligned.
    ASSERT_EQ(img.hs_db_offsets.size(), 5u);
    for (uint64_t off : img.hs_db_offsets) EXPECT_EQ(off % 64, 0u);
    for (size_t i = 0; i < img.hs_db_offsets.size(); ++i)
        EXPECT_EQ(u64_at(img, h.hs_db_table + 8 * i), img.hs_db_offsets[i]);
    // A zero offset ends the table, here 40 bytes in, behind the five entries.
    EXPECT_EQ(u64_at(img, h.hs_db_table + 8 * img.hs_db_offsets.size()), 0u);

    pd_func_record sys, exec;
    std::memcpy(&sys, img.bytes.data() + img.function_offsets.at("system"), sizeof sys);
    std::memcpy(&exec, img.bytes.data() + img.function_offsets.at("exec"), sizeof exec);
    EXPECT_EQ(sys.param_db, exec.param_db);

    // Each function's scan database ends its gate: eval( needs a '(', the
    // lookahead is confirmed and stays in the ungated part; nothing gates
    // base64_decode, so fopen's gate names its own database.
    EXPECT_EQ(h.flags, kPdScanGates);
    pd_scan_gate gate;
    // param_db names the database itself. The gate lies directly in front of it, so its start is
    // found by stepping back one gate.
    std::memcpy(&gate, img.bytes.data() + sys.param_db - sizeof gate, sizeof gate);
    // needs is indexed by byte value: entry 40, the opening parenthesis, holds 1 and the other 255
    // entries hold 0.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(gate.needs[b], b == '(' ? 1 : 0) << b;
    EXPECT_NE(gate.rest_db, sys.param_db);
    EXPECT_NE(std::find(img.hs_db_offsets.begin(), img.hs_db_offsets.end(), gate.rest_db),
              img.hs_db_offsets.end());
    pd_func_record fopen_rec;
    std::memcpy(&fopen_rec, img.bytes.data() + img.function_offsets.at("fopen"), sizeof fopen_rec);
    std::memcpy(&gate, img.bytes.data() + fopen_rec.param1_db - sizeof gate, sizeof gate);
    EXPECT_EQ(gate.rest_db, fopen_rec.param1_db);
    EXPECT_EQ(sys.flags, 0x8u);
    EXPECT_EQ(sys.letter, 's');
    // The function table follows the header directly: 8-byte offsets in declaration order, ended
    // by a zero. The zero at +16 also shows that fopen, set as open_function, has no entry there.
    EXPECT_EQ(u64_at(img, sizeof(pd_header)), img.function_offsets.at("system"));
    EXPECT_EQ(u64_at(img, sizeof(pd_header) + 8), img.function_offsets.at("exec"));
    EXPECT_EQ(u64_at(img, sizeof(pd_header) + 16), 0u);
}

// The engine relies on the size of an in-memory database's fixed header.
TEST(PdBuilder, InMemoryDatabaseHeaderSize) {
    const Image img = build(small_db());
    const uint64_t off = img.hs_db_offsets[0];
    // The image does not say where one database ends, so everything from its start to the end of
    // the image is copied, an upper bound on its size.
    const size_t n = img.bytes.size() - off;
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 100
    // bytes become 163 / 64 * 64 = 128.
    std::unique_ptr<void, decltype(&std::free)> buf(std::aligned_alloc(64, (n + 63) / 64 * 64),
                                                    &std::free);
    std::memcpy(buf.get(), img.bytes.data() + off, n);
    size_t size = 0;
    ASSERT_EQ(hs_database_size(static_cast<hs_database_t *>(buf.get()), &size), HS_SUCCESS);
    // The database's own length field, at byte 8. Taken from the total that hs_database_size
    // reports, it leaves the size of the fixed header.
    uint32_t length;
    std::memcpy(&length, img.bytes.data() + off + 8, sizeof length);
    EXPECT_EQ(size - length, 104u);
    // A null pointer makes hs_alloc_scratch create a new scratch space.
    hs_scratch_t *scratch = nullptr;
    EXPECT_EQ(hs_alloc_scratch(static_cast<hs_database_t *>(buf.get()), &scratch), HS_SUCCESS);
    hs_free_scratch(scratch);
}

TEST(PdBuilder, EngineLoadsWhatItBuilds) {
    testing::LoadedDb loaded(small_db());
    ASSERT_EQ(loaded.result(), 1);
    EXPECT_NE(pd_scratch, nullptr);
    for (uint64_t off : loaded.image().hs_db_offsets) EXPECT_NE(pd_hs_database(off), nullptr);
}

TEST(PdBuilder, GenericPlatformDatabasesLoad) {
    Database db = small_db();
    db.generic_platform = true;
    testing::LoadedDb loaded(db);
    EXPECT_EQ(loaded.result(), 1);
    EXPECT_NE(pd_scratch, nullptr);
}

TEST(PdBuilder, ConfirmModes) {
    Database db;
    // Both entries have the same regex, so the confirm mode alone makes the difference.
    db.patterns = {{"exact", "abc", 0, Confirm::always}, {"plain", "abc"}};
    Image img = build(db);
    EXPECT_TRUE(img.pattern_confirmed.at("exact"));
    EXPECT_FALSE(img.pattern_confirmed.at("plain"));

    // Hyperscan cannot match a lookahead exactly, so forbidding confirmation leaves no way to
    // build this pattern.
    db.patterns = {{"look", "a(?=b)", 0, Confirm::never}};
    EXPECT_THROW(build(db), BuildError);
}

TEST(PdBuilder, StudyDataIsStored) {
    Database db = small_db();
    db.study = true;
    const Image img = build(db);
    pd_confirm_record rec;
    std::memcpy(&rec, img.bytes.data() + img.confirm_offsets[0], sizeof rec);
    ASSERT_FALSE(pd_is_none(rec.extra));
    uint32_t size;
    // The study block begins with its own size, read here as a 32-bit number.
    std::memcpy(&size, img.bytes.data() + rec.extra, sizeof size);
    EXPECT_EQ(size, 44u);
}

TEST(PdBuilder, BitsetGrowsWithPatterns) {
    Database db;
    for (int i = 0; i < 60; ++i)
        db.patterns.push_back({"p" + std::to_string(i), "word" + std::to_string(i)});
    const Image img = build(db);
    // Sixty patterns take bits 15 to 74. Bit 74 lies in word 74 / 64 = 1, so two words are needed,
    // and confirmed ids move up to 2 * 64 = 128.
    EXPECT_EQ(img.bitset_words, 2);
    EXPECT_EQ(img.first_confirmed_id, 128u);
    EXPECT_EQ(img.pattern_bits.at("p59"), 74u);

    // An explicit word count is a demand: one word cannot hold bit 74 and is refused, while three,
    // more than needed, are kept.
    db.bitset_words = 1;
    EXPECT_THROW(build(db), BuildError);
    db.bitset_words = 3;
    EXPECT_EQ(build(db).bitset_words, 3);
}

// More patterns than 4096 bits hold: the bit set grows past 64 words, and a
// rule that needs the last pattern requires a bit of the top word (dense
// masks: a word for every word of the bit set).
TEST(PdBuilder, BitsetGrowsPastSixtyFourWords) {
    Database db;
    db.masks = Masks::dense;
    const int count = 4200;
    // The closing x keeps one literal from being a prefix of another, as word1 would be of word10.
    for (int i = 0; i < count; ++i)
        db.patterns.push_back({"p" + std::to_string(i), "word" + std::to_string(i) + "x"});
    db.groups = {{1, true}};
    const std::string last = "p" + std::to_string(count - 1);
    db.rules = {{.id = 1, .group = 1, .patterns = {last}}};
    db.functions = {{.name = "f", .data = {last}, .rules = {1}}};
    const Image img = build(db);
    // The last pattern gets bit 15 + 4199 = 4214, which is bit 54 of word 65, so the bit set has
    // 66 words.
    const uint32_t bit = img.pattern_bits.at(last);
    EXPECT_EQ(img.bitset_words, static_cast<int32_t>(bit / 64 + 1));
    EXPECT_GT(img.bitset_words, 64);
    uint64_t top;
    // The dense mask follows the rule record, one word for each word of the bit set, so word 65
    // starts 520 bytes behind the record.
    std::memcpy(&top, img.bytes.data() + img.rule_offsets.at(1) + sizeof(pd_rule) + 8 * (bit / 64),
                sizeof top);
    EXPECT_EQ(top, uint64_t{1} << (bit % 64));
}

TEST(PdBuilder, RefusesBadDescriptions) {
    struct Case {
        const char *what;
        void (*mutate)(Database &);
    };
    const Case cases[] = {
        {"unknown pattern in a scan", [](Database &d) { d.functions[0].param.push_back("nope"); }},
        {"unknown pattern in a rule", [](Database &d) { d.rules[0].patterns.push_back("nope"); }},
        {"unknown rule", [](Database &d) { d.functions[0].rules.push_back(99); }},
        {"unknown group", [](Database &d) { d.rules[0].group = 5; }},
        {"unknown exclusion", [](Database &d) { d.functions[0].exclusions.push_back("x"); }},
        {"duplicate pattern",
         [](Database &d) {
             // Names must be unique even when the regexes differ.
             d.patterns.push_back({"eval", "x"});
         }},
        {"duplicate rule", [](Database &d) { d.rules.push_back(d.rules[0]); }},
        {"duplicate group",
         [](Database &d) {
             d.groups.push_back({1, false});
         }},
        {"bad regex",
         [](Database &d) {
             d.patterns.push_back({"bad", "(unclosed"});
         }},
    };
    for (const Case &c : cases) {
        // A new copy for each case; with a shared one the first fault would stay in and make the
        // later cases throw for the wrong reason.
        Database db = small_db();
        c.mutate(db);
        EXPECT_THROW(build(db), BuildError) << c.what;
    }
}

}  // namespace
}  // namespace vrex::build::pd
