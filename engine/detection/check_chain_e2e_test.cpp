// End to end: region databases written by the region builder into a
// temporary data root, loaded with vrex_make_global_copy, and checked with
// vrex_check_chain / vrex_check_chain_rinit through the public API.
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "compiler/exclude_list_builder.h"
#include "compiler/markers.h"
#include "compiler/region_builder.h"
#include "database/loader.h"
#include "detection/detection_testutil.h"
#include "detection/rule_index.h"
#include "vrex.h"

namespace vrex::testing {
namespace {

namespace region = build::region;
using region::Database;
using region::Group;
using region::Rule;

// The script load() makes current. Relative parameters such as "evil.php" resolve against its
// directory /var/www/site, and false-positive lists named "site/index.php" apply to it.
constexpr char kScript[] = "/var/www/site/index.php";

// Match mode 2 compares one byte, so a test picks its rule by the first letter of the subject and
// leaves the rule's other conditions to decide the outcome. Rules that share a letter compete, and
// then chain order decides.
Rule first_byte_rule(uint64_t id, char first_byte) {
    Rule r;
    r.id = id;
    r.name = "rule " + std::to_string(id);
    r.match_mode = 2;
    r.first_byte = static_cast<uint8_t>(first_byte);
    return r;
}

// One enabled group (id 1) over every rule of the database, in order.
Database one_group(std::vector<Rule> rules) {
    Database db;
    // After the move only db.rules holds the rules, which is why the loop below counts that vector
    // and not the parameter.
    db.rules = std::move(rules);
    Group g;
    g.id = 1;
    g.name = "core";
    g.enabled = 1;
    // A group refers to its rules by index into db.rules, not by id. The order of these indexes is
    // the order of the walk, and the first rule that matches answers.
    for (std::size_t i = 0; i < db.rules.size(); ++i) g.rules.push_back(i);
    db.groups.push_back(g);
    return db;
}

// Builds a region database on disk, loads it and asks the public API about single calls. A test
// calls load() first, because it resets the current script to kScript; then it sets script,
// parameters, marks or exclusions, and then it checks. Parameters stay in force until the next
// params() call, so consecutive checks may share them. The subject of the last check is kept in
// subject_, where a test can see what the check did to it.
class EndToEndTest : public DetectionTest {
  protected:
    // The database goes before the base class clears its own state. This also runs after tests
    // that already freed the database or whose last load failed.
    void TearDown() override {
        vrex_free_global_copy();
        DetectionTest::TearDown();
    }

    // Writes db (and whatever extra adds) into the data root and loads it.
    void load(const Database &db, const std::function<void(region::Stage &)> &extra = {}) {
        {
            // The stage lives in a scope of its own, so that it is finished and destroyed before
            // the loader reads the same root.
            region::Stage stage(tmp_.str());
            stage.create_lock_file();
            stage.write_database(db);
            // Extra files such as whitelists and per-script lists are written through the same
            // stage, after the database and before the reservations are released.
            if (extra) extra(stage);
            stage.release_reservations();
        }
        // A failed ASSERT in a helper leaves only the helper; the calling test goes on, so later
        // failures may just follow from this one.
        ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
        ASSERT_EQ(vrex_get_database_version(), 0);
        script(kScript);
    }

    // Each setting gets text of its own: the engine identifies the current
    // script by the address of the text it was given.
    void script(const std::string &name) {
        // emplace_back returns the stored string, so the engine gets a pointer into scripts_ and
        // not into the caller's argument, which may be a temporary.
        vrex_set_cur_php_fname(scripts_.emplace_back(name).c_str(), nullptr, 1);
    }

    // Replaces the whole parameter list, so an empty vector leaves the call without parameters.
    void params(const std::vector<std::string> &values) {
        vrex_free_func_params_new();
        for (const std::string &v : values) vrex_add_func_param_new(v.c_str(), v.size());
    }

    // Marks each path as a known dangerous file and then points the engine at the directory. The
    // directory name is kept in a member, so the pointer handed over outlives this call.
    void malware_dir_with(const std::vector<std::string> &marked) {
        malware_ = tmp_.str() + "/malware";
        std::filesystem::create_directories(malware_);
        for (const std::string &p : marked) {
            ASSERT_TRUE(build::mark_file_as_danger(malware_, p));
        }
        vrex_set_malware_directory_config(malware_.c_str());
    }

    // Writes the pattern into the data root and loads it at once, so the pattern counts from the
    // next check on. The root has to exist, hence the calls after load().
    void exclude(const std::string &pattern) {
        std::string error;
        ASSERT_TRUE(build::write_exclude_list_to_root(tmp_.str(), pattern, 0, &error)) << error;
        vrex_load_exclude_list(nullptr);
    }

    // The defaults let enabled groups take part and rules of level 0 and above answer. A nonzero
    // group_id adds that group even when it is disabled. The result needs no initial value, since
    // the check zeroes it first.
    vrex_check_result check(const std::string &subject, const char *function = "include",
                            int log_mode = 0, int min_level = 0, int group_id = 0) {
        // The check gets a writable buffer because a marking rule changes the subject's first byte
        // in place.
        subject_ = subject;
        vrex_check_result r;
        vrex_check_chain(nullptr, &r, log_mode, function, subject_.data(), subject_.size(),
                         min_level, group_id);
        return r;
    }

