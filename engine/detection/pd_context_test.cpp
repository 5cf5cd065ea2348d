// The call pattern scan together with the call context: danger-marked files,
// the domain black list, counters and the operation trail.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "compiler/pd_builder.h"
#include "compiler/pd_testing.h"
#include "context/buffers.h"
#include "detection/match_rules.h"
#include "diagnostics/counters.h"
#include "vrex.h"

namespace {

using namespace vrex::build::pd;
using vrex::build::pd::testing::clear_context;
using vrex::build::pd::testing::LoadedDb;
using vrex::build::pd::testing::set_params;
using vrex::build::pd::testing::set_script;
using vrex::build::pd::testing::TempDir;

// Runs the call scan against small databases built in each test and checks which rule id comes
// back as the surrounding context changes. The script name, call parameters, counters and
// operation trail are process-wide state, so they are cleared both before and after each test. A
// test describes a Database, loads it through LoadedDb, sets the context, then calls matched_id,
// which looks the function up by name and scans the subject. The same loaded database is reused
// within a test, so a changed result comes from the context or the subject.
class PdContext : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_context();
        vrex::counters_reset_for_tests();
        vrex::queue_buffer_reset_for_tests();
    }
    void TearDown() override {
        clear_context();
        vrex::counters_reset_for_tests();
        vrex::queue_buffer_reset_for_tests();
        pd_database_reset_for_tests();
    }
    // Returns 0 for no match, so rules in these tests need non-zero ids.
    static uint32_t matched_id(const LoadedDb &db, const std::string &fn,
                               std::string_view subject) {
        vrex_check_result r;
        vrex_pd_database_check(&r, db.function(fn), subject.data(), subject.size(), 0, 0, 0);
        return r.matched ? r.rule_id : 0;
    }
};

TEST_F(PdContext, DangerMarkedFiles) {
    TempDir malware;
    // The array is zero-filled and one byte longer than the 64-digit digest, so it can serve as a
    // file name string.
    char marker[65] = {};  // the digest is written without its NUL
    const std::string target = "/var/www/a.php";
    vrex_make_sha256_ex(target.data(), target.size(), marker);
    std::ofstream(malware.file(marker)).put('x');

    Database db;
    db.groups = {{1, true}};
    db.rules = {{.id = 1, .group = 1, .conditions = kPdDangerFile},
                {.id = 2, .group = 1, .conditions = kPdDangerOrExclude}};
    db.functions = {{.name = "danger", .rules = {1}}, {.name = "either", .rules = {2}}};
    LoadedDb loaded(db);
    // The function's flags are gathered from its rules at build time, here just the file condition
    // of rule 1.
    ASSERT_EQ(loaded.function("danger")->flags & kPdDangerSteps, kPdDangerFile);

    set_script("/var/www/index.php");
    // The relative "a.php" is resolved against the script's directory, giving /var/www/a.php,
    // whose digest names the marker file. It comes second, so the scan must go past "b.php".
    set_params({"b.php", "a.php"});
    EXPECT_EQ(matched_id(loaded, "danger", ""), 0u);  // no malware directory
    vrex_set_malware_directory_config(malware.path().c_str());
    EXPECT_EQ(matched_id(loaded, "danger", ""), 1u);
    EXPECT_EQ(matched_id(loaded, "either", ""), 2u);
    set_params({"b.php", ""});
    EXPECT_EQ(matched_id(loaded, "danger", ""), 0u);
    // The path is normalised before hashing: x/.. drops out and the digest is again that of
    // /var/www/a.php.
    set_params({"/var/www/x/../a.php"});
    EXPECT_EQ(matched_id(loaded, "danger", ""), 1u);
    set_script("");  // no script name: no danger test
    EXPECT_EQ(matched_id(loaded, "danger", ""), 0u);
}

TEST_F(PdContext, DomainBlackListSkipsShortValues) {
    Database db;
    db.domain_black_list = {{R"(^evil\.example$)"}, {R"(^ab\.c)"}};
    db.groups = {{1, true}};
    db.rules = {{.id = 1, .group = 1, .conditions = kPdDomainBlackList}};
    db.functions = {{.name = "connect", .rules = {1}}};
    LoadedDb loaded(db);
    struct Case {
        std::string_view param;
        bool match;
    };
    const Case cases[] = {{"http://www.evil.example:80/x", true},
                          {"https://evil.example.org/", false},
                          {"ab.c", false},  // four bytes: not looked at
                          {"ab.cd", true},
                          {"good.example", false}};
    for (const Case &c : cases) {
        set_params({"x", c.param});
        EXPECT_EQ(matched_id(loaded, "connect", ""), c.match ? 1u : 0u) << c.param;
    }
}

TEST_F(PdContext, CountersAndTrail) {
    Database db;
    db.patterns = {{"x", "x"}, {"y", "y"}};
    db.groups = {{1, true}};
    db.rules = {{.id = 1, .group = 1, .conditions = kPdNoExcludeParam, .patterns = {"x"}},
                {.id = 2, .group = 1, .patterns = {"y"}}};
    db.functions = {{.name = "sys", .letter = 's', .data = {"x", "y"}, .rules = {1, 2}},
                    {.name = "neg", .letter = static_cast<char>(-3), .data = {"x"}, .rules = {1}}};
    db.rinit_function = Function{.name = "rinit", .data = {"x"}, .rules = {1}};
    LoadedDb loaded(db);
    vrex_counter_saver_set_active(1, 1);
    vrex_queue_buffer_init(1);

    // The caller adds the letter; the check only turns it to upper case when a matching rule asks
    // for a mark.
    vrex_queue_buffer_add('s');
    EXPECT_EQ(matched_id(loaded, "sys", "y"), 2u);  // mask without 0x7DE8: no mark
    EXPECT_STREQ(vrex_queue_buffer_string(), "s|");
    EXPECT_EQ(matched_id(loaded, "sys", "x"), 1u);  // requires 0x100: marks
    EXPECT_STREQ(vrex_queue_buffer_string(), "S|");
    vrex_queue_buffer_add('n');
    EXPECT_EQ(matched_id(loaded, "neg", "z"), 0u);
    vrex_check_result r{};
    EXPECT_EQ(vrex_pd_database_check_rinit(&r, 0, 0, "x", 1), 1);
    EXPECT_EQ(r.rule_id, 1u);
    // Newest entries come first, and the unmatched "neg" call leaves its n in lower case.
    EXPECT_STREQ(vrex_queue_buffer_string(), "n|S|");  // request start marks nothing

    std::vector<uint32_t> ids;
    uint32_t i = 0;
    while (rule_counter *c = vrex_counter_saver_iterate(&i)) ids.push_back(c->rule_id);
    // Function counters are 400 plus the signed letter, so -3 gives 397. They count calls, not
    // matches: "neg" matched nothing yet is listed, and two "sys" calls share one entry. The
    // request start check adds 301.
    EXPECT_EQ(ids, (std::vector<uint32_t>{400 + 's', 397, 301}));
}

}  // namespace
