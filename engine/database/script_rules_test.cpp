/*
 * Checks how a script list is loaded, how rules are looked up by script name and token, and how
 * both are released, using images written to a temporary root. The list is read when it is loaded
 * and a rule image at the first request for its script, so files are staged before the load and
 * may still be spoiled or added until that request. The loaded list, the cache and the memo slots
 * are shared by the whole process, which is why the fixture resets them around each test. Within a
 * test the choice of token matters, since a repeated token is answered from its slot without
 * looking at the name.
 */
#include "database/script_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "compiler/region_builder.h"
#include "database/loader.h"
#include "database_testutil.h"
#include "shared-storage/region.h"
#include "vrex.h"

namespace {

using vrex::build::region::Forms;
using vrex::build::region::Rule;
using vrex::build::region::Stage;

constexpr char kDir[] = "phpkestrel.compiled.rules/";

// Keeps the order of ids, which the tests then expect along the rule chain. Id 7 gives the name
// "script rule 7" and the pattern x7.
std::vector<Rule> rules_with_ids(std::initializer_list<uint64_t> ids) {
    std::vector<Rule> out;
    for (uint64_t id : ids) {
        Rule r;
        r.id = id;
        r.name = "script rule " + std::to_string(id);
        r.pattern = vrex::build::region::Pattern::re("x" + std::to_string(id));
        out.push_back(r);
    }
    return out;
}

class ScriptRules : public ::testing::Test {
  protected:
    // Reset on both sides, so a test neither inherits state from an earlier one nor leaves a list
    // that points into its own images.
    void SetUp() override { vrex::test::reset_database_state(); }
    void TearDown() override { vrex::test::reset_database_state(); }

    // A list naming "*", /s.php (rules 1, 2), /plain.php (only a plain dump),
    // /gone.php (no files) and /nobase.php (null base name).
    void stage_all(Forms list_forms = {}) {
        // list_forms governs the list image alone. The rule images of any and s are written with
        // the default forms whatever is passed here.
        Stage stage(root_.dir());
        stage.write_script_list({{"*", "any"},
                                 {"/s.php", "s"},
                                 {"/plain.php", "plain"},
                                 {"/gone.php", "gone"},
                                 {"/nobase.php", std::nullopt}},
                                list_forms);
        stage.write_script_rules("any", rules_with_ids({900}));
        stage.write_script_rules("s", rules_with_ids({1, 2}));
        stage.write_script_rules("plain", rules_with_ids({3}), Forms{.plain = true, .mmap = false});
        // The reservations made while staging must outlive the Stage, which ends with this
        // function.
        held_.adopt(stage.take_reservations());
    }

    std::string rel(const std::string &file) const { return root_.path(kDir + file); }

    vrex::test::TempRoot root_;
    vrex::test::HeldUntilMapped held_;
};

TEST_F(ScriptRules, NoScriptListAnswersNull) {
    vrex_load_script_rules();
    EXPECT_EQ(slist_root, nullptr);
    // Without a root the lookup returns before it reaches a memo slot, so no token is remembered
    // here.
    for (uint64_t t : {1u, 2u, 99u}) EXPECT_EQ(vrex_get_script_rules("*", t), nullptr);
    EXPECT_EQ(vrex_get_script_rules("/s.php", 5), nullptr);
}

TEST_F(ScriptRules, RestoresRuleImagesOnDemand) {
    stage_all();
    // Were the address not held, something else could occupy it and the plain dump would serve
    // instead, failing the release checks below.
    ASSERT_TRUE(held_.holds(rel("s.sruledump")));
    vrex_load_script_rules();
    ASSERT_NE(slist_root, nullptr);
    // The release function shows which form was restored: mmapdumpfile_free for a mapped image,
    // free for a plain dump.
    EXPECT_EQ(slist_release, &mmapdumpfile_free);

    vrex_script_rules *s = vrex_get_script_rules("/s.php", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->release, &mmapdumpfile_free);
    ASSERT_NE(s->first_rule, nullptr);
    EXPECT_EQ(s->first_rule->id, 1u);
    ASSERT_NE(s->first_rule->next, nullptr);
    EXPECT_EQ(s->first_rule->next->id, 2u);
    EXPECT_EQ(s->first_rule->next->next, nullptr);
    EXPECT_EQ(s->first_rule, brp_get_pointer_with_number(s->region, 0));

    // Token 1 was just used for /s.php, but "*" has a slot of its own and so is looked up.
    vrex_script_rules *any = vrex_get_script_rules("*", 1);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->first_rule->id, 900u);

