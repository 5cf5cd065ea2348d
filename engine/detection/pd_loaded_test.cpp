// The pattern-database checks on a database the loader brought in, with its
// whitelist, per-script rules, exclude list and mail heuristic.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "compiler/exclude_list_builder.h"
#include "compiler/pd_builder.h"
#include "compiler/region_builder.h"
#include "database/loader.h"
#include "database/pd_database.h"
#include "database/whitelist.h"
#include "detection/detection_testutil.h"
#include "vrex.h"

namespace {

namespace pd = vrex::build::pd;
namespace region = vrex::build::region;

constexpr uint32_t kScriptRuleId = 5001;
constexpr uint32_t kStarRuleId = 5002;

pd::Database loaded_db() {
    pd::Database db;
    db.sig = -1;
    db.patterns = {{"x", "^x"}, {"stop", "stop"}, {"inc", "inc"}, {"skip", "skip"}};
    db.groups = {{1, true}};
    db.rules = {{.id = 1, .group = 1, .name = "one", .patterns = {"x"}},
                {.id = 2, .group = 1, .name = "two", .patterns = {"x"}},
                {.id = 77, .group = 1, .name = "global", .patterns = {"stop"}},
                {.id = 10, .group = 1, .conditions = kPdMailHeuristic},
                {.id = 11, .group = 1, .conditions = kPdDangerOrExclude},
                {.id = 21, .group = 1, .conditions = kPdDangerOrExclude, .patterns = {"inc"}},
                {.id = 22, .group = 1, .patterns = {"inc"}}};
    db.exclusions = {
        {.name = "stop", .patterns = {"stop"}, .clears = "x"},
        {.name = "excl", .conditions = kPdDangerOrExclude, .patterns = {"skip"}, .clears = "inc"}};
    db.functions = {{.name = "system",
                     .letter = 's',
                     .data = {"x", "stop"},
                     .exclusions = {"stop"},
                     .rules = {1, 2, 77}},
                    {.name = "mail", .rules = {10}},
                    {.name = "fsockopen", .rules = {10}},
                    {.name = "other", .rules = {10}},
                    {.name = "include", .rules = {11}},
                    {.name = "file_get_contents",
                     .data = {"inc", "skip"},
                     .exclusions = {"excl"},
                     .rules = {21, 22}},
                    {.name = "quiet"}};  // hooked, named by no rule
    return db;
}

// A per-script rule that takes any subject starting with first and marks it
// (upper-cases that byte) as it matches.
region::Rule marking_rule(uint64_t id, char first) {
    region::Rule r;
    r.id = id;
    r.name = "script rule";
    r.match_mode = 2;
    r.first_byte = static_cast<uint8_t>(first);
    r.mark_mode = 1;
    return r;
}

class PdLoaded : public vrex::testing::DetectionTest {
  protected:
    void SetUp() override {
        DetectionTest::SetUp();
        pd_database_reset_for_tests();
        const std::string root = tmp_.str() + "/";
        region::Stage stage(root);
        stage.write_whitelist(4, {{"/var/www/a.php", {1}}, {"", {77}}});
        stage.write_script_list({{"/var/www/s.php", "s"}, {"*", "all"}});
        stage.write_script_rules("s", {marking_rule(kScriptRuleId, 'x')});
        stage.write_script_rules("all", {marking_rule(kStarRuleId, 'q')});
        stage.release_reservations();
        pd::write_file(pd::build(loaded_db()), root + ".rules.v2");
        ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    }
    void TearDown() override {
        vrex_free_global_copy();
        vrex_loader_reset();
        vrex_whitelist_reset();
        pd_database_reset_for_tests();
        DetectionTest::TearDown();
    }
    static const pd_func_record *function(const char *name) {
        const pd_func_record *found = nullptr;
        static const char *wanted;
        static const pd_func_record **out;
        wanted = name;
        out = &found;
        vrex_pd_database_func_foreach(
            [](const char *n, const unsigned char *, int, int, const pd_func_record *rec) {
                if (n != nullptr && std::strcmp(n, wanted) == 0) *out = rec;
                return 0;
            });
        return found;
    }
    static vrex_check_result check(const char *fn, const char *subject, int log_mode = 0) {
        vrex_check_result r;
        vrex_pd_database_check(&r, function(fn), subject, std::strlen(subject), log_mode, 0, 0);
        return r;
    }
    void use_script(const char *name) { vrex_set_cur_php_fname(name, nullptr, 1); }
};

TEST_F(PdLoaded, LoaderUsesTheCompiledDatabase) {
    EXPECT_EQ(vrex_get_database_version(), 1);
    EXPECT_EQ(vrex_get_global_data(), &static_global_data);
    EXPECT_EQ(vrex_get_current_db_sig(), -1);
    EXPECT_STREQ(vrex_get_current_db_path(), (tmp_.str() + "/.rules.v2").c_str());
    EXPECT_EQ(vrex_pd_database_check_rinit(nullptr, 0, 0, "", 0), 1);
    vrex_free_global_copy();
    EXPECT_EQ(pd_base, nullptr);
    EXPECT_EQ(pd_fd, -1);
    EXPECT_EQ(pd_scratch, nullptr);
    EXPECT_EQ(vrex_pd_database_check_rinit(nullptr, 0, 0, "", 0), 0);
}

TEST_F(PdLoaded, WhitelistedRulesArePassedOver) {
    use_script("/var/www/a.php");
    EXPECT_EQ(check("system", "x").rule_id, 2u);  // 1 is whitelisted for a.php
    use_script("/var/www/b.php");
    EXPECT_EQ(check("system", "x").rule_id, 1u);
    // 77 is whitelisted for every script; "stop" also fires the exclusion.
    EXPECT_EQ(check("system", "stop").matched, 0u);
}

TEST_F(PdLoaded, VersionThreeEntryWithFirstIdZeroPassesOverEverything) {
    const uint32_t ids[32] = {};
    wl_api_version = 3;
    wl_script_entry = reinterpret_cast<const unsigned char *>(ids);
    EXPECT_EQ(check("system", "x").matched, 0u);
    wl_script_entry = nullptr;
    EXPECT_EQ(check("system", "x").rule_id, 1u);
}

TEST_F(PdLoaded, ScriptRulesWhenNoExclusionFired) {
    use_script("/var/www/s.php");
    // Read-only subject: the script rule marks a private copy of it.
    const long page = sysconf(_SC_PAGESIZE);
    void *p = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    std::memcpy(p, "xyz", 4);
    ASSERT_EQ(mprotect(p, static_cast<size_t>(page), PROT_READ), 0);
    const char *subject = static_cast<const char *>(p);

    // "other" has no pattern rule for a plain subject; bit 0x2 is untouched.
    vrex_check_result r;
    vrex_pd_database_check(&r, function("other"), subject, 3, 0, 0, 0);
    EXPECT_EQ(r.rule_id, kScriptRuleId);
    EXPECT_STREQ(r.recognizer, "Common recognizer");
    EXPECT_STREQ(subject, "xyz");

    // The exclusion of "system" fires on "stop": no script rules then.
    vrex_pd_database_check(&r, function("system"), "xstop", 5, 0, 0, 0);
    EXPECT_EQ(r.matched, 0u);
    munmap(p, static_cast<size_t>(page));

    // The rules for "*" come after the script's own.
    EXPECT_EQ(check("other", "qa").rule_id, kStarRuleId);
    use_script("/var/www/t.php");  // only "*"
    EXPECT_EQ(check("other", "xyz").matched, 0u);
    EXPECT_EQ(check("other", "qa").rule_id, kStarRuleId);

    // A function without steps, exclusions or rules leaves bit 0x2 as the
    // template has it: the script rules still answer its calls.
    for (const char *script : {"/var/www/s.php", "/var/www/t.php"}) {
        use_script(script);
        EXPECT_EQ(check("quiet", "qa").rule_id, kStarRuleId) << script;
        EXPECT_EQ(check("quiet", "b").matched, 0u) << script;
    }
    use_script("/var/www/s.php");
    EXPECT_EQ(check("quiet", "xa").rule_id, kScriptRuleId);
}

TEST_F(PdLoaded, ScriptRulesRefuseSubjectsLongerThanAnInt) {
    // Such subjects match no rule: nothing of them is copied or read for the
    // script rules, whose evaluations are still timed.
    use_script("/var/www/s.php");
    vrex_counter_saver_set_active(1, 1);
    vrex_counter_saver_reset();
    for (const uint64_t length : {uint64_t{0x80000000}, ~uint64_t{0}}) {
        vrex_check_result r;
        vrex_pd_database_check(&r, function("other"), "qa", length, 0, 0, 0);
        EXPECT_EQ(r.matched, 0u) << length;
    }
    bool timed = false;
    for (uint32_t i = 0; i < vrex_counter_saver_get_items(); ++i)
        timed = timed || vrex_counter_saver_index(i)->rule_id == kScriptRuleId;
    EXPECT_TRUE(timed);
    vrex_counter_saver_set_active(0, 0);
    EXPECT_EQ(check("other", "qa").rule_id, kStarRuleId);
}

TEST_F(PdLoaded, MailHeuristic) {
    struct Case {
        const char *fn;
        std::vector<std::string> params;
        bool match;
    };
    const Case cases[] = {
        {"mail", {}, true},
        {"fsockopen", {"smtp.example", "25"}, true},
        {"fsockopen", {"smtp.example", "587"}, true},
        {"fsockopen", {"www.example", "80"}, false},
        {"other", {"x", "25"}, false},
    };
    for (const Case &c : cases) {
        vrex::testing::set_params(c.params);
        EXPECT_EQ(check(c.fn, "").rule_id, c.match ? 10u : 0u) << c.fn;
    }
}

TEST_F(PdLoaded, ExcludeListCheckSetsTheDangerOrExcludeBit) {
    std::string error;
    ASSERT_TRUE(
        vrex::build::write_exclude_list_to_root(tmp_.str(), "^/var/www/site/cache/", 0, &error))
        << error;
    vrex_load_exclude_list(nullptr);
    use_script("/var/www/site/index.php");
    vrex::testing::set_params({"/var/www/site/cache/a"});
    EXPECT_EQ(check("include", "").rule_id, 11u);
    vrex::testing::set_params({"/var/www/site/ok.php"});
    EXPECT_EQ(check("include", "").rule_id, 0u);
    vrex_set_exclude_list_opt(0);
    vrex::testing::set_params({"/var/www/site/cache/a"});
    EXPECT_EQ(check("include", "").rule_id, 0u);
    vrex_set_exclude_list_opt(1);
}

// The exclude list costs a real path per parameter, so it is tested only
// when a rule or exclusion whose other bits hold needs its answer. Rule 21
// needs it and the subject "inc", rule 22 only "inc"; exclusion "excl" needs
// it and "skip", and clears "inc". The answer is the one of the resolved
// path: through a symbolic link, "..", a name relative to the script's
// directory (whatever the working directory), or the text as it is when it
// names no file.
TEST_F(PdLoaded, ExcludeListIsResolvedWhereARuleNeedsIt) {
    namespace fs = std::filesystem;
    const fs::path tmp = fs::canonical(tmp_.str());
    fs::create_directories(tmp / "real/cache");
    fs::create_directories(tmp / "real/other");
    std::ofstream(tmp / "real/cache/a.php") << "<?php\n";
    std::ofstream(tmp / "real/ok.php") << "<?php\n";
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    fs::create_symlink(tmp / "real/ok.php", tmp / "real/cache/to-ok.php");
    std::string error;
    ASSERT_TRUE(vrex::build::write_exclude_list_to_root(
        tmp_.str(), "^" + (tmp / "real/cache/").string(), 0, &error))
        << error;
    vrex_load_exclude_list(nullptr);
    const std::string script = (tmp / "real/index.php").string();
    use_script(script.c_str());
    const std::string t = tmp.string();
    struct Case {
        std::string param, subject, cwd;
        uint32_t rule;
    } cases[] = {
        {t + "/real/cache/a.php", "inc", "", 21},
        {t + "/link/cache/a.php", "inc", "", 21},      // a link into the list
        {t + "/real/cache/to-ok.php", "inc", "", 22},  // a link out of it
        {t + "/real/other/../cache/a.php", "inc", "", 21},
        {"cache/a.php", "inc", "", 21},   // the script's directory
        {"cache/a.php", "inc", "/", 21},  // not the working one
        {"./other/../cache/a.php", "inc", t, 21},
        {t + "/real/cache/missing.php", "inc", "", 21},  // no file: the text
        {t + "/link/cache/missing.php", "inc", "", 22},
        {t + "/real/ok.php", "inc", "", 22},
        {t + "/real/cache/a.php", "none", "", 0},
        {t + "/real/cache/a.php", "inc skip", "", 0},  // the exclusion clears "inc"
        {t + "/link/cache/a.php", "inc skip", "", 0},
        {t + "/real/ok.php", "inc skip", "", 22},
    };
    const fs::path cwd = fs::current_path();
    for (const Case &c : cases) {
        if (!c.cwd.empty()) fs::current_path(c.cwd);
        vrex::testing::set_params({c.param});
        EXPECT_EQ(check("file_get_contents", c.subject.c_str()).rule_id, c.rule)
            << c.param << " / " << c.subject << " in " << c.cwd;
        fs::current_path(cwd);
    }
}

TEST_F(PdLoaded, LogModeAndInternalAnswers) {
    const vrex_check_result logged = check("other", "z", 1);
    EXPECT_EQ(logged.matched, 1u);
    EXPECT_EQ(logged.action, 2u);
    EXPECT_STREQ(logged.recognizer, "Log recognizer");
    vrex_set_logger_rce();
    const vrex_check_result internal = check("system", "x");
    EXPECT_EQ(internal.action, 5u);
    EXPECT_EQ(vrex_result_action(&internal, 4), 0);
    vrex_reset_logger_rce();
}

}  // namespace
