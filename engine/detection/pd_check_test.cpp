/*
 * Runs the pattern database's checks against small databases built in memory. A test describes its
 * patterns, rules and functions in a Database, has it built and mapped through LoadedDb, then
 * checks a function record against a subject and compares the rule id or the whole result.
 * Parameters, the script path and the mapping are process-wide state, so they must be set before a
 * check and cleared between cases that differ in them. Tests that need the match bits call
 * match_rules or the scan handlers directly, and tests of odd layouts patch the built bytes before
 * loading them.
 */
#include <gtest/gtest.h>
#include <pcre.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/pd_testing.h"
#include "context/params.h"
#include "database/pd_database.h"
#include "detection/match_rules.h"
#include "vrex.h"

namespace {

using namespace vrex::build::pd;
using vrex::build::pd::testing::clear_context;
using vrex::build::pd::testing::LoadedDb;
using vrex::build::pd::testing::patch;
using vrex::build::pd::testing::set_params;
using vrex::build::pd::testing::set_script;

// Each test starts from an empty context. The mapping is reset after the test body, when the
// body's LoadedDb is already destroyed, so no test sees another's database or parameters.
class PdCheck : public ::testing::Test {
  protected:
    void SetUp() override { clear_context(); }
    void TearDown() override {
        clear_context();
        pd_database_reset_for_tests();
    }

