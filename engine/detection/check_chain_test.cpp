// The check chains over groups and rules built in process memory.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "context/params.h"
#include "database/loader.h"
#include "detection/detection_testutil.h"
#include "detection/recognizer.h"

namespace vrex::testing {
namespace {

// Groups of rules hung off the fixture's root object.
class ChainTest : public DetectionTest {
  protected:
    // Runs before each test, so a test that clears global_data or switches the script leaves the
    // next one a fresh starting point. The base SetUp goes first.
    void SetUp() override {
        DetectionTest::SetUp();
        global_data = &root_;
        set_script("/var/www/site/index.php");
    }

    // The returned reference stays valid while more groups are added, because a deque never moves
    // its elements on emplace_back. The linked lists depend on this, since they hold plain
    // pointers into the deques.
    vrex_rule_group &add_group(int32_t id, bool enabled) {
        vrex_rule_group &g = groups_.emplace_back();
        // Zeroing leaves next and rules null, which ends the group list here and lets add_rule
        // recognise a group without rules.
        std::memset(&g, 0, sizeof g);
        g.id = id;
        g.enabled = enabled ? 1 : 0;
        if (groups_.size() == 1) {
            root_.groups = &g;
        } else {
            // The new group is already in the deque, so its predecessor sits at size minus 2: with
            // three groups, index 1 links to index 2.
            groups_[groups_.size() - 2].next = &g;
        }
        return g;
    }

    // Appends a rule that matches subjects starting with first_byte.
    vrex_rule &add_rule(vrex_rule_group &g, uint64_t id, char first_byte = 'x') {
        // names_ owns the text, so a pointer taken from c_str() holds until the fixture is
        // destroyed, even after rules_ is cleared.
        vrex_rule &r = rules_.emplace_back(
            make_rule(id, names_.emplace_back("rule-" + std::to_string(id)).c_str()));
        r.first_byte = static_cast<uint8_t>(first_byte);
        vrex_rule_ref &ref = refs_.emplace_back();
        ref.rule = &r;
        ref.next = nullptr;
        // Appending at the tail makes the walk order within a group the order of the add_rule
        // calls, which the first-match tests rely on.
        if (g.rules == nullptr) {
            g.rules = &ref;
        } else {
            vrex_rule_ref *last = g.rules;
            while (last->next != nullptr) last = last->next;
            last->next = &ref;
        }
        return r;
    }

    // Runs the chain on a copy held in subject_, so the buffer is writable and a test can look at
    // it after the call.
    vrex_check_result check(const std::string &subject = "xs", int log_mode = 0, int min_level = 0,
                            int group_id = 0, const char *function = "include") {
        subject_ = subject;
        vrex_check_result result;
        std::memset(&result, 0xAB, sizeof result);  // every field is written
        vrex_check_chain(nullptr, &result, log_mode, function, subject_.data(), subject_.size(),
                         min_level, group_id);
        return result;
    }

    // The path given here is separate from the one set with set_script; the two may differ, and
    // ScriptSlotTargetsAndFalsePositives uses that.
    vrex_check_result check_rinit(const char *script_path, int log_mode = 0, int min_level = 0,
                                  int group_id = 0) {
        vrex_check_result result;
        std::memset(&result, 0xAB, sizeof result);
        vrex_check_chain_rinit(&result, log_mode, min_level, group_id, script_path);
        return result;
    }

    // Drains the counters through the cursor i until the iterator returns null, keeping the order
    // in which it yields them.
    std::vector<uint32_t> counted_ids() {
        std::vector<uint32_t> ids;
        uint32_t i = 0;
        while (rule_counter *c = vrex_counter_saver_iterate(&i)) ids.push_back(c->rule_id);
        return ids;
    }

