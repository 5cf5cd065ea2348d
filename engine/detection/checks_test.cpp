// Mail heuristic, parameter and script slots, false-positive lists.
#include "detection/checks.h"

#include <cstring>
#include <string>
#include <vector>

#include "context/params.h"
#include "context/script.h"
#include "database/loader.h"
#include "detection/detection_testutil.h"

namespace vrex::testing {
namespace {

// Pins the exact 0 or 1 that the mail heuristic, the parameter and script slots and the
// false-positive lists answer. The checks take the call's parameters and the script name from
// shared state, so a test calls set_params or set_script first and then the check. That state
// stays in force until it is set again, and some tests make many checks on one setting. Slots and
// rules are built by hand, which allows lengths and pointers that disagree with each other.
class ChecksTest : public DetectionTest {};

// One hooked call: params holds the arguments in order as text, and an empty string stands for an
// argument that PHP passes as null or false.
struct MailCase {
    const char *name;
    std::vector<std::string> params;
    int expected;
};

// Rows differ in where the port comes from. "65561" counts as mail because the port is cut to 16
// bits: 65561 - 65536 = 25. "2.5e1" is an int argument of 25, but inside an address it is read
// only up to the dot. An fsockopen call without a second parameter hands -1 on as the port, so
// only the address can supply one.
TEST_F(ChecksTest, MailHeuristicTable) {
    const MailCase cases[] = {
        {"mail", {}, 1},
        {"fsockopen", {"smtp.example.org", "587"}, 1},
        {"fsockopen", {"smtp.example.org", "25"}, 1},
        {"fsockopen", {"smtp.example.org", "465"}, 1},
        {"fsockopen", {"smtp.example.org", "80"}, 0},
        {"fsockopen", {"smtp.example.org", ""}, 0},
        {"fsockopen", {"smtp.example.org"}, 0},
        {"pfsockopen", {"smtp.example.org", "25x"}, 0},  // PHP refuses the port
        {"pfsockopen", {"smtp.example.org", "x25"}, 0},
        {"fsockopen", {"127.0.0.1", "2.5e1"}, 1},
        {"fsockopen", {"127.0.0.1", " 25 "}, 1},
        {"fsockopen", {"127.0.0.1", "65561"}, 1},
        {"fsockopen", {"127.0.0.1:25"}, 1},
        {"fsockopen", {"127.0.0.1:25", ""}, 1},  // null or false: port 0
        {"fsockopen", {"tcp://127.0.0.1:25", "-1"}, 1},
        {"fsockopen", {"ssl://smtp.example.org", "465"}, 1},
        {"fsockopen", {"127.0.0.1:80", "25"}, 0},  // "127.0.0.1:80:25" goes to 80
        {"fsockopen", {"unix:///run/smtp", "25"}, 0},
        {"socket_connect", {"sock", "10.0.0.1", "2.5e1"}, 1},
        {"socket_connect", {"sock", "10.0.0.1", "65561"}, 1},
        {"socket_connect", {"sock", "10.0.0.1", "25"}, 1},
        {"socket_connect", {"sock", "10.0.0.1"}, 0},
        {"stream_socket_client", {"mail.example.org:465"}, 1},
        {"stream_socket_client", {"tcp://mail.example.org:465"}, 1},
        {"stream_socket_client", {"tcp://[::ffff:127.0.0.1]:25"}, 1},
        {"stream_socket_client", {"udp://127.0.0.1:25"}, 1},
        {"stream_socket_client", {"tls://mail.example.org:587"}, 1},
        {"stream_socket_client", {"tcp://127.0.0.1:2.5e1"}, 0},  // atoi: port 2
        {"stream_socket_client", {"mail.example.org"}, 0},
        {"stream_socket_client", {""}, 0},
        {"stream_socket_client", {}, 0},
        {"Mail", {}, 0},
        {"mailx", {}, 0},
        {"fopen", {"a", "25"}, 0},
        {"fsockopenx", {"smtp.example.org", "25"}, 0},
        {"socket", {"sock", "10.0.0.1", "25"}, 0},
        {"s", {}, 0},
        {"", {}, 0},
    };
    for (const MailCase &c : cases) {
        set_params(c.params);
        EXPECT_EQ(vrex_check_mail_heuristic(c.name), c.expected)
            << c.name << " with " << c.params.size() << " parameters";
    }
    // The null name has to be turned away before the switch in may_send_mail reads name[0].
    EXPECT_EQ(vrex_check_mail_heuristic(nullptr), 0);
}

// With 300 host letters the colon is at offset 300 and the port at 301, so a reader that stopped
// after 256 bytes would find no port and answer 0.
TEST_F(ChecksTest, MailHeuristicReadsTheWholeAddress) {
    // Padding in front of the port does not hide it.
    set_params({std::string(300, 'h') + ":25"});
    EXPECT_EQ(vrex_check_mail_heuristic("stream_socket_client"), 1);
    set_params({"tcp://" + std::string(900, 'h') + ":587"});
    EXPECT_EQ(vrex_check_mail_heuristic("stream_socket_client"), 1);
}

// The zeros must not turn the number octal either: 025 would be 21, no mail port. The last row
// pads 80 in the same way and expects 0, which shows that the number decides and not the padding.
TEST_F(ChecksTest, MailHeuristicReadsWholePortParameters) {
    // A port parameter is read whole, however many leading zeros or blanks
    // come before the number.
    const std::string zeros = std::string(300, '0') + "25";
    const std::string blanks = std::string(300, ' ') + "587";
    const MailCase cases[] = {
        {"fsockopen", {"smtp.example.org", zeros}, 1},
        {"pfsockopen", {"smtp.example.org", blanks}, 1},
        {"socket_connect", {"sock", "10.0.0.1", zeros}, 1},
        {"fsockopen", {"smtp.example.org", std::string(300, '0') + "80"}, 0},
    };
    for (const MailCase &c : cases) {
        set_params(c.params);
        EXPECT_EQ(vrex_check_mail_heuristic(c.name), c.expected) << c.name;
    }
}

// Builds a slot of the text kind. The length is passed apart from the text so that tests can give
// zero, negative or mismatched lengths; the slot keeps the pointer, so the text must outlive it.
vrex_pattern_slot text_slot(const char *text, int32_t len) {
    vrex_pattern_slot s;
    // Zeroes the whole record, so a field that a test leaves alone has a known value.
    std::memset(&s, 0, sizeof s);
    s.kind = 1;
    s.text_len = len;
    s.pattern.text = text;
    return s;
}

// Builds a slot of the pattern kind from p. The tests declare the Pattern before the slot, so it
// outlives the slot filled from it.
vrex_pattern_slot pattern_slot(const Pattern &p) {
    vrex_pattern_slot s;
    std::memset(&s, 0, sizeof s);
    s.kind = 2;
    p.fill(s.pattern);
    return s;
}

TEST_F(ChecksTest, ParamFop) {
    vrex_pattern_slot empty;
    std::memset(&empty, 0, sizeof empty);
    EXPECT_EQ(vrex_precheck_param_fop(&empty, 0), 1);  // no condition, even without parameters
    // A kind that is neither text nor pattern is answered before the parameter is looked up, so
    // index 5 need not exist.
    empty.kind = 7;
    EXPECT_EQ(vrex_precheck_param_fop(&empty, 5), 1);

    const vrex_pattern_slot http = text_slot("http", 4);
    set_params({"htt"});
    EXPECT_EQ(vrex_precheck_param_fop(&http, 0), 0);  // shorter than text_len
    // These two parameters serve the checks below, up to the change of the count at the end.
    set_params({"http://x", "ftp://y"});
    EXPECT_EQ(vrex_precheck_param_fop(&http, 0), 1);
    EXPECT_EQ(vrex_precheck_param_fop(&http, 1), 0);
    EXPECT_EQ(vrex_precheck_param_fop(&http, 2), 0);  // no such parameter
    EXPECT_EQ(vrex_precheck_param_fop(&http, -1), 0);
    EXPECT_EQ(vrex_precheck_param_fop(&http, 10), 0);

    // A comparison of zero bytes is equal, so an existing parameter passes whatever its text. The
    // script slot differs: there a text_len of 0 answers 0.
    const vrex_pattern_slot zero = text_slot("zzz", 0);
    EXPECT_EQ(vrex_precheck_param_fop(&zero, 1), 1);  // nothing to compare
    // A negative length must be rejected before the cast to size_t, which would make it a huge
    // count.
    const vrex_pattern_slot negative = text_slot("h", -1);
    EXPECT_EQ(vrex_precheck_param_fop(&negative, 0), 0);
    const vrex_pattern_slot null_text = text_slot(nullptr, 2);
    EXPECT_EQ(vrex_precheck_param_fop(&null_text, 0), 0);

    Pattern ftp("ftp:");
    const vrex_pattern_slot pat = pattern_slot(ftp);
    EXPECT_EQ(vrex_precheck_param_fop(&pat, 0), 0);
    EXPECT_EQ(vrex_precheck_param_fop(&pat, 1), 1);
    Pattern later("//y");  // unanchored: a match anywhere counts
    const vrex_pattern_slot anywhere = pattern_slot(later);
    EXPECT_EQ(vrex_precheck_param_fop(&anywhere, 1), 1);
    // Parameter 1 matches this pattern, so the 0 comes from pattern_len alone.
    vrex_pattern_slot no_code = pattern_slot(ftp);
    no_code.pattern.pattern_len = 0;
    EXPECT_EQ(vrex_precheck_param_fop(&no_code, 1), 0);
    EXPECT_EQ(vrex_precheck_param_fop(nullptr, 0), 0);

    set_param_count(-3);
    EXPECT_EQ(vrex_precheck_param_fop(&http, 0), 0);
}

// The slot check passes null in place of extra, so the bogus pointer is harmless; reading through
// it would crash. scan_fp_list, in contrast, does hand extra on.
TEST_F(ChecksTest, ParamFopPatternIgnoresStudyData) {
    Pattern p("abc", 0, true);
    vrex_pattern_slot s = pattern_slot(p);
    s.pattern.extra = reinterpret_cast<const void *>(0x1);  // never read
    set_params({"xxabc"});
    EXPECT_EQ(vrex_precheck_param_fop(&s, 0), 1);
}

struct ScriptCase {
    const char *script;
    uint32_t kind;
    const char *text;
    uint64_t text_len;
    int expected;
};

// The text is compared with the end of the name: "/var/www/index.php" has 18 bytes, so ".php" is
// compared from offset 14. Kinds 0 and 5 set no condition and pass even with an empty script name
// and a null text.
TEST_F(ChecksTest, ScriptExtSuffixTable) {
    const ScriptCase cases[] = {
        {"/var/www/index.php", 1, ".php", 4, 1},
        {"/var/www/index.phtml", 1, ".php", 4, 0},
        {"", 1, ".php", 4, 0},
        {"/x.php", 1, nullptr, 4, 0},
        {"/x.php", 1, ".php", 0, 0},
        {"php", 1, ".php", 4, 0},  // longer than the name
        {".php", 1, ".php", 4, 1},
        {"/x.php", 1, "p", 4, 0},  // text shorter than text_len never matches
        {"/x.php", 0, nullptr, 0, 1},
        {"", 5, nullptr, 0, 1},
    };
    for (const ScriptCase &c : cases) {
        set_script(c.script);
        vrex_rule r = make_rule(1);
        r.script_slot.kind = c.kind;
        r.script_slot.text = c.text;
        r.script_slot.text_len = c.text_len;
        EXPECT_EQ(vrex_precheck_script_ext(&r), c.expected)
            << c.script << " kind " << c.kind << " text " << (c.text ? c.text : "(null)");
    }
    EXPECT_EQ(vrex_precheck_script_ext(nullptr), 0);
}

TEST_F(ChecksTest, ScriptExtPattern) {
    Pattern admin("/wp-admin/");
    vrex_rule r = make_rule(1);
    r.script_slot.kind = 2;
    r.script_slot.code = admin.code();
    r.script_slot.pattern_len = 10;
    set_script("/var/www/wp-admin/x.php");
    EXPECT_EQ(vrex_precheck_script_ext(&r), 1);
    set_script("/var/www/x.php");
    EXPECT_EQ(vrex_precheck_script_ext(&r), 0);
    // Back to the script that matched, so that only the zero pattern_len can cause the 0.
    set_script("/var/www/wp-admin/x.php");
    r.script_slot.pattern_len = 0;
    EXPECT_EQ(vrex_precheck_script_ext(&r), 0);
}

// Supplies a set with two script entries and the "***" fallback. Keys are matched as suffixes of
// the script name, so "/var/www/site/a.php" finds "/site/a.php".
class FalsePositiveTest : public ChecksTest {
  protected:
    void SetUp() override {
        ChecksTest::SetUp();
        fp_.add("/site/a.php", {"Aempty", "id=[0-9]+$"})
            .add("/site/b.php", {})
            .add("***", {"Aempty", "safe"});
        // Filled after the last add, so that set_ covers the three entries.
        fp_.fill(set_);
    }
    FpSet fp_;
    vrex_fp_set set_{};
};

// An expected 1 means the value is a known false positive, which keeps a rule from matching.
struct FpCase {
    const char *script;
    const char *value;
    int len;  // the length given with the value: the 'A' rule goes by the text
    int fallback;
    int expected;
};

// A list that is found gives the final answer, even when it is no. The entry for b.php has no
// patterns, so its chain head is null and the lookup goes on as if there were no entry.
TEST_F(FalsePositiveTest, Table) {
    const FpCase cases[] = {
        {"/var/www/site/a.php", "id=12", 5, 0, 1},
        {"/var/www/site/a.php", "id=12x", 6, 0, 0},
        {"/var/www/site/a.php", "xid=12", 6, 0, 0},  // anchored
        {"/var/www/site/a.php", "", 0, 0, 1},        // the 'A' rule: the empty value
        {"/var/www/site/a.php", "", -1, 0, 1},       // ... whatever length comes with it
        {"/var/www/site/a.php", "", 7, 0, 1},
        {"/var/www/site/a.php", "abc", 0, 0, 0},   // a length of 0 is no empty value
        {"/var/www/site/a.php", "safe", 4, 1, 0},  // own list answers, no fallback
        {"/var/www/site/c.php", "safe", 4, 0, 0},  // no entry, no fallback
        {"/var/www/site/c.php", "safe", 4, 1, 1},  // "***" list
        {"/var/www/site/c.php", "", 0, 1, 0},      // 'A' rules do not count in "***"
        {"/var/www/site/b.php", "safe", 4, 1, 1},  // empty own list: the fallback
        {"/var/www/site/b.php", "safe", 4, 0, 0},
    };
    for (const FpCase &c : cases) {
        set_script(c.script);
        EXPECT_EQ(vrex_check_fp_inner(c.value, c.len, c.fallback, &set_), c.expected)
            << c.script << " / \"" << c.value << "\" length " << c.len << " / fallback "
            << c.fallback;
    }
}

// A null value fails the 'A' test, and a length of -1 skips the pattern before it is cast to
// size_t. In both cases the script's own list has answered, so the fallback of 1 changes nothing.
TEST_F(FalsePositiveTest, MissingPiecesAnswerNo) {
    set_script("/var/www/site/a.php");
    EXPECT_EQ(vrex_check_fp_inner(nullptr, 0, 1, &set_), 0);  // null value, length 0
    EXPECT_EQ(vrex_check_fp_inner("id=1", 4, 1, nullptr), 0);
    EXPECT_EQ(vrex_check_fp_inner("id=1", -1, 1, &set_), 0);

    vrex_fp_set no_lists = set_;
    no_lists.lists = nullptr;
    EXPECT_EQ(vrex_check_fp_inner("id=1", 4, 1, &no_lists), 0);

    // With a count of 0 every index found is out of range, for the script's entry and for "***"
    // alike, so "id=1" no longer matches.
    vrex_fp_set short_lists = set_;  // lists shorter than the set: extra entries are empty
    short_lists.count = 0;
    EXPECT_EQ(vrex_check_fp_inner("id=1", 4, 1, &short_lists), 0);
}

// The first check needs fp_index_ref to be null when the test starts.
TEST_F(FalsePositiveTest, CheckFpUsesTheRootIndex) {
    set_script("/var/www/site/a.php");
    EXPECT_EQ(vrex_check_fp("id=5", 4, 0), 0);  // no index bound
    // The global borrows a member of this fixture and is valid only as long as the fixture lives.
    fp_index_ref = &set_;
    EXPECT_EQ(vrex_check_fp("id=5", 4, 0), 1);
    set_script("/elsewhere.php");
    EXPECT_EQ(vrex_check_fp("safe", 4, 0), 0);
    EXPECT_EQ(vrex_check_fp("safe", 4, 1), 1);
    set_script("/var/www/site/a.php");
    EXPECT_EQ(vrex_check_fp("abc", 0, 0), 0);  // the 'A' rule judges the text
    EXPECT_EQ(vrex_check_fp("", -1, 0), 1);
}

TEST_F(FalsePositiveTest, ListsArrayMayBeUnaligned) {
    // The lists array of a set inside an image need not be 8-byte aligned.
    std::vector<unsigned char> raw(sizeof(vrex_rule *) * static_cast<std::size_t>(set_.count) + 1);
    // Copies only the chain heads, one byte into the buffer; the rules they point to stay where
    // they are.
    std::memcpy(raw.data() + 1, set_.lists, raw.size() - 1);
    vrex_fp_set shifted = set_;
    // This pointer must not be indexed directly, as that would be a misaligned read. fp_list_head
    // copies each head out with memcpy instead.
    shifted.lists = reinterpret_cast<vrex_rule **>(raw.data() + 1);
    set_script("/var/www/site/a.php");
    EXPECT_EQ(vrex_check_fp_inner("id=7", 4, 0, &shifted), 1);
}

}  // namespace
}  // namespace vrex::testing