    // Only the plain dump: restored from it, released with free.
    vrex_script_rules *plain = vrex_get_script_rules("/plain.php", 2);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->release, &free);
    EXPECT_EQ(plain->first_rule->id, 3u);

    // No files, null base name, not listed: no rules.
    EXPECT_EQ(vrex_get_script_rules("/gone.php", 3), nullptr);
    // Each of these names needs a fresh token. With token 2 again, the slot would return the
    // record of /plain.php.
    EXPECT_EQ(vrex_get_script_rules("/nobase.php", 4), nullptr);
    EXPECT_EQ(vrex_get_script_rules("/unlisted.php", 5), nullptr);
    EXPECT_EQ(vrex_get_script_rules("/s.php", 0), nullptr);  // token 0
    vrex_reset_script_rules();
}

TEST_F(ScriptRules, UnmappableRuleImageFallsBackToPlainDump) {
    stage_all();
    // The address that /s.php's mmap dump records stays occupied.
    const auto busy = held_.take(rel("s.sruledump"));
    // busy has to live until the lookup below, because it is what keeps the address taken.
    ASSERT_TRUE(busy.holds(rel("s.sruledump")));
    vrex_load_script_rules();
    vrex_script_rules *s = vrex_get_script_rules("/s.php", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->release, &free);
    EXPECT_EQ(s->first_rule->id, 1u);
    vrex_reset_script_rules();
}

TEST_F(ScriptRules, CorruptRuleImagesMeanNoRules) {
    stage_all();
    // Both forms of /s.php spoiled.
    std::filesystem::resize_file(rel("s.sruledump"), 10);
    // With only the mmap dump cut, the plain dump would still answer.
    std::filesystem::resize_file(rel("s.srule"), 30);
    vrex_load_script_rules();
    EXPECT_EQ(vrex_get_script_rules("/s.php", 1), nullptr);
}

// make_record gives up when slot 0 is null, so the caller gets null and not a record whose
// first_rule is null.
TEST_F(ScriptRules, EmptyRuleImageMeansNoRules) {
    {
        Stage stage(root_.dir());
        stage.write_script_list({{"/e.php", "e"}});
        stage.write_script_rules("e", {});  // slot 0 null
    }
    vrex_load_script_rules();
    EXPECT_EQ(vrex_get_script_rules("/e.php", 1), nullptr);
}

TEST_F(ScriptRules, NoRulesIsCachedUntilReset) {
    stage_all();
    vrex_load_script_rules();
    EXPECT_EQ(vrex_get_script_rules("/gone.php", 1), nullptr);
    // The files appear; a new token is still answered from the cache.
    Stage(root_.dir()).write_script_rules("gone", rules_with_ids({7}));
    // Token 2 misses the memo slot, which holds token 1, and then finds kNoRules in the cache, so
    // the new files are not opened.
    EXPECT_EQ(vrex_get_script_rules("/gone.php", 2), nullptr);
    // After the queue is freed, even a token used before looks again.
    vrex_free_queue();
    vrex_script_rules *g = vrex_get_script_rules("/gone.php", 2);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->first_rule->id, 7u);
    vrex_reset_script_rules();
}

