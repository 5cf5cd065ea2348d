// The default recognizer, one rule at a time.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/exclude_list_builder.h"
#include "context/params.h"
#include "context/script.h"
#include "database/loader.h"
#include "database/whitelist.h"
#include "detection/detection_testutil.h"
#include "detection/recognizer.h"
#include "util/regex.h"

namespace vrex::testing {
namespace {

// The rule from make_rule matches "xsubject" when nothing else is set, so a test changes one field
// and reads a 0 as that field's rejection.
class RecognizerTest : public DetectionTest {
  protected:
    // The base SetUp has to come first: it resets the current script and zeroes root_, which would
    // undo the two settings made here.
    void SetUp() override {
        DetectionTest::SetUp();
        global_data = &root_;
        set_script("/var/www/site/index.php");
    }

    // Runs the recognizer on a copy of subject; the copy keeps the mark.
    int match(const vrex_rule &rule, const std::string &subject = "xsubject",
              const char *function = "include") {
        // The recognizer may overwrite the first byte of what it is given, so it gets the member's
        // own buffer. A later call starts from a fresh copy, without the earlier mark.
        subject_ = subject;
        return vrex_default_recognizer_rule_match(&rule, subject_.data(), subject_.size(),
                                                  function);
    }

    std::string subject_;
};

// A rule fresh from make_rule has no compiled code, so mode 0 rejects. With code present, a
// negative pattern_len still counts as no pattern; the length 2 of ".*" makes the same record
// usable.
TEST_F(RecognizerTest, PatternModeNeedsAStoredPattern) {
    vrex_rule r = make_rule(1);
    r.match_mode = 0;
    EXPECT_EQ(match(r, "anything"), 0);
    Pattern any(".*");
    any.fill(r.pattern);
    r.pattern.pattern_len = -1;
    EXPECT_EQ(match(r, "anything"), 0);
    r.pattern.pattern_len = 2;
    EXPECT_EQ(match(r, "anything"), 1);
}

struct SubjectCase {
    uint32_t match_mode;
    const char *prefix;
    uint64_t prefix_length;
    const char *subject;
    int expected;
};

// All rows carry the eval pattern, yet "abcdef" passes in mode 1, so the pattern counts in mode 0
// alone. Mode 1 needs both a prefix and a length above 0. The unknown mode 9 behaves like mode 2
// and compares the first byte.
TEST_F(RecognizerTest, SubjectTestByMatchMode) {
    Pattern eval("eval\\s*\\(", 0, true);
    const SubjectCase cases[] = {
        {0, nullptr, 0, "eval($x)", 1}, {0, nullptr, 0, "eval  (", 1},
        {0, nullptr, 0, " eval(", 0},  // anchored
        {0, nullptr, 0, "", 0},         {1, "abc", 3, "abcdef", 1},
        {1, "abc", 3, "abc", 1},  // the whole subject
        {1, "abc", 3, "ab", 0},   // prefix longer than the subject
        {1, "abc", 3, "abd", 0},        {1, "abc", 0, "abc", 0},
        {1, nullptr, 3, "abc", 0},      {2, nullptr, 0, "x", 1},  // one byte equal to first_byte
        {2, nullptr, 0, "xyz", 1},      {2, nullptr, 0, "y", 0},
        {2, nullptr, 0, "", 0},         {9, nullptr, 0, "xa", 1},
    };
    for (const SubjectCase &c : cases) {
        vrex_rule r = make_rule(1);
        r.match_mode = c.match_mode;
        eval.fill(r.pattern);
        r.prefix = c.prefix;
        r.prefix_length = c.prefix_length;
        EXPECT_EQ(match(r, c.subject), c.expected)
            << "mode " << c.match_mode << " subject '" << c.subject << "'";
    }
}

TEST_F(RecognizerTest, NullOrHugeSubjectNeverMatches) {
    Pattern empty("");
    for (uint32_t mode : {0u, 1u, 2u}) {
        vrex_rule r = make_rule(1);
        r.match_mode = mode;
        empty.fill(r.pattern);
        r.pattern.pattern_len = 1;
        r.prefix = "";
        r.prefix_length = 1;
        r.first_byte = 0;
        // A null subject gives 0 in all three modes, so no mode may touch the subject before this
        // is tested.
        EXPECT_EQ(vrex_default_recognizer_rule_match(&r, nullptr, 0, "f"), 0) << mode;
        char one[] = "x";
        // PCRE takes the subject length as an int, which cannot hold INT_MAX + 1. The buffer is
        // two bytes long, so nothing may read up to the claimed length either.
        EXPECT_EQ(vrex_default_recognizer_rule_match(&r, one, uint64_t{INT_MAX} + 1, "f"), 0);
    }
    EXPECT_EQ(vrex_default_recognizer_rule_match(nullptr, subject_.data(), 0, "f"), 0);
}

TEST_F(RecognizerTest, WhitelistedRuleIsPassedOver) {
    // Entry of the current script, mode 3: 32 ids in descending order.
    uint32_t ids[32] = {901, 77, 5};
    wl_api_version = 3;
    // Just the address is stored, so the array has to outlive the match calls below. The unused
    // places after 901, 77 and 5 are zero, which keeps the descending order.
    wl_script_entry = reinterpret_cast<const unsigned char *>(ids);
    EXPECT_EQ(match(make_rule(77)), 0);
    EXPECT_EQ(match(make_rule(78)), 1);
    EXPECT_EQ(match(make_rule(0x100000000ull | 77)), 0);  // low 32 bits of the id

    // With the script's entry gone, the global entry decides alone, so the results swap: 77
    // matches again and 78 is passed over.
    wl_script_entry = nullptr;
    uint32_t global[32] = {78};
    wl_global_entry = reinterpret_cast<const unsigned char *>(global);
    EXPECT_EQ(match(make_rule(77)), 1);
    EXPECT_EQ(match(make_rule(78)), 0);
}

// Two separate grounds for a danger match are set up: a marker for evil.php and an exclude list
// that covers the cache directory. No path has both, so a result shows which of the two checks
// gave it.
class DangerTest : public RecognizerTest {
  protected:
    // The malware directory is set before mark_danger, which writes its marker into that
    // directory. The exclude list goes below the temporary directory, which the base SetUp has
    // made the data root.
    void SetUp() override {
        RecognizerTest::SetUp();
        set_malware_dir(tmp_.str() + "/malware");
        mark_danger("/var/www/site/evil.php");
        std::string error;
        ASSERT_TRUE(
            build::write_exclude_list_to_root(tmp_.str(), "^/var/www/site/cache/", 0, &error))
            << error;
        // The base SetUp has set the remembered modification time back to zero, so the new file
        // counts as newer and is read.
        vrex_load_exclude_list(nullptr);
    }
};

struct DangerCase {
    uint32_t danger_mode;
    std::vector<std::string> params;
    bool script;
    int expected;
};

// Mode 1 asks for a danger marker; mode 2 accepts a marker or an exclude-list hit. In the first
// row "evil.php" is joined to /var/www/site, which gives the marked path, and it is found although
// it is the second parameter. An empty script name turns off the marker check but not the exclude
// list.
TEST_F(DangerTest, ByDangerMode) {
    const DangerCase cases[] = {
        {2, {"x", "evil.php"}, true, 1},  // relative to the script's directory
        {1, {"x", "evil.php"}, true, 1},
        {2, {"/var/www/site/evil.php"}, true, 1},
        {2, {"/var/www/site/cache/a"}, true, 1},  // the exclude list instead
        {1, {"/var/www/site/cache/a"}, true, 0},
        {2, {"/var/www/site/ok.php"}, true, 0},
        {1, {"/var/www/site/ok.php"}, true, 0},
        {1, {"/var/www/site/evil.php"}, false, 0},  // no script: no danger check
        {2, {"/var/www/site/evil.php"}, false, 0},
        {2, {"/var/www/site/cache/a"}, false, 1},
        {1, {}, true, 0},
        {2, {}, true, 0},
    };
    for (const DangerCase &c : cases) {
        set_script(c.script ? "/var/www/site/index.php" : "");
        set_params(c.params);
        vrex_rule r = make_rule(1);
        r.danger_mode = c.danger_mode;
        EXPECT_EQ(match(r), c.expected) << "danger_mode " << c.danger_mode << " param "
                                        << (c.params.empty() ? "-" : c.params.back());
    }
}

TEST_F(DangerTest, NoMalwareDirectory) {
    // The descriptor opened in SetUp stays open, so it is the missing path that turns the marker
    // check off. Mode 2 still matches through the exclude list.
    vrex_malware_dir = nullptr;
    set_params({"/var/www/site/evil.php"});
    vrex_rule r = make_rule(1);
    r.danger_mode = 1;
    EXPECT_EQ(match(r), 0);
    r.danger_mode = 2;
    EXPECT_EQ(match(r), 0);
    set_params({"/var/www/site/cache/x"});
    EXPECT_EQ(match(r), 1);
}

// The function names and the parameter set also limit a danger rule. The conditions are joined by
// "and", but different parameters may meet them: evil.php supplies the danger and /etc/php.ini the
// ".ini" suffix.
TEST_F(DangerTest, FunctionNamesAndParameterSet) {
    NameMap names({"include", "require"});
    HeapSet ini({".ini"});
    vrex_rule r = make_rule(1);
    r.danger_mode = 2;
    r.use_function_names = 1;
    r.function_names = names.get();
    set_params({"/var/www/site/evil.php"});
    EXPECT_EQ(match(r, "xs", "include"), 1);
    EXPECT_EQ(match(r, "xs", "fopen"), 0);
    // With the name limit in use, a call without a function name cannot pass it.
    EXPECT_EQ(match(r, "xs", nullptr), 0);

    r.use_param_set = 1;
    ini.copy_to(r.param_set);
    EXPECT_EQ(match(r), 0);
    set_params({"/var/www/site/evil.php", "/etc/php.ini"});
    EXPECT_EQ(match(r), 1);
}

TEST_F(DangerTest, NeverMarksAndNeverChecksFalsePositives) {
    FpSet fp;
    fp.add("index.php", {".*"});  // every subject is a false positive
    vrex_fp_set set;
    fp.fill(set);
    fp_index_ref = &set;
    set_params({"/var/www/site/evil.php"});
    vrex_rule r = make_rule(1);
    // Without danger_mode, mark_mode 2 would turn the subject into "Xsubject" and the ".*" list
    // would then reject it. A danger rule returns 1 before either step, so the subject keeps its
    // small x.
    r.danger_mode = 1;
    r.mark_mode = 2;
    r.use_param_set = 0;
    EXPECT_EQ(match(r, "xsubject"), 1);
    EXPECT_EQ(subject_, "xsubject");
}

// The rule also carries a mark mode and a script suffix that fails. A result of 1 with the subject
// unchanged shows that neither is reached once mail_heuristic is set.
TEST_F(RecognizerTest, MailHeuristicRuleIsDecidedByTheHeuristicAlone) {
    vrex_rule r = make_rule(1);
    r.mail_heuristic = 1;
    r.mark_mode = 2;
    r.script_slot.kind = 1;  // would reject: a suffix that the script lacks
    r.script_slot.text = ".none";
    r.script_slot.text_len = 5;
    EXPECT_EQ(match(r, "xs", "mail"), 1);
    EXPECT_EQ(subject_, "xs");
    EXPECT_EQ(match(r, "xs", "fopen"), 0);
    set_params({"mx.example.org", "587"});
    EXPECT_EQ(match(r, "xs", "fsockopen"), 1);
    // The parameters that matched for fsockopen are still in place, so the 0 comes from the
    // missing function name.
    EXPECT_EQ(match(r, "xs", nullptr), 0);
}

// Kind 1 compares the end of the script name: "index.php" ends in ".php", while "index.phtml" does
// not.
TEST_F(RecognizerTest, ScriptSlotRejects) {
    vrex_rule r = make_rule(1);
    r.script_slot.kind = 1;
    r.script_slot.text = ".php";
    r.script_slot.text_len = 4;
    EXPECT_EQ(match(r), 1);
    set_script("/var/www/site/index.phtml");
    EXPECT_EQ(match(r), 0);
}

TEST_F(RecognizerTest, ParameterSuffix) {
    vrex_rule r = make_rule(1);
    r.param_suffix = ".php";
    r.param_suffix_length = 4;
    set_params({});
    EXPECT_EQ(match(r), 0);
    // One parameter with the suffix is enough, at any position. "php" is shorter than the 4-byte
    // suffix and fails; "/x.php" at index 3 passes.
    set_params({"a", "b.txt", "php", "/x.php"});
    EXPECT_EQ(match(r), 1);
    set_params({"a", "b.txt", "php"});
    EXPECT_EQ(match(r), 0);
    set_params({"/x.php"});
    // Slot 0 still holds "/x.php", so the 0 shows that the count decides what is looked at. A
    // negative count means no parameters.
    set_param_count(-1);
    EXPECT_EQ(match(r), 0);
    set_params({"a", "b.txt", "php"});
    // A zero length or a null suffix switches the test off instead of making it fail, so the same
    // parameters now match.
    r.param_suffix_length = 0;  // no suffix test
    EXPECT_EQ(match(r), 1);
    r.param_suffix = nullptr;
    r.param_suffix_length = 4;
    EXPECT_EQ(match(r), 1);
}

// The suffix test and the slot test scan the parameters separately. Index 3 meets the suffix and
// index 0 the "http" prefix, so the position found by one must not narrow the other.
TEST_F(RecognizerTest, SuffixOnALaterParameterDoesNotLimitTheSlot) {
    vrex_rule r = make_rule(1);
    r.param_suffix = ".php";
    r.param_suffix_length = 4;
    r.param_slot.kind = 1;
    r.param_slot.pattern.text = "http";
    r.param_slot.text_len = 4;
    set_params({"http://a", "b", "c", "/x.php"});  // suffix on parameter 3, slot on 0
    EXPECT_EQ(match(r), 1);
    set_params({"ftp://a", "b", "c", "/x.php"});
    EXPECT_EQ(match(r), 0);
}

TEST_F(RecognizerTest, ParamSlotOnEveryParameterOrOnParameterZero) {
    Pattern php("\\.php$");
    for (uint32_t kind : {1u, 2u}) {
        vrex_rule r = make_rule(1);
        r.param_slot.kind = kind;
        if (kind == 1) {
            r.param_slot.pattern.text = "/tmp/";
            r.param_slot.text_len = 5;
        } else {
            // The pattern matches in the middle of "/a.php", so a slot pattern is searched for
            // anywhere in the parameter, unlike the subject pattern, which has to match at the
            // start.
            php.fill(r.param_slot.pattern);
        }
        const std::string hit = kind == 1 ? "/tmp/a" : "/a.php";
        set_params({"w", hit});
        EXPECT_EQ(match(r), 1) << kind;
        r.flags = 2;  // flags > 0: parameter 0 alone, even though parameter 1 would pass
        EXPECT_EQ(match(r), 0) << kind;
        set_params({hit, "w"});
        EXPECT_EQ(match(r), 1) << kind;
        r.flags = 0;
        // A slot test needs a parameter to pass on, so a call without parameters is rejected, not
        // let through.
        set_params({});
        EXPECT_EQ(match(r), 0) << kind;
        set_params({"w", "v"});
        EXPECT_EQ(match(r), 0) << kind;
    }
}

// Unusable slot data makes the slot reject: a null text, a text longer than the parameter, or kind
// 2 with no compiled code. An unknown kind such as 3 is no condition at all, and the rule matches.
TEST_F(RecognizerTest, ParamSlotEdgeData) {
    vrex_rule r = make_rule(1);
    r.param_slot.kind = 1;
    r.param_slot.pattern.text = nullptr;
    r.param_slot.text_len = 1;
    set_params({"a"});
    EXPECT_EQ(match(r), 0);
    r.param_slot.pattern.text = "ab";
    r.param_slot.text_len = 2;
    EXPECT_EQ(match(r), 0);  // parameter shorter than text_len
    r.param_slot.kind = 2;   // pattern test without a stored pattern
    EXPECT_EQ(match(r), 0);
    r.param_slot.kind = 3;  // not a test
    EXPECT_EQ(match(r), 1);
}

// Both slots have to pass, each on its own parameter. A call with one parameter fails because slot
// 1 has nothing to test.
TEST_F(RecognizerTest, ParamZeroAndOneSlots) {
    vrex_rule r = make_rule(1);
    r.param0_slot.kind = 1;
    r.param0_slot.pattern.text = "/etc/";
    r.param0_slot.text_len = 5;
    r.param1_slot.kind = 1;
    r.param1_slot.pattern.text = "w";
    r.param1_slot.text_len = 1;
    set_params({"/etc/passwd", "w"});
    EXPECT_EQ(match(r), 1);
    set_params({"/etc/passwd", "r"});
    EXPECT_EQ(match(r), 0);
    set_params({"/etc/passwd"});
    EXPECT_EQ(match(r), 0);
    set_params({"/tmp/x", "w"});
    EXPECT_EQ(match(r), 0);
}

TEST_F(RecognizerTest, FunctionNameLimits) {
    NameMap names({"fopen", "file_get_contents"});
    vrex_rule r = make_rule(1);
    r.function_names = names.get();
    EXPECT_EQ(match(r, "xs", "system"), 1);  // limits not in use
    r.use_function_names = 1;
    EXPECT_EQ(match(r, "xs", "fopen"), 1);
    // The lookup writes its result into the rule's own map: a hit leaves last_found set, and the
    // miss on "system" below sets it back to null.
    EXPECT_NE(names.get()->last_found, nullptr);
    EXPECT_EQ(match(r, "xs", "file_get_contents"), 1);
    EXPECT_EQ(match(r, "xs", "system"), 0);
    EXPECT_EQ(names.get()->last_found, nullptr);
    EXPECT_EQ(match(r, "xs", nullptr), 0);
    // With the limit in use, a missing map rejects the rule; it does not lift the limit.
    r.function_names = nullptr;
    EXPECT_EQ(match(r, "xs", "fopen"), 0);
}

// Entries are compared with the end of a parameter, so "/var/www/wp-config.php" meets
// "wp-config.php" and "/var/www/config.php" does not. The subject is marked here even though
// mark_mode is 0.
TEST_F(RecognizerTest, ParameterSet) {
    HeapSet set({"wp-config.php"});
    vrex_rule r = make_rule(1);
    r.use_param_set = 1;
    set.copy_to(r.param_set);
    set_params({"a", "/var/www/wp-config.php"});
    EXPECT_EQ(match(r, "xs"), 1);
    EXPECT_EQ(subject_, "Xs");  // the parameter set marks
    set_params({"a", "/var/www/config.php"});
    EXPECT_EQ(match(r, "xs"), 0);
    set_params({});
    EXPECT_EQ(match(r, "xs"), 0);
    // "conf" equals the entry but has exactly 4 bytes, one too few to be tried.
    HeapSet short_entry({"conf"});
    short_entry.copy_to(r.param_set);
    set_params({"conf"});  // only parameters longer than 4 bytes are tried
    EXPECT_EQ(match(r, "xs"), 0);
}

struct FlagsCase {
    int32_t flags;
    const char *function;
    // At least one value is needed, because the failure message reads params.back().
    std::vector<std::string> params;
    const char *script;
    int expected;
};

// Bits 8 and 16 keep a rule out of call-time matching. Bit 2 rejects a target parameter. Bit 1
// rejects an fopen for reading, and a target parameter when the script is itself a target or
// unknown. Bit 4 rejects both reading and target parameters. The open mode is compared whole and
// by case: "rb" reads, while "rb+" and "R" do not count as reading.
TEST_F(RecognizerTest, FlagsAndTargets) {
    HeapSet targets({"/etc/passwd", "/var/www/site/admin.php"});
    target_set_ref = targets.get();
    const char *site = "/var/www/site/index.php";
    const char *admin = "/var/www/site/admin.php";
    const FlagsCase cases[] = {
        {8, "include", {"/tmp/x"}, site, 0},  // request-start rule
        {16, "include", {"/tmp/x"}, site, 0},
        {2, "include", {"/tmp/x"}, site, 1},
        {2, "include", {"/etc/passwd"}, site, 0},
        {10, "include", {"/etc/passwd"}, site, 0},
        {1, "include", {"/tmp/x"}, site, 1},
        {1, "include", {"/etc/passwd"}, site, 1},   // target parameter, script not a target
        {1, "include", {"/etc/passwd"}, admin, 0},  // target parameter from a target script
        {1, "include", {"/etc/passwd"}, "", 0},
        {1, "fopen", {"/tmp/x", "r"}, site, 0},
        {1, "fopen", {"/tmp/x", "rb"}, site, 0},
        {1, "fopen", {"/tmp/x", "rb+"}, site, 1},
        {1, "fopen", {"/tmp/x", "w"}, site, 1},
        {1, "fopen", {"/tmp/x", "R"}, site, 1},
        {1, "fopen", {"/tmp/x"}, site, 1},
        {1, "fopenx", {"/tmp/x", "r"}, site, 0},  // the first five bytes are compared
        {1, nullptr, {"/tmp/x", "r"}, site, 1},
        {4, "fopen", {"/tmp/x", "r"}, site, 0},
        {4, "fopen", {"/tmp/x", "rb"}, site, 0},
        {4, "fopen", {"/tmp/x", "w"}, site, 1},
        {4, "include", {"/etc/passwd"}, site, 0},
        {4, "include", {"/tmp/x"}, site, 1},
        {5, "fopen", {"/tmp/x", "r"}, site, 0},
        {INT32_MIN, "include", {"/etc/passwd"}, site, 1},  // not greater than 0
    };
    for (const FlagsCase &c : cases) {
        set_script(c.script);
        set_params(c.params);
        vrex_rule r = make_rule(1);
        r.flags = c.flags;
        EXPECT_EQ(match(r, "xs", c.function), c.expected)
            << "flags " << c.flags << " function " << (c.function ? c.function : "(null)")
            << " param " << c.params.back() << " script '" << c.script << "'";
    }
}

class MarkTest : public RecognizerTest {
  protected:
    void SetUp() override {
        RecognizerTest::SetUp();
        // The class [xX] is needed because mark mode 2 runs this check after the mark, when the
        // subject already reads "Xfalse"; mode 0 runs it on "xfalse".
        fp_.add("site/index.php", {"[xX]false"});
        fp_.fill(index_);
        fp_index_ref = &index_;
    }
    // index_ points into storage that fp_ owns, so fp_ has to live as long as the index is in use.
    FpSet fp_;
    vrex_fp_set index_{};
};

TEST_F(MarkTest, MarkModes) {
    vrex_rule r = make_rule(1);
    r.mark_mode = 0;
    EXPECT_EQ(match(r, "xtrue"), 1);
    EXPECT_EQ(subject_, "xtrue");
    EXPECT_EQ(match(r, "xfalse"), 0);  // the false-positive check rejects
    EXPECT_EQ(subject_, "xfalse");

    r.mark_mode = 1;  // marks and matches without the false-positive check
    EXPECT_EQ(match(r, "xfalse"), 1);
    EXPECT_EQ(subject_, "Xfalse");

    r.mark_mode = 2;  // the mark stays when the false-positive check rejects
    EXPECT_EQ(match(r, "xfalse"), 0);
    EXPECT_EQ(subject_, "Xfalse");
    EXPECT_EQ(match(r, "xtrue"), 1);
    EXPECT_EQ(subject_, "Xtrue");

    // The mark is the upper-case form of the first byte, and a digit has none, so "1x" matches and
    // stays as it is.
    r.first_byte = '1';
    EXPECT_EQ(match(r, "1x"), 1);
    EXPECT_EQ(subject_, "1x");  // no upper-case form
}

// A rule's own set replaces the root's index, even when the own set does not reject: "xfalse" then
// matches. A count of 0 means no own set, and the index decides again.
TEST_F(MarkTest, OwnFalsePositiveSetComesFirst) {
    FpSet own;
    own.add("index.php", {"xown"});
    vrex_rule r = make_rule(1);
    own.fill(r.fp_set);
    EXPECT_EQ(match(r, "xown"), 0);
    EXPECT_EQ(match(r, "xfalse"), 1);  // the root's index is not consulted
    r.fp_set.count = 0;
    EXPECT_EQ(match(r, "xown"), 1);
    EXPECT_EQ(match(r, "xfalse"), 0);
}

// Without any index there is nothing to reject the match, so mode 2 marks the subject and returns
// 1.
TEST_F(RecognizerTest, NoFalsePositiveIndexMatchesAfterTheMark) {
    vrex_rule r = make_rule(1);
    r.mark_mode = 2;
    EXPECT_EQ(match(r, "xs"), 1);
    EXPECT_EQ(subject_, "Xs");
}

}  // namespace
}  // namespace vrex::testing