    // Id of the rule that answered, 0 when none.
    uint32_t matched_id(const std::string &subject, const char *function = "include") {
        const vrex_check_result r = check(subject, function);
        return r.matched != 0 ? r.rule_id : 0;
    }

    // The script_path argument is compared with the targets, while the extension and
    // false-positive tests read the script set by script(). The two may therefore differ within
    // one call, and the request-start tests rely on that.
    vrex_check_result rinit(const char *script_path, int log_mode = 0, int min_level = 0) {
        vrex_check_result r;
        vrex_check_chain_rinit(&r, log_mode, min_level, 0, script_path);
        return r;
    }

    // A deque, because adding at its end leaves the existing strings where they are. In a vector,
    // growth would move short strings and with them the addresses the engine uses as script
    // identity.
    std::deque<std::string> scripts_;
    std::string malware_;
    std::string subject_;
};

TEST_F(EndToEndTest, EveryMatchMode) {
    Rule pattern;
    pattern.id = 1;
    pattern.name = "pattern";
    pattern.pattern = region::Pattern::re("eval\\s*\\(");
    Rule prefix;
    prefix.id = 2;
    prefix.name = "prefix";
    prefix.match_mode = 1;
    prefix.prefix = "base64_";
    Rule byte = first_byte_rule(3, '<');
    Rule no_pattern;  // match_mode 0 without a stored pattern: never
    no_pattern.id = 4;
    no_pattern.pattern = region::Pattern::literal("x");
    // Rule 4 stands first on purpose: if it could match its "x", it would answer "eval ($x)"
    // before rule 1.
    load(one_group({no_pattern, pattern, prefix, byte}));

    struct Case {
        const char *subject;
        uint32_t id;
    } cases[] = {{"eval ($x)", 1}, {" eval(", 0},  {"base64_decode", 2},
                 {"base64", 0},    {"base64_", 2}, {"<?php", 3},
                 {"<", 3},         {"x", 0}};
    // The pattern has to match at the start of the subject, so the leading space in " eval(" gives
    // 0. The prefix needs all of its seven bytes: "base64" is one short, "base64_" is just enough.
    // A first-byte rule is content with a subject of one byte.
    for (const Case &c : cases) EXPECT_EQ(matched_id(c.subject), c.id) << c.subject;
    const vrex_check_result r = check("eval(1)");
    EXPECT_STREQ(r.rule_name, "pattern");
    EXPECT_STREQ(r.recognizer, "Common recognizer");
    EXPECT_EQ(r.action, 4u);
}

// The checks derive their rule index from a loaded region database and
// forget it when the database goes, though the loader calls no check code:
// a load, a load after a free and a failed load each leave an index that
// describes the root in force, or none.
TEST_F(EndToEndTest, RuleIndexFollowsTheLoadedDatabase) {
    load(one_group({first_byte_rule(1, '<')}));
    // The old root's address is kept so that the index can still be asked about it after the free.
    const vrex_global_data *root = global_data;
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(vrex::detect::rule_index().covers(root));
    EXPECT_EQ(matched_id("<?php"), 1u);

    vrex_free_global_copy();
    EXPECT_FALSE(vrex::detect::rule_index().covers(root));

    // The new rule tests the same byte under another id, so an answer of 1 below would betray an
    // index left over from the first database.
    load(one_group({first_byte_rule(2, '<')}));
    EXPECT_TRUE(vrex::detect::rule_index().covers(global_data));
    EXPECT_EQ(matched_id("<?php"), 2u);

    // The database files go: the next load fails and leaves no index.
    vrex_free_global_copy();
    std::filesystem::remove_all(tmp_.str());
    // The directory is made again, so the load meets an empty data root and reports that there is
    // no database.
    std::filesystem::create_directories(tmp_.str());
    EXPECT_EQ(vrex_make_global_copy(nullptr), VREX_LOAD_NO_DATABASE);
    EXPECT_EQ(global_data, nullptr);
    EXPECT_FALSE(vrex::detect::rule_index().covers(root));
}

TEST_F(EndToEndTest, EveryDangerMode) {
    Rule marked_only = first_byte_rule(10, 'a');
    // Mode 1 wants a parameter that names a marked file. Mode 2 is also satisfied by a parameter
    // under an excluded path, which is why the cache file answers for "b" and not for "a".
    marked_only.danger_mode = 1;
    Rule marked_or_excluded = first_byte_rule(20, 'b');
    marked_or_excluded.danger_mode = 2;
    Rule pattern_rule = first_byte_rule(30, 'c');  // danger_mode 0: a pattern rule
    load(one_group({marked_only, marked_or_excluded, pattern_rule}));
    malware_dir_with({"/var/www/site/evil.php"});
    exclude("^/var/www/site/cache/");

    struct Case {
        const char *subject;
        std::vector<std::string> params;
        uint32_t id;
    } cases[] = {
        {"a", {"evil.php"}, 10},
        {"a", {"/var/www/site/x/../evil.php"}, 10},
        {"a", {"/var/www/site/cache/p.php"}, 0},
        {"a", {"ok.php"}, 0},
        {"b", {"evil.php"}, 20},
        {"b", {"/var/www/site/cache/p.php"}, 20},
        {"b", {"ok.php"}, 0},
        {"b", {}, 0},
        {"c", {}, 30},
    };
    // "evil.php" and "/var/www/site/x/../evil.php" both resolve to the marked
    // /var/www/site/evil.php. Without parameters a danger rule has nothing to judge and gives 0,
    // while the pattern rule "c" still answers.
    for (const Case &c : cases) {
        params(c.params);
        EXPECT_EQ(matched_id(c.subject), c.id)
            << c.subject << " " << (c.params.empty() ? "-" : c.params[0]);
    }
    params({"evil.php"});
    // The category tells which kind of rule answered: the same marked file gives 2 through the
    // mode 2 rule and 0 through the mode 1 rule.
    EXPECT_EQ(check("b").category, 2u);
    EXPECT_EQ(check("a").category, 0u);
}

TEST_F(EndToEndTest, MailHeuristicRule) {
    Rule mail = first_byte_rule(40, 'm');
    // The heuristic looks at the call itself: mail as such, or a socket function with a mail port.
    // fsockopen has its port in the second parameter, stream_socket_client at the end of the
    // first, as in ":25".
    mail.mail_heuristic = 1;
    load(one_group({mail}));
    EXPECT_EQ(matched_id("m", "mail"), 40u);
    params({"smtp.example.org", "587"});
    EXPECT_EQ(matched_id("m", "fsockopen"), 40u);
    params({"smtp.example.org", "80"});
    EXPECT_EQ(matched_id("m", "fsockopen"), 0u);
    params({"smtp.example.org:25"});
    EXPECT_EQ(matched_id("m", "stream_socket_client"), 40u);
    // The address with port 25 is still the parameter here, so this shows that it counts for
    // nothing outside the socket functions.
    EXPECT_EQ(matched_id("m", "system"), 0u);
}

TEST_F(EndToEndTest, ParameterSuffixAndSlots) {
    Rule suffix = first_byte_rule(50, 's');
    suffix.param_suffix = ".php";
    suffix.param_slot = region::PatternSlot::text("http://");
    Rule slot_zero = first_byte_rule(51, 'z');  // flags > 0: parameter 0 alone
    slot_zero.param_slot = region::PatternSlot::re("^/tmp/");
    slot_zero.flags = 2;
    Rule any_slot = first_byte_rule(52, 'y');
    any_slot.param_slot = region::PatternSlot::re("^/tmp/");
    Rule zero_one = first_byte_rule(53, 'o');
    zero_one.param0_slot = region::PatternSlot::text("/etc/");
    zero_one.param1_slot = region::PatternSlot::re("^w");
    load(one_group({suffix, slot_zero, any_slot, zero_one}));

    params({"http://a", "b", "c", "/x.php"});  // suffix on 3, slot from 0
    EXPECT_EQ(matched_id("s"), 50u);
    params({"ftp://a", "b", "c", "/x.php"});
    EXPECT_EQ(matched_id("s"), 0u);
    // The slot would match parameter 0, but there is no fourth parameter for the suffix, and a
    // missing one rejects the rule.
    params({"http://a", "b"});
    EXPECT_EQ(matched_id("s"), 0u);

    // The path is in the second parameter: rule 51 reads the first one and fails, rule 52 goes on
    // through the list and finds it.
    params({"a", "/tmp/x"});
    EXPECT_EQ(matched_id("z"), 0u);
    EXPECT_EQ(matched_id("y"), 52u);
    params({"/tmp/x", "a"});
    EXPECT_EQ(matched_id("z"), 51u);

    // Both slots have to match, each on its own parameter. The mode "rb" fails "^w", and so does a
    // call without a second parameter.
    params({"/etc/passwd", "wb"});
    EXPECT_EQ(matched_id("o"), 53u);
    params({"/etc/passwd", "rb"});
    EXPECT_EQ(matched_id("o"), 0u);
    params({"/etc/passwd"});
    EXPECT_EQ(matched_id("o"), 0u);
}

TEST_F(EndToEndTest, FunctionNameLimits) {
    Rule limited = first_byte_rule(60, 'f');
    limited.use_function_names = 1;
    limited.function_names = std::vector<std::string>{"fopen", "file_get_contents"};
    Rule no_map = first_byte_rule(61, 'g');
    no_map.use_function_names = 1;  // limited, but no map: never
    load(one_group({limited, no_map}));
    EXPECT_EQ(matched_id("f", "fopen"), 60u);
    EXPECT_EQ(matched_id("f", "file_get_contents"), 60u);
    EXPECT_EQ(matched_id("f", "include"), 0u);
    // A null function name is in no map, so a limited rule turns it down.
    EXPECT_EQ(matched_id("f", nullptr), 0u);
    EXPECT_EQ(matched_id("g", "fopen"), 0u);
}

// A call walks only the rules that can answer its function (an index built
// at load); the order of the chain, the mail-heuristic rules (which answer
// before their function-name test), marks and group selection stay as the
// whole chain gives them.
TEST_F(EndToEndTest, CallsWalkTheRulesOfTheirFunctionInChainOrder) {
    Rule mail_for_mail = first_byte_rule(110, 'm');  // answers fsockopen too
    mail_for_mail.mail_heuristic = 1;
    mail_for_mail.use_function_names = 1;
    mail_for_mail.function_names = std::vector<std::string>{"mail"};
    Rule include_only = first_byte_rule(111, 'i');
    include_only.use_function_names = 1;
    include_only.function_names = std::vector<std::string>{"include", "require"};
    // Mark mode 2 upper-cases the subject's first byte when the rule gets that far. The
    // subject_after column checks this: "Ix" where a marking rule answered, the text as given
    // elsewhere.
    include_only.mark_mode = 2;
    Rule any_function = first_byte_rule(112, 'i');
    any_function.mark_mode = 2;
    Rule danger_limited = first_byte_rule(113, 'd');
    danger_limited.danger_mode = 2;
    danger_limited.use_function_names = 1;
    danger_limited.function_names = std::vector<std::string>{"fopen"};
    Rule eval_only = first_byte_rule(114, 'e');
    eval_only.use_function_names = 1;
    eval_only.function_names = std::vector<std::string>{"eval"};
    Database db;
    db.rules = {mail_for_mail, include_only, any_function, danger_limited, eval_only};
    // The numbers are indexes into db.rules. With group b off the walk tries 112, 114, 110, 111,
    // 113. Naming group 2 inserts 111 after 114, still behind 112, so 112 keeps answering "ix" for
    // any function.
    db.groups.push_back({.id = 1, .name = "a", .enabled = 1, .rules = {2, 4}});
    db.groups.push_back({.id = 2, .name = "b", .enabled = 0, .rules = {1}});
    db.groups.push_back({.id = 3, .name = "c", .enabled = 1, .rules = {0, 1, 3}});
    load(db);
    // Every absolute path now counts as excluded, so the danger condition of rule 113 holds for
    // "/tmp/a" and its function limit is what decides: fopen answers, include does not.
    exclude("^/");

    struct Case {
        const char *subject;
        const char *function;
        std::vector<std::string> params;
        int group_id;
        uint32_t id;
        const char *subject_after;
    } cases[] = {
        {"mx", "mail", {}, 0, 110, "mx"},
        {"mx", "fsockopen", {"smtp.example.org", "25"}, 0, 110, "mx"},
        {"mx", "fsockopen", {"smtp.example.org", "80"}, 0, 0, "mx"},
        {"ix", "include", {}, 0, 112, "Ix"},  // group a comes first
        {"ix", "require", {}, 2, 112, "Ix"},
        {"ix", "strlen", {}, 0, 112, "Ix"},
        {"ix", nullptr, {}, 0, 112, "Ix"},
        {"ex", "eval", {}, 0, 114, "ex"},
        {"ex", "include", {}, 0, 0, "ex"},
        {"ex", nullptr, {}, 0, 0, "ex"},
        {"dx", "fopen", {"/tmp/a", "w"}, 0, 113, "dx"},
        {"dx", "include", {"/tmp/a"}, 0, 0, "dx"},
    };
    for (const Case &c : cases) {
        params(c.params);
        const vrex_check_result r = check(c.subject, c.function, 0, 0, c.group_id);
        const std::string where = std::string(c.subject) + " " + (c.function ? c.function : "-");
        EXPECT_EQ(r.matched != 0 ? r.rule_id : 0, c.id) << where;
        EXPECT_EQ(subject_, c.subject_after) << where;
    }

    // Group b alone holds the include rule before any rule of group c.
    Database only_b;
    only_b.rules = {include_only, any_function};
    only_b.groups.push_back({.id = 2, .name = "b", .enabled = 0, .rules = {0}});
    only_b.groups.push_back({.id = 3, .name = "c", .enabled = 1, .rules = {1}});
    vrex_free_global_copy();
    load(only_b);
    // Group 2 is disabled and joins only when named. Then rule 111 comes first and answers
    // include; with group_id 0 it is left out and 112 answers. For eval the group takes part, but
    // 111 does not list that function, so the walk moves on to 112.
    EXPECT_EQ(check("ix", "include", 0, 0, 2).rule_id, 111u);
    EXPECT_EQ(check("ix", "include", 0, 0, 0).rule_id, 112u);
    EXPECT_EQ(check("ix", "eval", 0, 0, 2).rule_id, 112u);
}

TEST_F(EndToEndTest, ReadModeExemptionAndTargets) {
    Rule open_rule = first_byte_rule(70, 'p');
    // With flag 4 an fopen that only reads is exempt: "r" and "rb" give 0. "rb+" also allows
    // writing and is judged like "w".
    open_rule.flags = 4;
    Rule target_rule = first_byte_rule(71, 't');
    // Flag 1 asks for a target among the parameters, so "/tmp/a" gives 0 and "/etc/passwd" gives
    // 71. Rules 70 and 72 lack this flag, and for them a target parameter has the opposite effect
    // and rejects the rule.
    target_rule.flags = 1;
    Rule no_target_params = first_byte_rule(72, 'n');
    no_target_params.flags = 2;
    Database db = one_group({open_rule, target_rule, no_target_params});
    db.targets = {"/etc/passwd", "/var/www/site/admin.php"};
    load(db);

    struct Case {
        const char *subject;
        const char *function;
        std::vector<std::string> params;
        const char *script;
        uint32_t id;
    } cases[] = {
        {"p", "fopen", {"/tmp/a", "r"}, kScript, 0},
        {"p", "fopen", {"/tmp/a", "rb"}, kScript, 0},
        {"p", "fopen", {"/tmp/a", "rb+"}, kScript, 70},
        {"p", "fopen", {"/tmp/a", "w"}, kScript, 70},
        {"p", "fopen", {"/etc/passwd", "w"}, kScript, 0},  // a target parameter
        {"t", "fopen", {"/tmp/a", "r"}, kScript, 0},
        {"t", "include", {"/etc/passwd"}, kScript, 71},
        {"t", "include", {"/etc/passwd"}, "/var/www/site/admin.php", 0},
        {"n", "include", {"/etc/passwd"}, kScript, 0},
        {"n", "include", {"/etc/hosts"}, kScript, 72},
    };
    // The script changes with the case because targets also apply to it: from admin.php, itself a
    // target, rule 71 does not answer although the parameter is one.
    for (const Case &c : cases) {
        script(c.script);
        params(c.params);
        EXPECT_EQ(matched_id(c.subject, c.function), c.id)
            << c.subject << " " << c.function << " " << c.params[0] << " from " << c.script;
    }
}

TEST_F(EndToEndTest, MarkStaysWhenTheFalsePositiveCheckRejects) {
    Rule mark_then_check = first_byte_rule(80, 'e');
    mark_then_check.mark_mode = 2;
    Rule mark_and_match = first_byte_rule(81, 'q');
    mark_and_match.mark_mode = 1;
    Rule fp_entry;
    // The pattern has capitals because the false-positive test sees the subject after marking:
    // "evil" has become "Evil" by then.
    fp_entry.pattern = region::Pattern::re("[EQ]vil");
    Database db = one_group({mark_then_check, mark_and_match});
    // The list is found by the end of the script's path, so "site/index.php" covers
    // /var/www/site/index.php and not /var/www/other/page.php.
    db.fp_index.entries.push_back({"site/index.php", {fp_entry}});
    load(db);

    EXPECT_EQ(matched_id("evil"), 0u);
    EXPECT_EQ(subject_, "Evil");  // marked, then rejected as a false positive
    EXPECT_EQ(matched_id("egood"), 80u);
    EXPECT_EQ(subject_, "Egood");
    EXPECT_EQ(matched_id("qvil"), 81u);  // mark mode 1: no false-positive check
    EXPECT_EQ(subject_, "Qvil");
    script("/var/www/other/page.php");  // no list for this script
    EXPECT_EQ(matched_id("evil"), 80u);
}

TEST_F(EndToEndTest, WhitelistedRulesArePassedOver) {
    Rule first = first_byte_rule(1001, 'w');
    Rule second = first_byte_rule(1002, 'w');
    load(one_group({first, second}), [](region::Stage &stage) {
        // The entry names one rule for one script. Rule 1002 tests the same byte and takes over
        // there, while for any other script rule 1001 still answers first.
        stage.write_whitelist(3, {{kScript, {1001}}});
    });
    EXPECT_EQ(matched_id("w"), 1002u);
    script("/var/www/site/other.php");
    EXPECT_EQ(matched_id("w"), 1001u);
}

TEST_F(EndToEndTest, GroupsLevelsAndRequestStartRules) {
    Database db;
    db.rules = {first_byte_rule(90, 'd'), first_byte_rule(91, 'l'), first_byte_rule(92, 'r')};
    // A rule is skipped when the wanted level is above its own: level 5 still answers at 5 and
    // drops out at 6.
    db.rules[1].level = 5;
    db.rules[2].flags = 8;
    db.groups.push_back({.id = 3, .name = "off", .enabled = 0, .rules = {0}});
    db.groups.push_back({.id = 4, .name = "on", .enabled = 1, .rules = {1, 2}});
    load(db);

    EXPECT_EQ(matched_id("d"), 0u);
    EXPECT_EQ(check("d", "include", 0, 0, 3).rule_id, 90u);  // named by group_id
    // Naming group 4 does not bring in group 3, so the rule in the disabled group stays silent.
    EXPECT_EQ(check("d", "include", 0, 0, 4).rule_id, 0u);
    EXPECT_EQ(check("l", "include", 0, 5).rule_id, 91u);
    EXPECT_EQ(check("l", "include", 0, 6).rule_id, 0u);
    EXPECT_EQ(matched_id("r"), 0u);  // request-start rules never take part here
}

TEST_F(EndToEndTest, ScriptRulesForTheScriptThenForAnyScript) {
    Database db = one_group({first_byte_rule(100, 'g')});
    load(db, [](region::Stage &stage) {
        // Each pair ties a script name to a list name, and the lists written below are found under
        // those names.
        stage.write_script_list({{kScript, "own"}, {"*", "any"}});
        // Rule 502 tests the same byte as group rule 100, so the first check below shows which of
        // the two is asked first.
        stage.write_script_rules("own", {first_byte_rule(501, 's'), first_byte_rule(502, 'g')});
        stage.write_script_rules("any", {first_byte_rule(601, 's'), first_byte_rule(602, 't')});
    });
    EXPECT_EQ(matched_id("g"), 100u);  // group rules come first
    EXPECT_EQ(matched_id("s"), 501u);  // the script's own rules before "*"
    EXPECT_EQ(matched_id("t"), 602u);
    EXPECT_EQ(matched_id("u"), 0u);
    const vrex_check_result r = check("s");
    EXPECT_STREQ(r.rule_name, "rule 501");
    EXPECT_STREQ(r.recognizer, "Common recognizer");

    script("/var/www/site/other.php");  // a script without rules of its own
    EXPECT_EQ(matched_id("s"), 601u);
}

// Per-script rules limited to some functions: a call that none of them can
// answer is remembered (script setting, function), and the next such call
// walks nothing. Every answer follows the script, the function and a new
// load of the lists (the script settings keep their texts throughout).
TEST_F(EndToEndTest, ScriptRulesLimitedToFunctions) {
    const auto limited = [](uint64_t id, std::vector<std::string> functions) {
        Rule r = first_byte_rule(id, 's');
        r.use_function_names = 1;
        r.function_names = std::move(functions);
        return r;
    };
    // Builds the step that writes one limited rule for kScript and one for any script; the two
    // arguments are the functions that may use them.
    const auto lists = [&](const char *own, const char *any) {
        // The inner lambda holds its values by copy, because load() runs it after the outer one
        // has returned.
        return [=](region::Stage &stage) {
            stage.write_script_list({{kScript, "own"}, {"*", "any"}});
            stage.write_script_rules("own", {limited(501, {own})});
            stage.write_script_rules("any", {limited(601, {any})});
        };
    };
    const std::string own = kScript, other = "/var/www/site/other.php";
    const struct Call {
        const std::string &script;
        const char *function;
        const char *subject;
        uint32_t want;
    } first_load[] =
        {
            {own, "fopen", "s", 501},       {own, "base64_decode", "s", 0},
            {own, "base64_decode", "s", 0}, {own, "include", "s", 601},
            {own, "include", "x", 0},       {own, "base64_decode", "s", 0},
            {own, "fopen", "s", 501},       {other, "base64_decode", "s", 0},
            {other, "fopen", "s", 0},       {other, "include", "s", 601},
            {own, "base64_decode", "s", 0},
        },
      second_load[] = {
          {own, "base64_decode", "s", 501}, {own, "include", "s", 0},
          {own, "include", "s", 0},         {own, "fopen", "s", 601},
          {other, "base64_decode", "s", 0}, {other, "fopen", "s", 601},
      };
    const auto run = [](std::span<const Call> calls, auto &&matched) {
        for (const Call &c : calls) {
            // Sets the script directly and not through script(), which would store a new text each
            // time. A remembered call is recognised by the address of the script text, so it has
            // to be the same one on every pass.
            vrex_set_cur_php_fname(c.script.c_str(), nullptr, 1);
            EXPECT_EQ(matched(c.subject, c.function), c.want) << c.script << " " << c.function;
        }
    };
    const auto matched = [this](const char *subject, const char *function) {
        return matched_id(subject, function);
    };
    // Rule 100 keeps the group chain filled but tests another byte, so each answer below comes
    // from the per-script lists.
    load(one_group({first_byte_rule(100, 'g')}), lists("fopen", "include"));
    // For base64_decode neither rule can answer, so the first call is remembered and the second
    // returns without a walk. The fopen and include calls in between must still get 501 and 601,
    // since the remembered name differs. "include" with "x" does try a rule and so is not
    // remembered, though it also gives 0.
    run(first_load, matched);
    // The same calls, the lists now limited the other way.
    vrex_free_global_copy();
    load(one_group({first_byte_rule(100, 'g')}), lists("base64_decode", "fopen"));
    // The first run ended with base64_decode from kScript being remembered as unanswerable, and
    // this run opens with the same script text and function. It must now give 501, so the memory
    // has to lapse with the lists' generation.
    run(second_load, matched);
}

TEST_F(EndToEndTest, InternalAndLogResults) {
    // The two ids lie on either side of the border: 119999 is still reported as common, 120000
    // already as internal.
    Rule internal = first_byte_rule(120000, 'i');
    Rule last_common = first_byte_rule(119999, 'c');
    load(one_group({internal, last_common}));

    vrex_check_result r = check("i");
    EXPECT_EQ(r.action, 5u);
    EXPECT_STREQ(r.recognizer, "Internal recognizer");
    // An internal result yields action 0 to the caller even though its own action is 5; the common
    // one below passes on the 4.
    EXPECT_EQ(vrex_result_action(&r, 4), 0);
    r = check("c");
    EXPECT_EQ(r.action, 4u);
    EXPECT_EQ(r.category, 1u);
    EXPECT_EQ(vrex_result_action(&r, 4), 4);

    // While this switch is on, the same common rule is reported as internal.
    vrex_set_logger_rce();
    r = check("c");
    EXPECT_EQ(r.action, 5u);
    EXPECT_STREQ(r.recognizer, "Internal recognizer");
    // Switched back before the log-mode checks. The expectations above do not stop the test, so
    // this line is reached even when one fails.
    vrex_reset_logger_rce();

    // In log mode a call that no rule answers still comes back as matched, with action 2 and rule
    // id 0. Callers therefore cannot take the matched field alone as proof that a rule answered.
    r = check("none", "include", 1);
    EXPECT_EQ(r.matched, 1u);
    EXPECT_EQ(r.action, 2u);
    EXPECT_EQ(r.rule_id, 0u);
    EXPECT_STREQ(r.recognizer, "Log recognizer");
    r = check("none", "include", 0);
    EXPECT_EQ(r.matched, 0u);
    EXPECT_EQ(r.recognizer, nullptr);
}

TEST_F(EndToEndTest, CountersTimeEveryEvaluation) {
    load(one_group({first_byte_rule(7, 'a'), first_byte_rule(8, 'b'), first_byte_rule(9, 'b')}));
    // With the counters active the walk leaves the rule index aside and goes through the whole
    // chain, timing each rule it evaluates.
    vrex_counter_saver_set_active(1, 1);
    vrex_counter_saver_reset();
    EXPECT_EQ(matched_id("b"), 8u);
    // Rule 7 is evaluated and rejects, rule 8 matches and ends the walk, so rule 9 is not reached
    // and has no counter.
    EXPECT_EQ(vrex_counter_saver_get_items(), 2u);
    uint32_t i = 0;
    std::vector<uint32_t> ids;
    while (rule_counter *c = vrex_counter_saver_iterate(&i)) ids.push_back(c->rule_id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{7, 8}));
    // The setting is global; left on, it would keep the walks of later tests away from the rule
    // index.
    vrex_counter_saver_set_active(0, 0);
}

TEST_F(EndToEndTest, RequestStart) {
    // The first byte plays no part at request start, where there is no subject. It matters for the
    // last check of this test, in which all three rules would accept "z".
    Rule php_only = first_byte_rule(200, 'z');
    php_only.flags = 8;
    // This condition is tested on the current script's name, not on the path given to rinit.
    php_only.script_slot = region::ScriptSlot::suffix(".php");
    Rule high = first_byte_rule(201, 'z');
    high.flags = 8;
    high.level = 9;
    Rule per_call = first_byte_rule(202, 'z');  // not a request-start rule
    // The per-call rule stands first, so it would answer every rinit below if the walk did not
    // pass over it.
    Database db = one_group({per_call, php_only, high});
    db.targets = {"/var/www/site/admin.php"};
    load(db);

    vrex_check_result r = rinit("/var/www/site/page.php");
    EXPECT_EQ(r.rule_id, 200u);
    EXPECT_STREQ(r.recognizer, "Common recognizer");
    // Level 9 rules out 200, which keeps its lower default level, and leaves 201.
    EXPECT_EQ(rinit("/var/www/site/page.php", 0, 9).rule_id, 201u);
    EXPECT_EQ(rinit("/var/www/site/admin.php").rule_id, 0u);  // a target script
    script("/var/www/site/index.phtml");
    // The path is unchanged, but the current script now ends in ".phtml", so 200 drops out and 201
    // answers.
    EXPECT_EQ(rinit("/var/www/site/page.php").rule_id, 201u);
    // Level 10 is above both request-start rules, so nothing matches and log mode supplies the
    // result.
    EXPECT_EQ(rinit("/var/www/site/page.php", 1, 10).action, 2u);
    EXPECT_STREQ(rinit("/var/www/site/page.php", 1, 10).recognizer, "Log recognizer");
    EXPECT_EQ(matched_id("z"), 202u);
}

TEST_F(EndToEndTest, RequestStartFalsePositives) {
    Rule checked = first_byte_rule(300, 'z');
    checked.flags = 8;
    Rule empty_value;
    empty_value.pattern = region::Pattern::literal("Aempty");
    Database db = one_group({checked});
    db.fp_index.entries.push_back({"site/index.php", {empty_value}});
    load(db);
    EXPECT_EQ(rinit("/var/www/site/page.php").rule_id, 0u);  // the empty value is listed
    // The path given to rinit stays the same; changing the current script is what takes rule 300
    // out of reach of the list.
    script("/var/www/other.php");
    EXPECT_EQ(rinit("/var/www/site/page.php").rule_id, 300u);
}

// A null prefix or parameter suffix beside a length loads: the prefix test
// rejects, the suffix test is skipped.
TEST_F(EndToEndTest, NullPrefixOrSuffixBesideALength) {
    Rule prefix;
    prefix.id = 1;
    prefix.match_mode = 1;
    prefix.prefix_length = 5;
    Rule suffix;
    suffix.id = 2;
    suffix.pattern = region::Pattern::re("eval");
    suffix.param_suffix_length = 4;
    load(one_group({prefix, suffix}));
    // There is no fourth parameter, and this one does not end in anything like a script name, so a
    // suffix test that did run would reject rule 2. Its answer shows that the pattern alone
    // decided.
    params({"/tmp/a.txt"});
    EXPECT_EQ(matched_id("eval(x)"), 2u);
    EXPECT_EQ(matched_id("other"), 0u);
}

// Records read in place are shared by the compiler and accepted by the
// loader however many rules use them: false-positive sets, suffix sets and
// the entry texts of distinct suffix sets.
TEST_F(EndToEndTest, SharedSetsLoadAndMatch) {
    // Each text is about 405 bytes long (14 + 380 + 6 + 1 + 4 for a one-digit k), so repeated
    // copies would soon add up: 40 rules with 50 paths each would take some 810,000 bytes.
    const auto path = [](int k) {
        return "/var/www/site/" + std::string(380, 'd') + "/file_" + std::to_string(k) + ".php";
    };
    // 40 rules, one false-positive set of 121 scripts.
    {
        region::FpSet fp;
        for (int k = 0; k < 121; ++k)
            fp.entries.push_back({"site/fp_" + std::to_string(k) + ".php",
                                  {Rule{.pattern = region::Pattern::re("^x1")}}});
        std::vector<Rule> rules;
        for (int i = 0; i < 40; ++i) {
            Rule r;
            r.id = 100 + static_cast<uint64_t>(i);
            r.pattern = region::Pattern::re("x");
            r.fp_set = fp;
            rules.push_back(r);
        }
        load(one_group(rules));
        const vrex_global_data *g = vrex_get_global_data();
        // Compares addresses, not contents: the first two rules must point at the very same lists.
        EXPECT_EQ(g->rules->fp_set.lists, g->rules->next->fp_set.lists);
        EXPECT_EQ(matched_id("x1"), 100u);
        // The set covers fp_0 to fp_120. All 40 rules share it, so "x1" finds no later rule to
        // answer in place of the first, while "x2" does not fit "^x1" and is reported.
        script("/var/www/site/fp_77.php");
        EXPECT_EQ(matched_id("x1"), 0u);  // a known false positive of every rule
        EXPECT_EQ(matched_id("x2"), 100u);
        vrex_free_global_copy();
    }
    // 40 rules, one suffix set of 50 paths.
    {
        std::vector<std::string> set;
        for (int k = 0; k < 50; ++k) set.push_back(path(k));
        std::vector<Rule> rules;
        for (int i = 0; i < 40; ++i) {
            Rule r;
            r.id = 200 + static_cast<uint64_t>(i);
            // The anchored pattern gives each rule a subject of its own, so "call_7" singles out
            // rule 207, and the shared set is tested through a rule other than the first.
            r.pattern = region::Pattern::re("^call_" + std::to_string(i) + "$");
            r.use_param_set = 1;
            r.param_set = set;
            rules.push_back(r);
        }
        load(one_group(rules));
        const vrex_global_data *g = vrex_get_global_data();
        EXPECT_EQ(g->rules->param_set.items, g->rules->next->param_set.items);
        // The set holds paths 0 to 49; 42 lies inside and 50 is the first one outside.
        params({path(42)});
        EXPECT_EQ(matched_id("call_7"), 207u);
        params({path(50)});
        EXPECT_EQ(matched_id("call_7"), 0u);
        vrex_free_global_copy();
    }
    // 400 rules, 400 distinct suffix sets over the same 100 texts of about
    // 400 bytes: rule i leaves out path i % 100 and path (i % 100 + 1 + i / 100) % 100.
    {
        std::vector<Rule> rules;
        for (int i = 0; i < 400; ++i) {
            Rule r;
            r.id = 1000 + static_cast<uint64_t>(i);
            r.pattern = region::Pattern::re("x");
            r.use_param_set = 1;
            // Each set keeps 98 of the 100 paths. Rule 0 leaves out 0 and 1, rule 1 leaves out 1
            // and 2, and rule 100 leaves out 0 and 2, so the second term keeps rules with the same
            // i % 100 apart.
            for (int k = 0; k < 100; ++k)
                if (k != i % 100 && k != (i % 100 + 1 + i / 100) % 100)
                    r.param_set.push_back(path(k));
            rules.push_back(r);
        }
        load(one_group(rules));
        const vrex_global_data *g = vrex_get_global_data();
        char *first = nullptr, *second = nullptr;  // the item array may be unaligned
        std::memcpy(&first, g->rules->param_set.items, sizeof first);
        std::memcpy(&second, g->rules->next->param_set.items, sizeof second);
        // The pointers are compared, so the text itself must be shared between two different sets.
        // As added, rule 0's list starts at path 2 and rule 1's at path 0, so this also depends on
        // the set storing its items in an order of its own.
        EXPECT_EQ(first, second);  // both sets begin with the same text
        const struct {
            int path;
            uint64_t id;
        } cases[] = {{50, 1000}, {0, 1001}, {1, 1002}, {99, 1000}};
        // The first rule whose set holds the path answers. Path 0 is missing from rule 0 alone
        // among the first rules and goes to 1001; path 1 is missing from rules 0 and 1 and goes to
        // 1002; rule 0 has 50 and 99.
        for (const auto &c : cases) {
            params({path(c.path)});
            EXPECT_EQ(matched_id("x"), c.id) << "path " << c.path;
        }
        params({"/var/www/site/other.php"});
        EXPECT_EQ(matched_id("x"), 0u);
    }
}

TEST(EndToEndNoDatabase, ChecksBeforeAnyLoadAreEmpty) {
    // This test has no fixture and loads nothing, so the state left by earlier tests is cleared
    // first. Without a database the walk finds no rule, yet the result is still filled in: empty
    // for the call, and the log result for the request start in log mode.
    reset_detection_state();
    vrex_check_result r;
    char subject[] = "x";
    vrex_check_chain(nullptr, &r, 0, "include", subject, 1, 0, 0);
    EXPECT_EQ(r.matched, 0u);
    vrex_check_chain_rinit(&r, 1, 0, 0, "/var/www/index.php");
    EXPECT_STREQ(r.recognizer, "Log recognizer");
}

}  // namespace
}  // namespace vrex::testing