    std::deque<vrex_rule_group> groups_;
    std::deque<vrex_rule> rules_;
    std::deque<vrex_rule_ref> refs_;
    std::deque<std::string> names_;
    std::string subject_;
};

// The full no-match verdict. As the helpers prefill the record with 0xAB, a field the chain forgot
// to write fails here too.
void expect_clear(const vrex_check_result &r) {
    EXPECT_EQ(r.matched, 0u);
    EXPECT_EQ(r.action, 0u);
    EXPECT_EQ(r.rule_id, 0u);
    EXPECT_EQ(r.rule_name, nullptr);
    EXPECT_EQ(r.recognizer, nullptr);
    EXPECT_EQ(r.category, 0u);
}

TEST_F(ChainTest, NothingMatches) {
    vrex_rule_group &g = add_group(1, true);
    add_rule(g, 10, 'a');
    expect_clear(check("xs"));

    // With log mode on, a walk without a match still yields a verdict: matched is 1 and action is
    // 2, but no rule id is given.
    const vrex_check_result logged = check("xs", 1);
    EXPECT_EQ(logged.matched, 1u);
    EXPECT_EQ(logged.action, 2u);
    EXPECT_EQ(logged.rule_id, 0u);
    EXPECT_STREQ(logged.recognizer, "Log recognizer");
}

TEST_F(ChainTest, NoRootIsAnEmptyWalk) {
    global_data = nullptr;
    expect_clear(check("xs"));
    EXPECT_STREQ(check("xs", 1).recognizer, "Log recognizer");
    expect_clear(check_rinit("/var/www/site/index.php"));
    vrex_check_chain(nullptr, nullptr, 1, "f", subject_.data(), 0, 0, 0);  // no result record
    vrex_check_chain_rinit(nullptr, 1, 0, 0, "/x");
    EXPECT_EQ(vrex_result_action(nullptr, 7), 0);  // no verdict, no action
}

TEST_F(ChainTest, FirstMatchingRuleInGroupOrder) {
    vrex_rule_group &g1 = add_group(1, true);
    add_rule(g1, 10, 'a');
    vrex_rule_group &g2 = add_group(2, true);
    add_rule(g2, 20, 'x');
    add_rule(g2, 21, 'x');
    // Added last but linked into the first group, so it is reached before 20 and 21. Rule 10 wants
    // 'a' and fails on "xs", which makes 11 the first match.
    add_rule(g1, 11, 'x');
    const vrex_check_result r = check("xs");
    EXPECT_EQ(r.matched, 1u);
    EXPECT_EQ(r.action, 4u);
    EXPECT_EQ(r.rule_id, 11u);
    EXPECT_STREQ(r.rule_name, "rule-11");
    EXPECT_STREQ(r.recognizer, "Common recognizer");
    EXPECT_EQ(r.category, 0u);
    EXPECT_EQ(vrex_result_action(&r, 7), 7);
}

TEST_F(ChainTest, DisabledGroupTakesPartWhenNamed) {
    vrex_rule_group &off = add_group(7, false);
    add_rule(off, 70);
    vrex_rule_group &zero = add_group(0, false);
    add_rule(zero, 80);
    expect_clear(check("xs"));
    // Naming a group by its id lets it take part although its enabled flag is 0.
    EXPECT_EQ(check("xs", 0, 0, 7).rule_id, 70u);
    expect_clear(check("xs", 0, 0, 0));  // group id 0 names no group
    expect_clear(check("xs", 0, 0, 8));
}

TEST_F(ChainTest, LevelAndRequestStartRulesArePassedOver) {
    vrex_rule_group &g = add_group(1, true);
    add_rule(g, 10).level = 1;
    add_rule(g, 11).flags = 8;
    add_rule(g, 12).level = 3;
    // Level 1 is below the minimum of 2, and flag 8 keeps rule 11 out of this chain, leaving 12.
    // The next call shows that a level equal to the minimum passes.
    EXPECT_EQ(check("xs", 0, 2).rule_id, 12u);
    EXPECT_EQ(check("xs", 0, 3).rule_id, 12u);
    expect_clear(check("xs", 0, 4));
    // The comparison has to be signed: read as unsigned, -5 would be a huge minimum and shut out
    // rule 10.
    EXPECT_EQ(check("xs", 0, -5).rule_id, 10u);
}

// The first four fields set up the rule and the RCE flag; the last three are the verdict expected
// from them.
struct ResultCase {
    uint64_t id;
    uint32_t type;
    uint32_t danger_mode;
    bool rce;
    uint32_t action;
    const char *recognizer;
    uint32_t category;
};

TEST_F(ChainTest, ResultFromTheMatchingRule) {
    set_malware_dir(tmp_.str() + "/malware");
    mark_danger("/var/www/site/evil.php");
    set_params({"/var/www/site/evil.php"});
    // The rows sit on the edges of the id ranges: 80000 to 119999 gives category 1, and 120000 up
    // to 0x7FFFFFFF gives action 5. Danger mode 2 gives category 2 for type 0, while type 4 falls
    // back to the category of the id.
    const ResultCase cases[] = {
        {100, 0, 0, false, 4, "Common recognizer", 0},
        {100, 1, 0, false, 4, "Common recognizer", 1},
        {79999, 0, 0, false, 4, "Common recognizer", 0},
        {80000, 0, 0, false, 4, "Common recognizer", 1},
        {119999, 0, 0, false, 4, "Common recognizer", 1},
        {120000, 0, 0, false, 5, "Internal recognizer", 0},
        {0x7FFFFFFF, 0, 0, false, 5, "Internal recognizer", 0},
        {0x80000000, 0, 0, false, 4, "Common recognizer", 0},  // negative as int32
        {100, 0, 0, true, 5, "Internal recognizer", 0},
        {100, 0, 2, false, 4, "Common recognizer", 2},
        {100, 4, 2, false, 4, "Common recognizer", 0},
        {90000, 4, 2, false, 4, "Common recognizer", 1},
        // Category 1 needs the whole 64-bit id in range; results carry the low 32 bits.
        {0x100000000ull + 80000, 0, 0, false, 4, "Common recognizer", 0},
        {0x100000000ull + 120000, 0, 0, false, 5, "Internal recognizer", 0},
    };
    for (const ResultCase &c : cases) {
        // Each row starts with empty lists. With groups_ cleared, add_group sees a size of 1 again
        // and resets the root's head pointer.
        rules_.clear();
        refs_.clear();
        groups_.clear();
        root_.groups = nullptr;
        vrex_rule &r = add_rule(add_group(1, true), c.id);
        r.type = c.type;
        r.danger_mode = c.danger_mode;
        // Assigned on every row because the flag is global; otherwise the one row that sets it
        // would change those after it.
        vrex_logger_rce = c.rce ? 1 : 0;
        const vrex_check_result res = check("xs", 1);
        EXPECT_EQ(res.matched, 1u) << c.id;
        EXPECT_EQ(res.rule_id, static_cast<uint32_t>(c.id));
        EXPECT_EQ(res.action, c.action) << c.id;
        EXPECT_STREQ(res.recognizer, c.recognizer) << c.id;
        EXPECT_EQ(res.category, c.category) << c.id << " type " << c.type;
        // Action 5 turns the caller's value into 0, while action 4 passes the 3 through.
        EXPECT_EQ(vrex_result_action(&res, 3), c.action == 5 ? 0 : 3);
    }
    vrex_logger_rce = 1;  // the RCE flag alone does not turn "nothing" into a match
    rules_.front().first_byte = 'q';
    expect_clear(check("xs"));
}

TEST_F(ChainTest, EveryEvaluationIsTimed) {
    vrex_rule_group &g = add_group(1, true);
    add_rule(g, 10, 'a');
    add_rule(g, 11, 'a').level = -1;  // passed over: not timed
    add_rule(g, 12, 'a').flags = 8;
    add_rule(g, 13, 'x');
    // Would match as well, but the walk stops at 13, so 14 is never evaluated and must not appear
    // among the counters.
    add_rule(g, 14, 'x');
    vrex_counter_saver_set_active(1, 1);
    vrex_counter_saver_reset();
    EXPECT_EQ(check("xs").rule_id, 13u);
    EXPECT_EQ(counted_ids(), (std::vector<uint32_t>{10, 13}));
    vrex_counter_saver_set_active(0, 0);
}

TEST_F(ChainTest, MarkIsVisibleToTheCaller) {
    vrex_rule_group &g = add_group(1, true);
    add_rule(g, 10, 'x').mark_mode = 1;
    EXPECT_EQ(check("xs").rule_id, 10u);
    // Mark mode 1 changes the first byte of the caller's buffer in place, from 'x' to 'X'.
    EXPECT_EQ(subject_, "Xs");
}

class RinitTest : public ChainTest {
  protected:
    vrex_rule &add_rinit_rule(vrex_rule_group &g, uint64_t id) {
        vrex_rule &r = add_rule(g, id, 'z');  // the subject test plays no part here
        r.flags = 8;
        return r;
    }
};

TEST_F(RinitTest, OnlyRequestStartRules) {
    vrex_rule_group &g = add_group(1, true);
    add_rule(g, 10);
    add_rinit_rule(g, 11).level = 1;
    add_rinit_rule(g, 12).level = 5;
    vrex_check_result r = check_rinit("/var/www/site/index.php");
    EXPECT_EQ(r.rule_id, 11u);
    EXPECT_EQ(r.action, 4u);
    EXPECT_STREQ(r.recognizer, "Common recognizer");
    EXPECT_EQ(check_rinit("/x.php", 0, 2).rule_id, 12u);
    expect_clear(check_rinit("/x.php", 0, 6));
    EXPECT_STREQ(check_rinit("/x.php", 1, 6).recognizer, "Log recognizer");

    vrex_rule_group &off = add_group(9, false);
    add_rinit_rule(off, 90);
    EXPECT_EQ(check_rinit("/x.php", 0, 6, 9).rule_id, 0u);  // level 0 < 6
    // Naming group 9 adds it to the walk without excluding the enabled groups, so rule 11 in the
    // earlier group still wins over 90.
    EXPECT_EQ(check_rinit("/x.php", 0, 0, 9).rule_id, 11u);
}

TEST_F(RinitTest, ScriptSlotTargetsAndFalsePositives) {
    HeapSet targets({"/var/www/site/admin.php"});
    target_set_ref = targets.get();
    vrex_rule_group &g = add_group(1, true);
    vrex_rule &r = add_rinit_rule(g, 11);
    r.script_slot.kind = 1;
    r.script_slot.text = ".php";
    r.script_slot.text_len = 4;

    EXPECT_EQ(check_rinit("/var/www/site/x.php").rule_id, 11u);
    expect_clear(check_rinit("/var/www/site/admin.php"));  // a target script
    const std::string huge = "/" + std::string(5000, 'd') + "/x.php";
    EXPECT_EQ(check_rinit(huge.c_str()).rule_id, 11u);
    // The target is found at the end of the path even behind a 5000-character directory name, so
    // an overlong path must not lose its tail.
    expect_clear(check_rinit(("/" + std::string(5000, 'd') + "/var/www/site/admin.php").c_str()));
    EXPECT_EQ(check_rinit(nullptr).rule_id, 11u);  // no path: nothing is a target
    set_script("/var/www/site/index.phtml");
    // The slot is tested against the script from set_script, not the argument: "index.phtml" does
    // not contain ".php", although the path passed in does.
    expect_clear(check_rinit("/var/www/site/x.php"));
    set_script("/var/www/site/index.php");

    // The false-positive check runs on the empty value: 'A' rules answer it.
    FpSet index;
    index.add("site/index.php", {"Aempty"});
    vrex_fp_set set;
    index.fill(set);
    fp_index_ref = &set;
    expect_clear(check_rinit("/var/www/site/x.php"));
    r.mark_mode = 1;
    // With mark mode 1 the same false-positive entry no longer suppresses the match.
    EXPECT_EQ(check_rinit("/var/www/site/x.php").rule_id, 11u);
    r.mark_mode = 0;

    FpSet own;
    // This entry does not answer the empty value, while the index still holds one that does. A
    // match therefore proves that the index is not consulted as well.
    own.add("site/index.php", {"nothing-empty"});
    own.fill(r.fp_set);  // the rule's own set replaces the index
    EXPECT_EQ(check_rinit("/var/www/site/x.php").rule_id, 11u);
}

}  // namespace
}  // namespace vrex::testing