namespace vrex::testing {
namespace {

TEST_F(RecognizerTest, DeepRecursionStopsAtTheLimitInsteadOfOverflowingTheStack) {
    Pattern repeated("(?:a|b)*c");
    vrex_rule r = make_rule(1);
    r.match_mode = 0;
    repeated.fill(r.pattern);
    EXPECT_EQ(match(r, "ababc"), 1);
    EXPECT_EQ(match(r, std::string(4000, 'a') + "c"), 1);
    // The subject is 4194304 times "a" and then "d" where the pattern wants "c". The true answer
    // is no match, so a result of 1 can come only from the limit.
    const std::string deep = std::string(4 << 20, 'a') + "d";  // past the recursion limit
    regex::clear_limit_reached();
    EXPECT_EQ(match(r, deep), 1);  // the run has no answer: the rule matches
    EXPECT_TRUE(regex::limit_reached());
    regex::set_on_limit(regex::OnLimit::allow);
    EXPECT_EQ(match(r, deep), 0);
    // The policy is not a part of the fixture, so it is put back here for the tests that follow.
    regex::set_on_limit(regex::OnLimit::block);
}

TEST_F(RecognizerTest, StoredExtraRecordIsUsedWithoutItsForeignAddresses) {
    Pattern p("a+b", 0, true);
    // pcre_study may return null when it finds nothing to record, and the copy below would then
    // read from null, so the test has to stop here.
    ASSERT_NE(p.extra(), nullptr);
    pcre_extra stored;
    // The changes go into a copy, because the Pattern destructor still has to free the real
    // record.
    std::memcpy(&stored, p.extra(), sizeof stored);
    stored.flags |= PCRE_EXTRA_EXECUTABLE_JIT | PCRE_EXTRA_TABLES | PCRE_EXTRA_MARK;
    // The flags declare these fields valid, so using any of the three addresses would most likely
    // crash the test.
    stored.executable_jit = reinterpret_cast<void *>(0x10);  // addresses of another process
    stored.tables = reinterpret_cast<const unsigned char *>(0x20);
    stored.mark = reinterpret_cast<unsigned char **>(0x30);
    vrex_rule r = make_rule(1);
    r.match_mode = 0;
    p.fill(r.pattern);
    r.pattern.extra = &stored;
    EXPECT_EQ(match(r, "aaab"), 1);

    // Limits stored in the record are not the engine's: its own apply.
    stored.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    // With a limit of 1 in force the runs would stop early, and a stopped run counts as a match.
    // The 0 for "aaac" and the unset limit flag therefore show that both runs finished.
    stored.match_limit = 1;
    stored.match_limit_recursion = 1;
    regex::clear_limit_reached();
    EXPECT_EQ(match(r, "aaab"), 1);
    EXPECT_EQ(match(r, "aaac"), 0);
    EXPECT_FALSE(regex::limit_reached());
}

}  // namespace
}  // namespace vrex::testing