    static vrex_check_result check(const pd_func_record *f, std::string_view subject,
                                   int log_mode = 0, int min_level = 0, int group_id = 0) {
        vrex_check_result r;
        // The result starts as garbage, so a field that the check leaves unset shows up as
        // 0xABAB... in the comparisons instead of passing as zero.
        std::memset(&r, 0xAB, sizeof r);
        vrex_pd_database_check(&r, f, subject.data(), subject.size(), log_mode, min_level,
                               group_id);
        return r;
    }
    // Rule id matched by the function's check, 0 when none.
    static uint32_t matched_id(const LoadedDb &db, const std::string &fn, std::string_view subject,
                               int min_level = 0, int group_id = 0) {
        const vrex_check_result r = check(db.function(fn), subject, 0, min_level, group_id);
        // Zero can stand for no match because the rules built here have ids from 1 up. Log mode is
        // off in this call, so an unmatched check is not turned into a log result.
        return r.matched ? r.rule_id : 0;
    }
};

// One pattern per scan kind, one rule for each.
Database scan_kinds_db() {
    // The five functions share one rule and one pattern and differ just in the scan list that
    // names it. Whether the rule matches therefore depends on which data the function scans.
    Database db;
    db.patterns = {{"needle", "needle"}};
    db.groups = {{1, true}};
    db.rules = {{.id = 1, .group = 1, .name = "needle", .patterns = {"needle"}}};
    db.functions = {{.name = "data", .data = {"needle"}, .rules = {1}},
                    {.name = "param", .param = {"needle"}, .rules = {1}},
                    {.name = "script", .script = {"needle"}, .rules = {1}},
                    {.name = "param0", .param0 = {"needle"}, .rules = {1}},
                    {.name = "param1", .param1 = {"needle"}, .rules = {1}}};
    return db;
}

TEST_F(PdCheck, EachScanLooksAtItsOwnData) {
    LoadedDb db(scan_kinds_db());
    ASSERT_EQ(db.result(), 1);
    struct Case {
        const char *fn;
        std::string_view subject;
        std::vector<std::string_view> params;
        std::string_view script;
        bool match;
    };
    // The negative cases put the needle where another kind of scan would find it. For "param1"
    // with parameters {"needle", "x"}, the needle lies in slot 0, so a scan of slot 1 must find
    // nothing.
    const Case cases[] = {
        {"data", "a needle here", {}, "", true},
        {"data", "nothing", {"needle"}, "/needle.php", false},
        {"param", "", {"x", "y", "the needle"}, "", true},
        {"param", "needle", {"x"}, "/needle.php", false},
        {"script", "", {"needle"}, "/var/www/needle.php", true},
        {"script", "needle", {"needle"}, "/var/www/index.php", false},
        {"param0", "", {"needle", "x"}, "", true},
        {"param0", "needle", {"x", "needle"}, "", false},
        {"param1", "", {"x", "needle"}, "", true},
        {"param1", "needle", {"needle"}, "", false},
        {"param1", "", {"needle", "x"}, "", false},
    };
    for (const Case &c : cases) {
        // Without this, a parameter or script path from the case before could supply the needle.
        clear_context();
        int i = 0;
        for (std::string_view p : c.params) {
            std::memcpy(vrex_param_value(i), p.data(), p.size());
            vrex_param_value(i)[p.size()] = '\0';
            // The index moves on here, after the value and its NUL were written to slot i; moving
            // it earlier would split a value from its length.
            vrex_params_new_len[i++] = static_cast<int32_t>(p.size());
        }
        vrex_params_new_numb = i;
        set_script(c.script);
        EXPECT_EQ(matched_id(db, c.fn, c.subject), c.match ? 1u : 0u)
            << c.fn << " subject '" << c.subject << "'";
    }
}

// Checks the cap of ten and the count separately: the needle goes into the last slot that can be
// read, and then the count is lowered to leave it out.
TEST_F(PdCheck, OnlyTheFirstTenParametersAreScanned) {
    LoadedDb db(scan_kinds_db());
    set_params({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"});
    vrex_params_new_numb = 11;  // never more than ten are read
    EXPECT_EQ(matched_id(db, "param", ""), 0u);
    // Seven bytes take the NUL along, while the length set next is 6, the text alone.
    std::memcpy(vrex_param_value(9), "needle", 7);
    vrex_params_new_len[9] = 6;
    EXPECT_EQ(matched_id(db, "param", ""), 1u);
    // The needle is still in slot 9, but a count of 9 covers slots 0 to 8.
    vrex_params_new_numb = 9;
    EXPECT_EQ(matched_id(db, "param", ""), 0u);
}

// A negative length makes the value count as having nothing to scan, though the slot still holds
// the needle. A length beyond the slot is cut to it, so the needle at its start is still found.
TEST_F(PdCheck, ParameterLengthsAreBounded) {
    LoadedDb db(scan_kinds_db());
    set_params({"needle"});
    vrex_params_new_len[0] = -5;
    EXPECT_EQ(matched_id(db, "param", ""), 0u);
    vrex_params_new_len[0] = 1 << 30;  // read no further than the slot
    EXPECT_EQ(matched_id(db, "param", ""), 1u);
}

// Hyperscan cannot express the lookahead itself, so a hit of such a pattern is confirmed by PCRE
// over the whole scanned data, starting at its first byte. A pattern with a lazy prefix can still
// reach a later place; "foo(?=bar)" without one cannot.
TEST_F(PdCheck, ConfirmedIdsAreAnchoredOverTheScannedData) {
    // Study data may speed a confirmation up but must not change its answer, so the same
    // expectations hold with and without it.
    for (bool study : {false, true}) {
        Database db;
        db.study = study;
        db.patterns = {
            {"anywhere", "(?s).*?foo(?=bar)"}, {"start", "foo(?=bar)"}, {"plain", "plain"}};
        db.groups = {{1, true}};
        db.rules = {{.id = 1, .group = 1, .patterns = {"anywhere"}},
                    {.id = 2, .group = 1, .patterns = {"start"}},
                    {.id = 3, .group = 1, .patterns = {"plain"}}};
        db.functions = {{.name = "a", .data = {"anywhere"}, .rules = {1}},
                        {.name = "s", .data = {"start"}, .rules = {2}},
                        {.name = "p", .data = {"plain"}, .rules = {3}}};
        LoadedDb loaded(db);
        ASSERT_EQ(loaded.result(), 1);
        // These two make sure that the database covers both paths: "start" goes through PCRE,
        // "plain" is answered by the scanner alone.
        ASSERT_TRUE(loaded.image().pattern_confirmed.at("start"));
        ASSERT_FALSE(loaded.image().pattern_confirmed.at("plain"));
        EXPECT_EQ(matched_id(loaded, "a", "xx foobar"), 1u);
        // "foo" occurs twice here, but neither is followed by "bar", so the scanner's candidate
        // has to fail its confirmation.
        EXPECT_EQ(matched_id(loaded, "a", "xx foobaz foo"), 0u);
        EXPECT_EQ(matched_id(loaded, "s", "foobar"), 2u);
        EXPECT_EQ(matched_id(loaded, "s", "x foobar"), 0u);  // anchored at the first byte
        // No confirmation, so no anchoring: the hit in the middle of the subject counts.
        EXPECT_EQ(matched_id(loaded, "p", "x plain x"), 3u);
    }
}

// A confirmation runs on the quick form made from the text stored after its
// code (JIT code, from the first start byte on long subjects); a file
// without the text runs the stored code alone. Both answer as the stored
// pattern run anchored does, with matches that start inside long padding,
// at the first byte, after a lookbehind that reads the padding, and none.
TEST_F(PdCheck, ConfirmationsAnswerAsTheirStoredPattern) {
    // Long enough that a confirmation reaches the start scan which quick forms use on long
    // subjects; the short subjects cover the path without it.
    const std::string pad(1500, ' ');
    const char *const patterns[] = {
        "[\\s\\S]*?(?:system\\s*\\()",
        "[\\s\\S]*?(?:(?i)php://)",
        "[\\s\\S]*?(?:(?<=x)abc)",
        "[\\s\\S]*?(?:\\bdef\\b)",
        "[\\s\\S]*?(?:(?<![\\s\\S])/etc/passwd)",
        "[\\s\\S]*?(?:\\$\\{[^}]*\\})",
        "[\\s\\S]*?(?:end\\n\\z)",
        "[\\s\\S]*?(?:a|\\sz)",
        "y(?=z)",
    };
    // The padding goes before, after or inside the text that matters. "${" + pad + "}" makes one
    // match span all of it, and pad + "sys tem(" has start bytes but no match.
    const std::string subjects[] = {
        "",
        "system('id')",
        "x system ('id')",
        pad + "system('id');",
        "s" + pad + "system('id');",
        "system(" + pad,
        pad + "sys tem(",
        pad + "PHP://memory",
        pad + "xabc",
        std::string(2000, 'x') + "abc" + pad,
        pad + "def" + pad,
        std::string(2000, 'a') + "def",
        "/etc/passwd" + pad,
        pad + "/etc/passwd",
        pad + "${a}",
        "${" + pad + "}",
        "abc" + pad,
        pad + "abc",
        "line\n" + pad + "\nend\n",
        pad + "z",
        pad + "yz",
        "yz" + pad,
    };
    Database db;
    db.groups = {{1, true}};
    for (std::size_t i = 0; i < std::size(patterns); ++i) {
        const std::string name = "p" + std::to_string(i);
        // Confirmation is forced, as several of these patterns could otherwise be answered by the
        // scanner alone and would never reach PCRE here.
        db.patterns.push_back({name, patterns[i], 0, Confirm::always});
        // Ids are the index plus one, because matched_id returns 0 for no match: pattern 8,
        // "y(?=z)", is function "f8" and rule 9.
        db.rules.push_back({.id = static_cast<uint32_t>(i + 1), .group = 1, .patterns = {name}});
        db.functions.push_back({.name = "f" + std::to_string(i),
                                .data = {name},
                                .rules = {static_cast<uint32_t>(i + 1)}});
    }
    const Image with_text = build(db);
    Image without_text = with_text;
    // A text length of zero marks a record as having no text. The code stays untouched, so the two
    // images differ only in whether a quick form can be made from text.
    for (const uint64_t rec : with_text.confirm_offsets)
        patch<uint32_t>(without_text.bytes, rec + offsetof(pd_confirm_record, text_len), 0);
    // The cast gives both entries the type const Image *, without which the list's element type
    // cannot be deduced.
    for (const Image *image : {&with_text, static_cast<const Image *>(&without_text)}) {
        LoadedDb loaded(*image);
        ASSERT_EQ(loaded.result(), 1);
        for (std::size_t i = 0; i < std::size(patterns); ++i) {
            const char *error = nullptr;
            int offset = 0;
            // Compiled apart from the database, so that the expected answer does not pass through
            // the code under test.
            pcre *re = pcre_compile(patterns[i], 0, &error, &offset, nullptr);
            ASSERT_NE(re, nullptr) << patterns[i];
            for (const std::string &subject : subjects) {
                int ovector[30];
                // Anchored, as confirmations run. For "y(?=z)" the subject "yz" + pad therefore
                // expects rule 9, while pad + "yz" expects none. A negative return, whether no
                // match or an error, counts as none.
                const bool expected =
                    pcre_exec(re, nullptr, subject.data(), static_cast<int>(subject.size()), 0,
                              PCRE_ANCHORED, ovector, 30) >= 0;
                EXPECT_EQ(matched_id(loaded, "f" + std::to_string(i), subject),
                          expected ? i + 1 : 0)
                    << patterns[i] << " on '" << subject.substr(0, 20) << "' (" << subject.size()
                    << " bytes)" << (image == &with_text ? "" : ", no text");
            }
            pcre_free(re);
        }
    }
}

// Exclusions run in the function's order, each on the bits that the earlier ones left. One that
// fires clears its target and the script rules bit, so the per-script rules are not tried
// afterwards.
TEST_F(PdCheck, ExclusionsClearTheirBitAndTheScriptRulesBit) {
    Database db;
    db.patterns = {{"attack", "attack"}, {"benign", "benign"}, {"other", "other"}};
    db.groups = {{1, true}};
    db.rules = {{.id = 1, .group = 1, .patterns = {"attack"}},
                {.id = 2, .group = 1, .patterns = {"other"}}};
    db.exclusions = {{.name = "benign clears attack", .patterns = {"benign"}, .clears = "attack"},
                     {.name = "other clears benign", .patterns = {"other"}, .clears = "benign"},
                     {.name = "needs benign", .patterns = {"benign"}, .clears = "other"}};
    db.functions = {{.name = "f",
                     .data = {"attack", "benign", "other"},
                     .exclusions = {"benign clears attack", "other clears benign", "needs benign"},
                     .rules = {1, 2}}};
    LoadedDb loaded(db);
    const pd_func_record *f = loaded.function("f");
    // The image gives bit numbers, which depend on the builder's layout, so the masks are worked
    // out here instead of being written down.
    const uint64_t attack = uint64_t{1} << loaded.image().pattern_bits.at("attack");
    const uint64_t benign = uint64_t{1} << loaded.image().pattern_bits.at("benign");

    // attack alone: rule 1.
    const pd_rule *r = match_rules(f, "attack", 6, 0, 0, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, 1u);

    // attack + benign: the first exclusion clears attack and bit 0x2; the
    // third fires too (it clears other, which was not set).
    uint64_t bits = 0;
    EXPECT_EQ(match_rules(f, "attack benign", 13, 0, 0, &bits), nullptr);
    // Three bits are looked at and one may remain: attack and the script rules bit are gone, while
    // benign, which fired the exclusion, is kept.
    EXPECT_EQ(bits & (kPdScriptRules | attack | benign), benign);

    // attack + benign + other: the second exclusion clears benign, so the
    // third no longer fires and rule 2 matches.
    r = match_rules(f, "attack benign other", 19, 0, 0, &bits);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, 2u);

    // Nothing excluded: the template's word 0 comes back, flags 0x4 added.
    EXPECT_EQ(match_rules(f, "quiet", 5, 0, 0, &bits), nullptr);
    EXPECT_EQ(bits, kPdDefaultTemplateWord0 | 0x4);
}

// A rule takes part when its group is enabled or named by the call, and when its level is at least
// min_level. One pattern serves the three rules, so just groups and levels decide.
TEST_F(PdCheck, GroupsAndLevels) {
    Database db;
    db.patterns = {{"x", "x"}};
    db.groups = {{7, false}, {8, true}};
    // This rule is stored first and its level passes wherever rule 2 or 3 is expected, so each of
    // those answers also shows that it was passed over.
    db.rules = {{.id = 1, .level = 5, .patterns = {"x"}},  // no group: never
                {.id = 2, .level = 5, .group = 7, .patterns = {"x"}},
                {.id = 3, .level = -2, .group = 8, .patterns = {"x"}}};
    db.functions = {{.name = "f", .data = {"x"}, .rules = {1, 2, 3}}};
    LoadedDb loaded(db);
    struct Case {
        int min_level, group_id;
        uint32_t id;
    };
    const Case cases[] = {
        {-5, 0, 3},  // the disabled group takes no part; rule 3 is enabled
        {0, 0, 0},   // and its level -2 is below 0
        {0, 7, 2},   // a disabled group takes part when it is named
        {5, 7, 2},   // level 5 is enough for min_level 5
        {6, 7, 0},   // but not for 6
        {-2, 8, 3},  // naming an enabled group changes nothing
        {-1, 0, 0},  // levels compare signed
    };
    for (const Case &c : cases)
        EXPECT_EQ(matched_id(loaded, "f", "x", c.min_level, c.group_id), c.id)
            << c.min_level << " " << c.group_id;
}

// Bit sets wider than 64 words (more than 4096 match bits) load and match,
// and every word takes part: a rule that requires a bit of the top word
// matches only when the template sets it.
TEST_F(PdCheck, WideBitSetsUseEveryWord) {
    // Both sizes lie above 64 words: 65 is the first such size, 130 needs more than two words to
    // mark which words are in use.
    for (const int32_t words : {65, 130}) {
        Database db;
        db.masks = Masks::dense;  // the mask words patched below are all stored
        db.bitset_words = words;
        db.patterns = {{"x", "needle"}};
        db.groups = {{1, true}};
        db.rules = {{.id = 1, .group = 1, .patterns = {"x"}},
                    {.id = 2, .group = 1, .patterns = {"x"}},
                    {.id = 3, .group = 1, .patterns = {"x"}}};
        db.functions = {{.name = "f", .data = {"x"}, .rules = {1, 2, 3}}};
        const Image img = build(db);
        ASSERT_EQ(img.bitset_words, words);
        pd_header h;
        std::memcpy(&h, img.bytes.data(), sizeof h);
        // Byte offset of the last word in a mask or in the template: for 65 words, 8 * 64 = 512.
        // This holds for dense masks, where word n lies at 8 * n.
        const uint64_t top = 8 * static_cast<uint64_t>(words - 1);
        auto mask_word = [&](uint32_t id) {
            return img.rule_offsets.at(id) + sizeof(pd_rule) + top;
        };
        std::vector<unsigned char> bytes = img.bytes;
        // Rules 1 and 2 now need a bit of the top word besides their pattern; rule 3 is left as
        // built. If the top word were ignored, rule 1 would answer for "a needle" instead of rule
        // 3.
        patch<uint64_t>(bytes, mask_word(1), uint64_t{1} << 62);  // never set
        patch<uint64_t>(bytes, mask_word(2), uint64_t{1} << 63);  // set by the template

        LoadedDb loaded(img);
        // Loads the patched bytes in place of the intact image that the constructor mapped.
        ASSERT_EQ(loaded.load(bytes), 1) << words;
        EXPECT_EQ(matched_id(loaded, "f", "no"), 0u) << words;
        EXPECT_EQ(matched_id(loaded, "f", "nothing"), 0u) << words;
        EXPECT_EQ(matched_id(loaded, "f", "a needle"), 3u) << words;
        // With bit 63 in the template rule 2 is complete and comes before rule 3, while rule 1
        // still lacks bit 62. The template bit alone is not enough, as the check on "nothing"
        // shows.
        patch<uint64_t>(bytes, h.bitset_template + top, uint64_t{1} << 63);
        ASSERT_EQ(loaded.load(bytes), 1) << words;
        EXPECT_EQ(matched_id(loaded, "f", "a needle"), 2u) << words;
        EXPECT_EQ(matched_id(loaded, "f", "nothing"), 0u) << words;
    }
}

// With a wide bit set the rules are looked at through one word of their
// masks; the first rule in stored order that matches still answers, whatever
// words their patterns lie in. The same with every form of mask: dense (a
// word for every word of the bit set), sparse, and the builder's choice
// (sparse here, the smaller); function g's exclusion has a mask too.
TEST_F(PdCheck, RulesOfAWideBitSetAnswerInStoredOrder) {
    for (const Masks masks : {Masks::automatic, Masks::dense, Masks::sparse}) {
        // Names the mask form in a failure, as the expectations below are the same for the three
        // forms.
        SCOPED_TRACE(static_cast<int>(masks));
        Database db;
        db.masks = masks;
        // The closing "x" keeps the patterns apart: "w3" would also be found in "w30x", whereas
        // "w3x" is not.
        for (int i = 0; i < 700; ++i)
            db.patterns.push_back({"p" + std::to_string(i), "w" + std::to_string(i) + "x"});
        db.groups = {{1, true}, {2, false}};
        // The patterns of one rule, and of neighbouring rules, lie far apart in the bit set. A
        // lookup by a single mask word could thus meet rule 4 before rule 1, though rule 1 has to
        // answer when both match.
        db.rules = {{.id = 1, .group = 1, .patterns = {"p650", "p3"}},
                    {.id = 2, .group = 1, .patterns = {"p3"}},
                    {.id = 3, .group = 2, .patterns = {"p640"}},
                    {.id = 4, .group = 1, .patterns = {"p640"}},
                    {.id = 5, .level = 3, .group = 1, .patterns = {"p500"}},
                    {.id = 6, .group = 1, .patterns = {"p500", "p640"}}};
        db.exclusions = {{.name = "x", .patterns = {"p650"}, .clears = "p3"}};
        db.functions = {
            {.name = "f", .data = {"p3", "p500", "p640", "p650"}, .rules = {1, 2, 3, 4, 5, 6}},
            {.name = "g", .data = {"p3", "p650"}, .exclusions = {"x"}, .rules = {1, 2}}};
        LoadedDb loaded(db);
        ASSERT_EQ(loaded.result(), 1);
        // Guards the test itself: with a narrow bit set the lookup through single words would not
        // be exercised.
        ASSERT_GE(loaded.image().bitset_words, 8);
        uint32_t flags;
        // Copied out because the image is a plain byte vector, not a pd_rule object that could be
        // read through a pointer.
        std::memcpy(&flags,
                    loaded.image().bytes.data() + loaded.image().rule_offsets.at(1) +
                        offsetof(pd_rule, flags),
                    sizeof flags);
        EXPECT_EQ(flags, masks == Masks::dense ? 0u : kPdSparseMask);
        // For "w500x w640x" rules 4, 5 and 6 all match and 4 is stored first. For "w640x" with
        // group 2 named, the disabled group's rule 3 comes before rule 4. For "w500x" with
        // min_level 4, rule 5 has level 3 and rule 6 lacks p640, so nothing answers.
        struct Case {
            const char *subject;
            int min_level, group_id;
            uint32_t id;
        } cases[] = {
            {"w650x w3x", 0, 0, 1},       {"w3x", 0, 0, 2},     {"w650x", 0, 0, 0},
            {"w640x", 0, 0, 4},           {"w640x", 0, 2, 3},   {"w500x", 0, 0, 5},
            {"w500x", 3, 0, 5},           {"w500x", 4, 0, 0},   {"w500x w640x", 0, 0, 4},
            {"w3x w640x w650x", 0, 0, 1}, {"nothing", 0, 0, 0},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(matched_id(loaded, "f", c.subject, c.min_level, c.group_id), c.id)
                << c.subject << " " << c.min_level << " " << c.group_id;
            // A second call answers from the keys made by the first.
            EXPECT_EQ(matched_id(loaded, "f", c.subject, c.min_level, c.group_id), c.id)
                << c.subject;
        }
        // Both rules of g need p3, so the exclusion leaves neither when w650x is present; f has no
        // exclusion and answers rule 1 for the same two words.
        EXPECT_EQ(matched_id(loaded, "g", "w3x"), 2u);
        EXPECT_EQ(matched_id(loaded, "g", "w3x w650x"), 0u);  // the exclusion clears p3
    }
}

// The rule asks for a bit that stands for an open that is not read-only. For the open function's
// record the second parameter decides whether the bit stays; for other records it stays whatever
// that parameter holds.
TEST_F(PdCheck, ReadModeOfTheOpenFunction) {
    Database db;
    db.patterns = {{"path", "^/etc/"}};
    db.groups = {{1, true}};
    db.rules = {{.id = 1, .group = 1, .conditions = kPdNotReadOpen, .patterns = {"path"}}};
    db.open_function = Function{.name = "fopen", .param0 = {"path"}, .rules = {1}};
    db.functions = {{.name = "other", .param0 = {"path"}, .rules = {1}}};
    LoadedDb loaded(db);
    // The flag on the record is what makes the mode count, so its absence would turn the cases
    // below into a test of nothing.
    ASSERT_EQ(loaded.function("fopen")->flags & kPdNotReadOpen, kPdNotReadOpen);
    struct Case {
        std::string_view mode;
        bool open_matches;
    };
    // Exactly "r" and "rb" clear the bit. The comparison takes in the whole value and its case:
    // "ra", "rb+" and "R" are not read modes, and neither is an empty one.
    const Case cases[] = {{"r", false},  {"rb", false}, {"w", true}, {"ra", true},
                          {"rb+", true}, {"", true},    {"R", true}};
    for (const Case &c : cases) {
        set_params({"/etc/passwd", c.mode});
        EXPECT_EQ(matched_id(loaded, "fopen", ""), c.open_matches ? 1u : 0u) << c.mode;
        EXPECT_EQ(matched_id(loaded, "other", ""), 1u) << c.mode;  // not the open record
    }
    set_params({"/etc/passwd"});  // no mode: the bit stays
    EXPECT_EQ(matched_id(loaded, "fopen", ""), 1u);
}

// A value needs at least five bytes to be tried. "abcd" fits the pattern but has four, so it
// counts as a miss; "abcde" is a hit; "xabcde" is long enough but does not start with "abc".
TEST_F(PdCheck, ExcludeListSkipsShortValues) {
    Database db;
    db.exclude_list = {{"^abc"}};
    db.groups = {{1, true}};
    // A hit sets one bit and clears another, so "hit" and "miss" are complementary: for each value
    // exactly one of the two functions answers. The script path has a bit of its own, which rule 3
    // asks for.
    db.rules = {{.id = 1, .group = 1, .conditions = kPdExcludeParamHit},
                {.id = 2, .group = 1, .conditions = kPdNoExcludeParam},
                {.id = 3, .group = 1, .conditions = kPdNoExcludeScript}};
    db.functions = {{.name = "hit", .rules = {1}},
                    {.name = "miss", .rules = {2}},
                    {.name = "script", .rules = {3}}};
    LoadedDb loaded(db);
    struct Case {
        std::string_view param;
        bool scanned_hit;
    };
    for (const Case &c : {Case{"abcd", false}, Case{"abcde", true}, Case{"xabcde", false}}) {
        // The value under test is the second parameter, so the scan has to go on past the first,
        // "zz", which is too short to be tried.
        set_params({"zz", c.param});
        EXPECT_EQ(matched_id(loaded, "hit", ""), c.scanned_hit ? 1u : 0u) << c.param;
        EXPECT_EQ(matched_id(loaded, "miss", ""), c.scanned_hit ? 0u : 2u) << c.param;
    }
    // Empties the parameters, so that the script path alone can decide the cases that follow.
    clear_context();
    for (const Case &c : {Case{"abcd", false}, Case{"abcde", true}}) {
        set_script(c.param);
        EXPECT_EQ(matched_id(loaded, "script", ""), c.scanned_hit ? 0u : 3u) << c.param;
    }
}

TEST_F(PdCheck, FlagsZeroJudgesTheTemplate) {
    Database db;
    db.patterns = {{"x", "x"}};
    // Rule 2 is met by the template's bits alone, without a scan having to set any.
    db.template_word0 = kPdDefaultTemplateWord0 | kPdDangerOrExclude;
    db.groups = {{1, true}};
    db.rules = {{.id = 1, .group = 1, .patterns = {"x"}},
                {.id = 2, .group = 1, .conditions = kPdScriptRules | kPdDangerOrExclude}};
    db.functions = {
        {.name = "f", .flags = 0, .derive_flags = false, .data = {"x"}, .rules = {1, 2}}};
    LoadedDb loaded(db);
    ASSERT_EQ(loaded.function("f")->flags, 0u);
    const vrex_check_result r = check(loaded.function("f"), "x");
    EXPECT_EQ(r.rule_id, 2u);   // no scan ran: rule 1 cannot match
    EXPECT_EQ(r.category, 2u);  // bit 0x4000 required, type 0
}

// One rule for each way a result is filled. The patterns are single letters anchored at both ends,
// so a one-letter subject picks exactly one rule.
Database results_db() {
    Database db;
    db.patterns = {{"a", "^a$"}, {"b", "^b$"}, {"c", "^c$"}, {"d", "^d$"}, {"e", "^e$"}};
    db.groups = {{1, true}};
    db.rules = {
        {.id = 120000, .group = 1, .name = "internal", .patterns = {"a"}},
        {.id = 119999, .group = 1, .name = "high", .patterns = {"b"}},
        {.id = 5, .type = 1, .group = 1, .name = "typed", .patterns = {"c"}},
        {.id = 6, .type = 4, .group = 1, .conditions = kPdDangerOrExclude, .patterns = {"d"}},
        {.id = 7, .group = 1, .patterns = {"e"}}};
    // Rule 6 asks for this bit besides its pattern. It comes from the template, as no scan here
    // sets it.
    db.template_word0 = kPdDefaultTemplateWord0 | kPdDangerOrExclude;
    db.functions = {{.name = "f",
                     .letter = 'f',
                     .derive_flags = false,
                     .data = {"a", "b", "c", "d", "e"},
                     .rules = {120000, 119999, 5, 6, 7}}};
    // Set by hand because derive_flags is off; with zero flags the data would not be scanned and
    // no letter would match.
    db.functions[0].flags = kPdScanData;
    return db;
}

TEST_F(PdCheck, ResultFilling) {
    LoadedDb loaded(results_db());
    const pd_func_record *f = loaded.function("f");
    struct Case {
        const char *subject;
        int log_mode;
        uint32_t matched, action, rule_id, category;
        const char *name;
        const char *recognizer;
    };
    // Ids 119999 and 120000 lie on the two sides of the border: the lower one gets action 4, the
    // upper one action 5 and the internal recognizer. Log mode leaves a rule's answer alone ("e"
    // keeps action 4) and just replaces an empty result, which then counts as matched with action
    // 2 and no rule id.
    const Case cases[] = {
        {"a", 0, 1, 5, 120000, 0, "internal", "Internal recognizer"},
        {"b", 0, 1, 4, 119999, 1, "high", "Common recognizer"},
        {"c", 0, 1, 4, 5, 1, "typed", "Common recognizer"},
        {"d", 0, 1, 4, 6, 0, nullptr, "Common recognizer"},  // type 4 keeps category 0
        {"e", 1, 1, 4, 7, 0, nullptr, "Common recognizer"},
        {"z", 0, 0, 0, 0, 0, nullptr, nullptr},
        {"z", 1, 1, 2, 0, 0, nullptr, "Log recognizer"},
    };
    for (const Case &c : cases) {
        const vrex_check_result r = check(f, c.subject, c.log_mode);
        EXPECT_EQ(r.matched, c.matched) << c.subject;
        EXPECT_EQ(r.action, c.action) << c.subject;
        EXPECT_EQ(r.rule_id, c.rule_id) << c.subject;
        EXPECT_EQ(r.category, c.category) << c.subject;
        EXPECT_STREQ(r.rule_name, c.name) << c.subject;
        EXPECT_STREQ(r.recognizer, c.recognizer) << c.subject;
    }
    const vrex_check_result internal = check(f, "a");
    // For an internal result the given action 9 is not used and 0 comes back; for a common one it
    // is passed through.
    EXPECT_EQ(vrex_result_action(&internal, 9), 0);
    const vrex_check_result high = check(f, "b");
    EXPECT_EQ(vrex_result_action(&high, 9), 9);

    // With this switch on, rule 7, which answered with action 4 above, is reported like an
    // internal rule. A check without a match is not affected by it.
    vrex_logger_rce = 1;
    const vrex_check_result rce = check(f, "e");
    EXPECT_EQ(rce.action, 5u);
    EXPECT_STREQ(rce.recognizer, "Internal recognizer");
    const vrex_check_result none = check(f, "z");
    EXPECT_EQ(none.action, 0u);
}

// The caller's word is written only when no rule matched. The per-call check depends on this: it
// starts from zero, so a match can never lead on to the per-script rules.
TEST_F(PdCheck, OutBitsOnlyWithoutAMatch) {
    LoadedDb loaded(results_db());
    const pd_func_record *f = loaded.function("f");
    uint64_t bits = 0x1234;
    EXPECT_NE(match_rules(f, "e", 1, 0, 0, &bits), nullptr);
    EXPECT_EQ(bits, 0x1234u);
    EXPECT_EQ(match_rules(f, "z", 1, 0, 0, &bits), nullptr);
    // What comes back is the template's first word with the function's flags added; the subject
    // "z" sets no pattern bit.
    EXPECT_EQ(bits, kPdDefaultTemplateWord0 | kPdDangerOrExclude | kPdScanData);
}

// The return value tells whether a database is mapped, not whether a rule matched: 0 without one,
// and 1 in the cases below, with or without a request-start function.
TEST_F(PdCheck, RequestStart) {
    vrex_check_result r{};
    EXPECT_EQ(vrex_pd_database_check_rinit(&r, 0, 0, "", 0), 0);  // nothing mapped

    {
        LoadedDb loaded(results_db());  // no rinit function
        // Filled with a pattern so that the comparison below notices a write of zeros too: without
        // a request-start function the result must stay as it was.
        std::memset(&r, 0x5A, sizeof r);
        const vrex_check_result before = r;
        EXPECT_EQ(vrex_pd_database_check_rinit(&r, 0, 0, "", 0), 1);
        EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    }

    Database db = results_db();
    // The same record under another name. The differences from the per-call check therefore come
    // from the check itself: rule 120000 gives action 5 there and 4 here.
    db.rinit_function = db.functions[0];
    db.rinit_function->name = "rinit";
    LoadedDb loaded(db);
    r = vrex_check_result{};
    EXPECT_EQ(vrex_pd_database_check_rinit(&r, 0, 0, "a", 1), 1);
    EXPECT_EQ(r.rule_id, 120000u);
    EXPECT_EQ(r.action, 4u);  // not closed: no internal answer here
    EXPECT_STREQ(r.recognizer, "Common recognizer");
    // The request-start check does not clear the result, so without this reset rule 120000 from
    // the call before would still be in it.
    r = vrex_check_result{};
    EXPECT_EQ(vrex_pd_database_check_rinit(&r, 0, 0, "z", 1), 1);
    EXPECT_EQ(r.matched, 0u);
    // A null result is allowed and does not change the return value, though "a" matches a rule.
    EXPECT_EQ(vrex_pd_database_check_rinit(nullptr, 0, 0, "a", 1), 1);
}

// Calls the scan handlers as Hyperscan would, with the pattern's id first and the context last. An
// id below 64 is a bit of this one-word set itself; ids from first_confirmed_id on name a
// confirmation record, whose bit is set only if PCRE agrees.
TEST_F(PdCheck, HandlersAndTheirResults) {
    Database db;
    db.patterns = {{"x", "x"}, {"look", "y(?=z)"}};
    LoadedDb loaded(db);
    const uint32_t x = loaded.image().pattern_bits.at("x");
    const uint32_t first = loaded.image().first_confirmed_id;
    // One word is enough for the two patterns here; the handlers write through this pointer, so it
    // must cover the database's whole bit set.
    uint64_t bits[1] = {0};
    vrex_scan_ctx ctx{bits, "yz", 2};

    // A return of 0 lets the scan go on, as other patterns may still set their bits.
    EXPECT_EQ(match_set_index(x, 0, 0, 0, &ctx), 0);
    EXPECT_EQ(bits[0], uint64_t{1} << x);
    EXPECT_EQ(match_set_index(64 + 1000, 0, 0, 0, &ctx), 0);  // no such record
    EXPECT_EQ(match_set_index(first, 0, 0, 0, &ctx), 0);      // confirmed: "yz"
    EXPECT_EQ(bits[0],
              (uint64_t{1} << x) | (uint64_t{1} << loaded.image().pattern_bits.at("look")));

    bits[0] = kPdNoExcludeParam;
    // The value is -3 read as unsigned, and a non-zero return ends a Hyperscan scan: one excluded
    // parameter is enough. The hit also swaps the "none" bit for the "hit" bit.
    EXPECT_EQ(static_cast<unsigned>(match_set_index_exclude_list_args(1, 0, 0, 0, &ctx)),
              0xFFFFFFFDu);
    EXPECT_EQ(bits[0], kPdExcludeParamHit);
    bits[0] = kPdNoExcludeScript;
    // The script path has no "hit" bit: its handler just clears the bit for no exclusion, and
    // returns 0.
    EXPECT_EQ(match_set_index_exclude_list_script(1, 0, 0, 0, &ctx), 0);
    EXPECT_EQ(bits[0], 0u);
    EXPECT_EQ(static_cast<unsigned>(match_set_index_domain_blak_list_args(1, 0, 0, 0, &ctx)),
              0xFFFFFFFDu);
    EXPECT_EQ(bits[0], kPdDomainBlackList);

    // A failed confirmation changes nothing and lets the scan go on.
    vrex_scan_ctx other{bits, "yy", 2};
    bits[0] = kPdNoExcludeParam;
    EXPECT_EQ(match_set_index_exclude_list_args(first, 0, 0, 0, &other), 0);
    EXPECT_EQ(match_set_index_domain_blak_list_args(first, 0, 0, 0, &other), 0);
    EXPECT_EQ(match_set_index(first, 0, 0, 0, &other), 0);
    EXPECT_EQ(bits[0], kPdNoExcludeParam);
}

// Records that do not fit the file, or break its rules, never match.
TEST_F(PdCheck, DamagedRecordsDoNotMatch) {
    Database db;
    db.patterns = {{"x", "x"}, {"look", "y(?=z)"}};
    db.groups = {{1, true}};
    // Rules 1 and 3 ask for the same pattern, so when rule 1 is damaged, rule 3 answers for "x".
    // This tells a skipped rule from a check that stopped altogether.
    db.rules = {{.id = 1, .group = 1, .patterns = {"x"}},
                {.id = 2, .group = 1, .patterns = {"look"}},
                {.id = 3, .group = 1, .patterns = {"x"}}};
    // The exclusion clears the pattern that fires it, so function g matches nothing while the
    // exclusion works.
    db.exclusions = {{.name = "ex", .patterns = {"x"}, .clears = "x"}};
    db.functions = {{.name = "f", .data = {"x", "look"}, .rules = {1, 2, 3}},
                    {.name = "g", .data = {"x"}, .exclusions = {"ex"}, .rules = {1}}};
    const Image good = build(db);
    const uint64_t f = good.function_offsets.at("f");
    const uint64_t g = good.function_offsets.at("g");
    const uint64_t rule1 = good.rule_offsets.at(1);
    const uint64_t rec = good.confirm_offsets.at(0);
    uint32_t code_size;
    // The stored PCRE code starts 16 bytes into the record and holds its own size 4 bytes further
    // on. The pattern's text begins right after the code, so this size is needed to find it.
    std::memcpy(&code_size, good.bytes.data() + rec + 16 + 4, sizeof code_size);
    pd_header h;
    std::memcpy(&h, good.bytes.data(), sizeof h);

    // A case edits its own copy of the bytes and names three expected rule ids. For a refused case
    // only the load result is compared, not the ids.
    struct Case {
        const char *what;
        std::function<void(std::vector<unsigned char> &)> mutate;
        uint32_t f_x, f_yz, g_x;  // rule matched by f on "x", f on "yz", g on "x"
        // Refused when the file is opened: offsets, bits and the bit set are
        // checked there; a refused file matches nothing.
        bool refused = false;
    };
    const uint64_t end = good.bytes.size();
    // Offsets are damaged in two ways: end + 8 lies wholly outside, whereas end - 16 begins inside
    // but leaves no room for the record. A damaged text would read "x(?=z)"; as rule 2 still
    // answers for "yz", the stored code must have been used.
    const Case cases[] = {
        {"intact", [](auto &) {}, 1, 2, 0},
        {"rule offset outside", [&](auto &b) { patch<uint64_t>(b, f + 64 + 8, end + 8); }, 3, 2, 0,
         true},
        {"rule record cut by the end", [&](auto &b) { patch<uint64_t>(b, f + 64 + 8, end - 16); },
         3, 2, 0, true},
        {"group outside", [&](auto &b) { patch<uint64_t>(b, rule1 + 16, end); }, 3, 2, 0, true},
        {"group none", [&](auto &b) { patch<uint64_t>(b, rule1 + 16, kPdNone); }, 3, 2, 0},
        {"no confirm table",
         [&](auto &b) { patch<uint64_t>(b, offsetof(pd_header, confirm_table), 0); }, 1, 0, 0},
        {"confirm table outside",
         [&](auto &b) { patch<uint64_t>(b, offsetof(pd_header, confirm_table), end - 4); }, 1, 0, 0,
         true},
        {"confirm record outside", [&](auto &b) { patch<uint64_t>(b, h.confirm_table, end - 20); },
         1, 0, 0},
        {"confirm code damaged", [&](auto &b) { b[rec + 16] ^= 0xFF; }, 1, 0, 0},
        // The stored text is compiled again and kept only where it gives the
        // stored code: a damaged text leaves the stored code's answer.
        {"confirm text damaged", [&](auto &b) { b[rec + 16 + code_size] = 'x'; }, 1, 2, 0},
        {"confirm text without its NUL", [&](auto &b) { b[rec + 16 + code_size + 6] = 'x'; }, 1, 2,
         0},
        {"confirm text beyond the file", [&](auto &b) { patch<uint32_t>(b, rec + 4, 0x7FFFFFFF); },
         1, 2, 0},
        {"confirm code size beyond the file",
         [&](auto &b) { patch<uint32_t>(b, rec + 20, 0x7FFFFFFF); }, 1, 0, 0},
        {"confirmed bit beyond the bit set", [&](auto &b) { patch<uint32_t>(b, rec, 64 * 5); }, 1,
         0, 0},
        {"study data outside (ignored)", [&](auto &b) { patch<uint64_t>(b, rec + 8, end + 100); },
         1, 2, 0},
        {"exclusion bit beyond the bit set",
         [&](auto &b) {
             uint64_t ex;
             // The first offset behind g's fixed record leads to its exclusion, whose first field
             // is the bit number. The bit set has one word, so 64 is the first number beyond it.
             std::memcpy(&ex, b.data() + g + 64, 8);
             patch<uint32_t>(b, ex, 64);
         },
         1, 2, 1, true},
        {"exclusion bit negative",
         [&](auto &b) {
             uint64_t ex;
             std::memcpy(&ex, b.data() + g + 64, 8);
             // All ones reads as -1 in a signed field, which a test against the upper bound alone
             // would let through.
             patch<uint32_t>(b, ex, 0xFFFFFFFF);
         },
         1, 2, 1, true},
        {"data database not one of the table",
         [&](auto &b) { patch<uint64_t>(b, f + 24, good.hs_db_offsets[0] + 64); }, 0, 0, 0, true},
        {"no bit set template",
         [&](auto &b) { patch<uint64_t>(b, offsetof(pd_header, bitset_template), 0); }, 0, 0, 0,
         true},
        {"bit set of no words",
         [&](auto &b) { patch<int32_t>(b, offsetof(pd_header, bitset_words), 0); }, 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        Image img = good;
        c.mutate(img.bytes);
        // The loader takes the damaged copy over; good stays intact for the next case.
        LoadedDb loaded(std::move(img));
        ASSERT_EQ(loaded.result(), c.refused ? 0 : 1) << c.what;
        if (c.refused) continue;
        EXPECT_EQ(matched_id(loaded, "f", "x"), c.f_x) << c.what;
        EXPECT_EQ(matched_id(loaded, "f", "yz"), c.f_yz) << c.what;
        EXPECT_EQ(matched_id(loaded, "g", "x"), c.g_x) << c.what;
    }
}

// A record is judged by where it lies, not by what it holds: an exact copy on the stack is refused
// like a null pointer, and the bits are set to 0 instead of being left at 77.
TEST_F(PdCheck, RecordsOutsideTheMapping) {
    LoadedDb loaded(results_db());
    pd_func_record copy;
    std::memcpy(&copy, loaded.function("f"), sizeof copy);
    uint64_t bits = 77;
    EXPECT_EQ(match_rules(&copy, "a", 1, 0, 0, &bits), nullptr);  // a record not in the file
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(match_rules(nullptr, "a", 1, 0, 0, &bits), nullptr);
    // The check still fills and closes the result for a null record, so log mode gives its log
    // answer.
    const vrex_check_result r = check(nullptr, "a", 1);
    EXPECT_EQ(r.action, 2u);
    EXPECT_EQ(r.rule_id, 0u);
    // The last bytes of the mapping cannot hold a record.
    EXPECT_EQ(match_rules(reinterpret_cast<const pd_func_record *>(pd_base + pd_size - 8), "a", 1,
                          0, 0, nullptr),
              nullptr);
}

// Hyperscan cannot scan without scratch space, so the check finds nothing instead of failing. The
// pointer is put back before the last check, which shows that the same database answers again.
TEST_F(PdCheck, ScratchlessDatabaseMatchesNothing) {
    LoadedDb loaded(results_db());
    hs_scratch_t *saved = pd_scratch;
    pd_scratch = nullptr;
    EXPECT_EQ(matched_id(loaded, "f", "a"), 0u);
    pd_scratch = saved;
    EXPECT_EQ(matched_id(loaded, "f", "a"), 120000u);
}

}  // namespace