TEST_F(ScriptRules, MemoSlotsAnswerPerToken) {
    stage_all();
    vrex_load_script_rules();
    vrex_script_rules *s = vrex_get_script_rules("/s.php", 10);
    ASSERT_NE(s, nullptr);
    // Same token, another name: the slot's answer, whatever the name.
    EXPECT_EQ(vrex_get_script_rules("/gone.php", 10), s);
    // "*" has its own slot.
    vrex_script_rules *any = vrex_get_script_rules("*", 10);
    ASSERT_NE(any, nullptr);
    EXPECT_NE(any, s);
    EXPECT_EQ(vrex_get_script_rules("*", 10), any);
    // A new token looks up the name it is asked with.
    EXPECT_EQ(vrex_get_script_rules("/gone.php", 11), nullptr);
    EXPECT_EQ(vrex_get_script_rules("/s.php", 11), nullptr);  // still the slot's answer
    // Getting the very same pointer shows that the record was not restored a second time.
    EXPECT_EQ(vrex_get_script_rules("/s.php", 12), s);        // from the cache
    vrex_reset_script_rules();
    // Compared with null and not with s: the reset freed s, and the new record may or may not land
    // at its address.
    EXPECT_NE(vrex_get_script_rules("/s.php", 12), nullptr);  // restored again
    vrex_reset_script_rules();
}

TEST_F(ScriptRules, ListFallsBackToPlainDump) {
    stage_all(Forms{.plain = true, .mmap = false});
    vrex_load_script_rules();
    ASSERT_NE(slist_root, nullptr);
    EXPECT_EQ(slist_release, &free);
    EXPECT_NE(vrex_get_script_rules("/s.php", 1), nullptr);
    // The first list has to go before the second half. While slist_root is set, a load whose mmap
    // restore returns null keeps the earlier list and never tries the plain dump.
    vrex_free_global_copy();
    EXPECT_EQ(slist_region, nullptr);
    EXPECT_EQ(slist_root, nullptr);

    // A corrupt mmap dump of the list: the plain dump serves.
    stage_all();
    const uint32_t bad = 0;
    // Opening for both reading and writing keeps the rest of the file, so only its first four
    // bytes change.
    std::fstream f(rel("autorules.slistdump"), std::ios::in | std::ios::out | std::ios::binary);
    f.write(reinterpret_cast<const char *>(&bad), 4);
    f.close();
    vrex_load_script_rules();
    ASSERT_NE(slist_root, nullptr);
    EXPECT_EQ(slist_release, &free);
}

TEST_F(ScriptRules, ListWithoutRootIsNoList) {
    {
        Stage stage(root_.dir());
        // A null root leaves slot 0 empty in both forms, so the load refuses the mapped image,
        // then the plain one, and must leave no region behind.
        stage.write_image([](vrex::build::region::Arena &) -> void * { return nullptr; },
                          std::string(kDir) + "autorules.slist",
                          std::string(kDir) + "autorules.slistdump");
    }
    vrex_load_script_rules();
    EXPECT_EQ(slist_root, nullptr);
    EXPECT_EQ(slist_region, nullptr);
    EXPECT_EQ(vrex_get_script_rules("*", 1), nullptr);
}

TEST_F(ScriptRules, LoadedAndReleasedWithTheDatabase) {
    stage_all();
    {
        Stage stage(root_.dir());
        stage.create_lock_file();
        stage.write_database(vrex::build::region::Database{});
    }
    // The list is loaded here as part of the whole database, without a direct call to
    // vrex_load_script_rules.
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    ASSERT_NE(slist_root, nullptr);
    ASSERT_NE(vrex_get_script_rules("/s.php", 1), nullptr);
    vrex_free_global_copy();
    EXPECT_EQ(slist_root, nullptr);
    EXPECT_EQ(slist_region, nullptr);
    EXPECT_EQ(vrex_get_script_rules("/s.php", 2), nullptr);
}

}  // namespace
