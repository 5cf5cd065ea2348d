// The verdict call on loaded databases of both forms: the parameter slots,
// the parameter check, the queue step and the form's check run as one, and
// give what the step-by-step calls give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/region_builder.h"
#include "database/loader.h"
#include "database/pd_database.h"
#include "detection/detection_testutil.h"
#include "detection/rule_index.h"
#include "tool/judge_call.h"
#include "vrex.h"

namespace vrex::testing {
namespace {

namespace region = build::region;
namespace pd = build::pd;

using vrex::tool::judge_call;
using vrex::tool::JudgeSettings;

constexpr char kScript[] = "/var/www/site/index.php";

region::Rule first_byte_rule(uint64_t id, char first_byte) {
    region::Rule r;
    r.id = id;
    r.name = "rule " + std::to_string(id);
    r.match_mode = 2;
    r.first_byte = static_cast<uint8_t>(first_byte);
    return r;
}

// system runs both phases of the parameter check (flags 6), fopen none;
// base64_decode is hooked without a letter. Rule 1001 takes subjects
// starting with 'x' and marks them, 1002 (level 5) takes 'y', and the
// request-start rule 1003 takes scripts ending in ".php".
region::Database region_db() {
    region::Database db;
    db.param_patterns = {{.regex = "evil", .rce = 1}, {.regex = "mark"}};
    db.domains = {"bad.example"};
    db.functions = {{"system", 's', 'd', '0' + 6}, {"fopen", 'f', '0', '0'}};
    db.aux_functions = {"base64_decode"};
    db.rules = {first_byte_rule(1001, 'x'), first_byte_rule(1002, 'y'), first_byte_rule(1003, 'z')};
    db.rules[0].mark_mode = 1;
    db.rules[1].level = 5;
    db.rules[2].flags = 8;
    db.rules[2].script_slot = region::ScriptSlot::suffix(".php");
    region::Group g;
    g.id = 1;
    g.name = "core";
    g.enabled = 1;
    g.rules = {0, 1, 2};
    db.groups.push_back(g);
    return db;
}

class JudgeTest : public DetectionTest {
  protected:
    void TearDown() override {
        vrex_free_global_copy();
        pd_database_reset_for_tests();
        DetectionTest::TearDown();
    }
    void load_region() {
        {
            region::Stage stage(tmp_.str());
            stage.create_lock_file();
            stage.write_database(region_db());
            stage.release_reservations();
        }
        ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
        ASSERT_EQ(vrex_get_database_version(), 0);
        new_request();
    }
    void load_pd() {
        pd::Database db;
        db.sig = -1;
        db.patterns = {{"x", "^x"}};
        db.groups = {{1, true}};
        db.rules = {{.id = 7, .group = 1, .name = "seven", .patterns = {"x"}}};
        db.functions = {{.name = "system", .letter = 's', .data = {"x"}, .rules = {7}},
                        {.name = "mail", .rules = {7}}};
        {
            region::Stage stage(tmp_.str() + "/");
            stage.release_reservations();
        }
        pd::write_file(pd::build(db), tmp_.str() + "/.rules.v2");
        ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
        ASSERT_EQ(vrex_get_database_version(), 1);
        new_request();
    }
    // The state a request starts with.
    void new_request() {
        vrex_set_cur_php_fname(kScript, nullptr, 1);
        vrex_reset_logger_rce();
        vrex_queue_buffer_init(0);
    }
    static std::string queue() { return vrex_queue_buffer_string(); }
};

TEST_F(JudgeTest, ParameterCheckAndQueueStepOnTheRegionForm) {
    load_region();
    struct Case {
        const char *function;
        std::vector<std::string> params;
        const char *subject;
        int rc;
        uint32_t action;
        uint32_t rule_id;
        const char *queue;  // after the call, in a new request
    } cases[] = {
        {"system", {"ls"}, "xa", VREX_JUDGED, 4, 1001, "s|"},
        {"system", {"ls", "mark"}, "xa", VREX_JUDGED, 4, 1001, "S|"},       // marked
        {"system", {"evil"}, "xa", VREX_JUDGED, 5, 1001, "S|"},             // RCE logging: internal
        {"system", {"http://bad.example/"}, "q", VREX_JUDGED, 0, 0, "S|"},  // domain phase
        {"system", {"evil"}, "q", VREX_JUDGED, 0, 0, "S|"},                 // nothing matched
        {"fopen", {"evil"}, "xa", VREX_JUDGED, 4, 1001, "f|"},              // no parameter check
        {"base64_decode", {"evil"}, "xa", VREX_JUDGED, 4, 1001, ""},        // no letter: any-op
        {"strlen", {"evil"}, "xa", VREX_NOT_HOOKED, 0, 0, ""},
    };
    for (const Case &c : cases) {
        new_request();
        vrex_check_result r;
        EXPECT_EQ(judge_call(c.function, c.params, c.subject, r), c.rc) << c.function;
        EXPECT_EQ(r.action, c.action) << c.function << " " << c.params[0];
        EXPECT_EQ(r.rule_id, c.rule_id) << c.function << " " << c.params[0];
        EXPECT_EQ(queue(), c.queue) << c.function << " " << c.params[0];
    }
    // The RCE logging mode lasts for the request.
    new_request();
    vrex_check_result r;
    judge_call("system", {"evil"}, "q", r);
    judge_call("fopen", {"ls"}, "xa", r);
    EXPECT_EQ(r.action, 5u);
    EXPECT_EQ(queue(), "f|S|");
}

// A call of a function that no rule of the chain names goes straight to the
// per-script rules: the same result, queue and slots as the whole chain
// gives, in log mode, under RCE logging and with the counters timing every
// rule (which walks the whole chain).
TEST_F(JudgeTest, FunctionNoRuleNamesAnswersAsTheWholeChain) {
    region::Database db = region_db();
    for (int i : {0, 1}) {
        db.rules[i].function_names = std::vector<std::string>{"system"};
        db.rules[i].use_function_names = 1;
    }
    {
        region::Stage stage(tmp_.str());
        stage.create_lock_file();
        stage.write_database(db);
        stage.release_reservations();
    }
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    struct Case {
        const char *function;
        std::vector<std::string> params;
        const char *subject;  // null: none
        uint32_t options;
        bool rce;     // RCE logging on for the request
        bool timing;  // the counters time every rule
        uint32_t action, rule_id;
        const char *queue;
        uint32_t counted;  // rules timed, where timing
    } cases[] = {
        {"base64_decode", {"evil"}, "xa", 0, false, false, 0, 0, "", 0},
        {"base64_decode", {"evil"}, nullptr, 0, false, false, 0, 0, "", 0},
        {"base64_decode", {"a"}, "xa", VREX_CALL_LOG_MODE, false, false, 2, 0, "", 0},
        {"base64_decode", {"a"}, "xa", 0, true, false, 0, 0, "", 0},
        {"base64_decode", {"a"}, "xa", VREX_CALL_LOG_MODE, true, false, 2, 0, "", 0},
        {"base64_decode", {"a"}, "ya", 0, false, true, 0, 0, "", 2},
        {"fopen", {"a"}, "xa", 0, false, false, 0, 0, "f|", 0},
        {"system", {"ls"}, "xa", 0, false, false, 4, 1001, "s|", 0},
        {"system", {"ls"}, "xa", 0, true, false, 5, 1001, "s|", 0},
        {"system", {"ls"}, "ya", 0, false, true, 4, 1002, "s|", 2},
    };
    for (const Case &c : cases) {
        vrex_check_result first{};
        int first_slots = 0;
        for (bool indexed : {false, true}) {
            detect::set_rule_index_enabled(indexed);
            new_request();
            if (c.rce) vrex_set_logger_rce();
            vrex_counter_saver_set_active(c.timing ? 1 : 0, c.timing ? 1 : 0);
            vrex_counter_saver_reset();
            vrex_check_result r;
            const std::string subject = c.subject != nullptr ? c.subject : "";
            ASSERT_EQ(judge_call(c.function, c.params, subject, r, {c.options}), VREX_JUDGED);
            const std::string where =
                std::string(c.function) + " " + subject + (indexed ? " indexed" : " whole chain");
            EXPECT_EQ(r.action, c.action) << where;
            EXPECT_EQ(r.rule_id, c.rule_id) << where;
            EXPECT_EQ(queue(), c.queue) << where;
            if (c.timing) {
                EXPECT_EQ(vrex_counter_saver_get_items(), c.counted) << where;
            }
            const int slots = vrex_get_params_new_numb();
            EXPECT_GE(slots, static_cast<int>(c.params.size())) << where;
            if (!indexed) {
                first = r;
                first_slots = slots;
            } else {
                EXPECT_EQ(std::memcmp(&first, &r, sizeof r), 0) << where;
                EXPECT_EQ(slots, first_slots) << where;
            }
        }
        vrex_counter_saver_set_active(0, 0);
    }
    detect::set_rule_index_enabled(true);
}

TEST_F(JudgeTest, SlotsHoldTheParametersTheChainSeesACopy) {
    load_region();
    std::vector<std::string> params;
    for (int i = 0; i < 12; ++i) params.push_back("p" + std::to_string(i));
    params[1].assign("a\0b", 3);
    const std::string subject = "xa";
    vrex_check_result r;
    ASSERT_EQ(judge_call("fopen", params, subject, r), VREX_JUDGED);
    EXPECT_EQ(r.rule_id, 1001u);  // a marking rule: it upper-cases its subject's first byte
    EXPECT_EQ(subject, "xa");
    EXPECT_EQ(vrex_get_params_new_numb(), VREX_PARAM_MAX);
    int i = 1;
    uint32_t len = 0;
    const char *v = vrex_get_params_index_new(&i, &len);
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(std::string(v, len), params[1]);
    // No parameters empties the slots.
    ASSERT_EQ(judge_call("fopen", {}, subject, r), VREX_JUDGED);
    EXPECT_EQ(vrex_get_params_new_numb(), 0);
}

// A file name gets the path PHP opens in one more slot, from the call's
// working directory, or the process's when the record has no such field.
TEST_F(JudgeTest, FileNamesGetThePathPhpOpens) {
    load_region();
    const char *params[] = {"x.php", "r"};
    const size_t lens[] = {5, 1};
    vrex_call call{};
    call.size = sizeof call;
    call.function_name = "fopen";
    call.params = params;
    call.param_lens = lens;
    call.param_count = 2;
    call.subject = "q";
    call.subject_len = 1;
    call.cwd = "/srv/./www";
    const auto third_slot = [] {
        int i = 2;
        uint32_t len = 0;
        const char *v = vrex_get_params_index_new(&i, &len);
        return v ? std::string(v, len) : std::string("<none>");
    };
    vrex_check_result r;
    ASSERT_EQ(vrex_judge_call(&call, &r), VREX_JUDGED);
    EXPECT_EQ(vrex_get_params_new_numb(), 3);
    EXPECT_EQ(third_slot(), "/srv/www/x.php");

    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    call.size = offsetof(vrex_call, cwd);
    ASSERT_EQ(vrex_judge_call(&call, &r), VREX_JUDGED);
    EXPECT_EQ(third_slot(), std::string(cwd) + "/x.php");

    // Functions that open no file by name get nothing added.
    call.size = sizeof call;
    call.function_name = "system";
    ASSERT_EQ(vrex_judge_call(&call, &r), VREX_JUDGED);
    EXPECT_EQ(vrex_get_params_new_numb(), 2);
}

TEST_F(JudgeTest, OptionsLevelsGroupsAndRequestStart) {
    load_region();
    vrex_check_result r;
    judge_call("fopen", {}, "ya", r, {.min_level = 5});
    EXPECT_EQ(r.rule_id, 1002u);
    judge_call("fopen", {}, "ya", r, {.min_level = 6});
    EXPECT_EQ(r.matched, 0u);
    judge_call("fopen", {}, "q", r, {.options = VREX_CALL_LOG_MODE});
    EXPECT_EQ(r.action, 2u);
    EXPECT_STREQ(r.recognizer, "Log recognizer");
    judge_call("fopen", {}, "za", r);
    EXPECT_EQ(r.matched, 0u);  // request-start rules take no part in calls

    for (const char *script : {"/var/www/site/za.php", "/var/www/site/za.txt", ""}) {
        for (uint32_t log : {0u, VREX_CALL_LOG_MODE}) {
            vrex_check_result want, got;
            vrex_check_chain_rinit(&want, log ? 1 : 0, 0, 0, script);
            EXPECT_EQ(judge_call("", {}, script, got, {.options = VREX_CALL_REQUEST_START | log}),
                      VREX_JUDGED);
            EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << script;
        }
    }
}

// What the caller passes about the function (the enumeration's info bytes
// or record, or the name alone) gives one verdict.
int g_compared = 0;
int judge_as_enumerated(const char *name, const unsigned char *info, int, int,
                        const pd_func_record *record) {
    const std::string subject = "xa";
    const char *params[] = {"mark"};
    const size_t lens[] = {4};
    vrex_call call{};
    call.size = sizeof call;
    call.function_name = name;
    call.params = params;
    call.param_lens = lens;
    call.param_count = 1;
    call.subject = subject.data();
    call.subject_len = subject.size();
    std::string queues[2];
    vrex_check_result r[2];
    for (int by_name = 0; by_name < 2; ++by_name) {
        call.function_info = by_name ? nullptr : info;
        call.function_record = by_name ? nullptr : record;
        vrex_reset_logger_rce();
        vrex_queue_buffer_init(0);
        EXPECT_EQ(vrex_judge_call(&call, &r[by_name]), VREX_JUDGED) << name;
        queues[by_name] = vrex_queue_buffer_string();
    }
    EXPECT_EQ(std::memcmp(&r[0], &r[1], sizeof r[0]), 0) << name;
    EXPECT_EQ(queues[0], queues[1]) << name;
    ++g_compared;
    return 0;
}

TEST_F(JudgeTest, FunctionByNameOrAsEnumeratedAgreeInBothForms) {
    load_region();
    g_compared = 0;
    vrex_func_foreach(judge_as_enumerated);
    EXPECT_EQ(g_compared, 3);
    vrex_free_global_copy();

    load_pd();
    g_compared = 0;
    vrex_func_foreach(judge_as_enumerated);
    EXPECT_EQ(g_compared, 2);
    vrex_check_result r;
    EXPECT_EQ(judge_call("system", {"x"}, "xa", r), VREX_JUDGED);
    EXPECT_EQ(r.rule_id, 7u);
    EXPECT_EQ(queue(), "s|");
    EXPECT_EQ(judge_call("fopen", {"x"}, "xa", r), VREX_NOT_HOOKED);
    EXPECT_EQ(r.matched, 0u);
}

// Which argument a matched rule matched: region rule 1001 tests the
// subject's first byte, pattern-database rule 7 a subject starting with
// "x": both the call's subject (0). (Parameter rules: the PHPT log cases.)
TEST_F(JudgeTest, MatchedParameterOfARuleInBothForms) {
    struct Case {
        bool pd;
        const char *function;
        std::vector<std::string> params;
        const char *subject;
        uint32_t rule_id;  // the call's verdict, 0: none
        int matched;
    } cases[] = {
        {false, "system", {"ls"}, "xa", 1001, 0},
        {false, "system", {"ls"}, "q", 0, -1},
        {true, "system", {"x1"}, "x1", 7, 0},
        {true, "system", {"ls", "x2"}, "ls", 0, -1},
    };
    bool loaded_pd = false;
    load_region();
    for (const Case &c : cases) {
        if (c.pd && !loaded_pd) {
            vrex_free_global_copy();
            load_pd();
            loaded_pd = true;
        }
        new_request();
        std::vector<const char *> values;
        std::vector<size_t> lens;
        for (const std::string &p : c.params) {
            values.push_back(p.c_str());
            lens.push_back(p.size());
        }
        vrex_call call{};
        call.size = sizeof call;
        call.function_name = c.function;
        call.params = values.data();
        call.param_lens = lens.data();
        call.param_count = static_cast<uint32_t>(values.size());
        call.subject = c.subject;
        call.subject_len = std::strlen(c.subject);
        vrex_check_result r;
        ASSERT_EQ(vrex_judge_call(&call, &r), VREX_JUDGED) << c.params[0];
        EXPECT_EQ(r.rule_id, c.rule_id) << c.params.back();
        const std::string before = queue();
        EXPECT_EQ(vrex_judge_call_matched_param(&call, &r), c.matched) << c.params.back();
        EXPECT_EQ(queue(), before) << "the queue is left alone";
    }
    vrex_check_result none{};
    EXPECT_EQ(vrex_judge_call_matched_param(nullptr, &none), -1);
}

// The match detail of a verdict reuses the confirmations the verdict ran
// over its long subject: the subject's bytes are not read again (here they
// are changed in place to show it), until another check has been made.
TEST_F(JudgeTest, MatchDetailReusesTheVerdictsConfirmations) {
    pd::Database db;
    db.sig = -1;
    // Hyperscan's prefilter drops the lookbehind: only PCRE reads it.
    db.patterns = {{"call", "[\\s\\S]*?(?:(?<!x)system\\s*\\()", 0, pd::Confirm::always}};
    db.groups = {{1, true}};
    db.rules = {{.id = 8, .group = 1, .name = "eight", .patterns = {"call"}}};
    db.functions = {{.name = "eval", .letter = 'e', .data = {"call"}, .rules = {8}}};
    {
        region::Stage stage(tmp_.str() + "/");
        stage.release_reservations();
    }
    pd::write_file(pd::build(db), tmp_.str() + "/.rules.v2");
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    new_request();
    for (const std::size_t pad : {std::size_t{10}, std::size_t{5000}}) {
        std::string code = std::string(pad, ' ') + "system('id');";
        vrex_call call{};
        call.size = sizeof call;
        call.function_name = "eval";
        call.subject = code.c_str();
        call.subject_len = code.size();
        vrex_check_result r;
        ASSERT_EQ(vrex_judge_call(&call, &r), VREX_JUDGED);
        ASSERT_EQ(r.rule_id, 8u);
        code[pad - 1] = 'x';  // no longer a match, at the same address
        const bool long_subject = pad >= 1024;
        EXPECT_EQ(vrex_judge_call_matched_param(&call, &r), long_subject ? 0 : -1) << pad;
        // Any check in between forgets the answers.
        vrex_call other = call;
        other.subject = "1 + 1";
        other.subject_len = 5;
        vrex_check_result none;
        ASSERT_EQ(vrex_judge_call(&other, &none), VREX_JUDGED);
        EXPECT_EQ(vrex_judge_call_matched_param(&call, &r), -1) << pad;
    }
}

TEST_F(JudgeTest, MalformedCallsAreRefused) {
    load_region();
    vrex_check_result r;
    vrex_call call{};
    call.size = sizeof call;
    call.function_name = "fopen";
    call.subject = "xa";
    call.subject_len = 2;
    ASSERT_EQ(vrex_judge_call(&call, &r), VREX_JUDGED);
    ASSERT_EQ(r.rule_id, 1001u);

    EXPECT_EQ(vrex_judge_call(&call, nullptr), VREX_BAD_CALL);
    EXPECT_EQ(vrex_judge_call(nullptr, &r), VREX_BAD_CALL);
    EXPECT_EQ(r.matched, 0u);
    vrex_call small = call;
    small.size = 8;
    r.matched = 1;
    EXPECT_EQ(vrex_judge_call(&small, &r), VREX_BAD_CALL);
    EXPECT_EQ(r.matched, 0u);
    vrex_call no_params = call;
    no_params.param_count = 2;  // with neither values nor lengths
    EXPECT_EQ(vrex_judge_call(&no_params, &r), VREX_BAD_CALL);
    // No subject is an empty one; no name is no hooked function.
    vrex_call no_subject = call;
    no_subject.subject = nullptr;
    EXPECT_EQ(vrex_judge_call(&no_subject, &r), VREX_JUDGED);
    EXPECT_EQ(r.matched, 0u);
    vrex_call no_name = call;
    no_name.function_name = nullptr;
    EXPECT_EQ(vrex_judge_call(&no_name, &r), VREX_NOT_HOOKED);
}

}  // namespace
}  // namespace vrex::testing
