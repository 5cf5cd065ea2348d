/*
 * Exercises the wrapper around PCRE: how a run is reduced to match, no_match or limit, how the
 * policy reads a limit, how many steps a run may spend, and which text a pattern requires of its
 * subjects. Most patterns are compiled with plain PCRE through an owning helper, and the raw code
 * pointer goes to regex::run. The limit-reached flag and the limit policy outlive a single call,
 * so the tests clear the one before checking it and put the other back. Required text is checked
 * twice, against a table of exact results and against random subjects for which pcre_exec itself
 * decides what matches.
 */
#include "util/regex.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace vrex::testing {
namespace {

using regex::Outcome;

// Owns a compiled pattern and, on request, its study data. Copies are deleted because two owners
// would free the same blocks twice.
struct Compiled {
    explicit Compiled(const std::string &re, bool study = false) {
        const char *error = nullptr;
        int offset = 0;
        code = pcre_compile(re.c_str(), 0, &error, &offset, nullptr);
        // A fatal assertion cannot be used in a constructor, so a failed compile is only recorded
        // and code stays null; the study step below has to test for that.
        EXPECT_NE(code, nullptr) << re << ": " << (error ? error : "");
        // pcre_study also returns null, without an error, when it finds nothing worth recording,
        // so a test that needs extra must check it.
        if (study && code != nullptr) extra = pcre_study(code, 0, &error);
    }
    ~Compiled() {
        if (extra != nullptr) pcre_free_study(extra);
        pcre_free(code);
    }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;
    pcre *code = nullptr;
    pcre_extra *extra = nullptr;
};

// The hostile eval of the issue: a comment opened by '//' over 1500 unclosed
// calls, then a real one, against the high-risk function pattern of the
// example rules (as the region form stores a search: anchored, lazily
// skipping what comes first).
std::string hostile_eval() {
    std::string s = "//";
    for (int i = 0; i < 1500; ++i) s += "system(";
    // The line break ends the '//' comment. The only closing parenthesis stands after it, at the
    // end of a subject of 2 + 1500 * 7 + 14 = 10516 bytes.
    return s + "\nsystem('id');";
}
// The dot in the final \(.*\) does not cross a line break by default. Each of the 1500 calls on
// the first line therefore runs to the end of that line and gives the bytes back one by one, so
// the work grows with the square of the number of calls.
const char kHighRiskCall[] =
    "[\\s\\S]*?(?:(?i)\\b\\(?[\"']*(?:assert(?:_options)?|c(?:hr|reate_function)|e(?:val|x(?:ec|p))"
    "|"
    "f(?:ile(?:group)?|open|puts)|glob|i(?:mage(?:gif|(?:jpe|pn)g|wbmp|xbm)|s_a|ntval)|m(?:d5|kdir)"
    "|"
    "o(?:pendir|rd)|p(?:assthru|open|rev)|(?:read|tmp)file|un(?:pac|lin)k|s(?:tat|ubstr|ystem))"
    "(?:/(?:\\*.*?\\*/|/"
    "[^\\n\\r]*[\\n\\r])|#[^\\n\\r]*[\\n\\r]|[\\s\\x0b])*[\"']*\\)?[\\s\\x0b]*\\(.*\\))";

TEST(Regex, OutcomeOfARun) {
    struct Case {
        const char *what;
        std::string pattern;
        std::string subject;
        int options;
        Outcome want;
    };
    // Twelve groups need 13 offset pairs; pcre_exec returns 0 when the vector is too small for
    // them, and that is still a match. In (a+)+b, forty 'a' can be divided among the repetitions
    // in 2^39 ways, none followed by a 'b'. The two scans over 1048576 spaces want a real answer,
    // so length alone must not use up the budget.
    const std::vector<Case> cases = {
        {"anchored match", "ab+", "abbbc", regex::kAnchored, Outcome::match},
        {"anchored: not at the first byte", "b+", "abbbc", regex::kAnchored, Outcome::no_match},
        {"unanchored search", "b+c", "abbbc", regex::kUnanchored, Outcome::match},
        {"empty subject", "x*", "", regex::kAnchored, Outcome::match},
        {"more captures than the output vector holds", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)",
         "abcdefghijkl", regex::kAnchored, Outcome::match},
        {"catastrophic backtracking", "(a+)+b", std::string(40, 'a'), regex::kAnchored,
         Outcome::limit},
        {"catastrophic backtracking, unanchored", "(a+)+b", std::string(40, 'a'),
         regex::kUnanchored, Outcome::limit},
        {"recursion at every repetition", "(?:a|b)*c", std::string(1 << 20, 'a'), regex::kAnchored,
         Outcome::limit},
        {"a long subject scanned in full", "[\\s\\S]*?(?:system\\s*\\()",
         std::string(1 << 20, ' ') + "system('id')", regex::kAnchored, Outcome::match},
        {"a long subject without the pattern", "[\\s\\S]*?(?:system\\s*\\()",
         std::string(1 << 20, ' '), regex::kAnchored, Outcome::no_match},
        {"the hostile eval", kHighRiskCall, hostile_eval(), regex::kAnchored, Outcome::limit},
    };
    for (const Case &c : cases) {
        Compiled re(c.pattern);
        // Cleared for each case, so that the flag checked below speaks of this run alone.
        regex::clear_limit_reached();
        EXPECT_EQ(regex::run(re.code, nullptr, c.subject, c.options), c.want) << c.what;
        // Checked in both directions: the flag must go up with a limit and stay down for a match
        // or no match.
        EXPECT_EQ(regex::limit_reached(), c.want == Outcome::limit) << c.what;
    }
}

TEST(Regex, MissingInputsAndSubjectsTooLongForPcre) {
    Compiled re("x*");
    EXPECT_EQ(regex::run(nullptr, nullptr, "x", regex::kAnchored), Outcome::no_match);
    // A default string_view has a null data pointer, unlike the empty subject "" in the table
    // above. Since x* matches the empty string, no_match here can only come from the missing data.
    EXPECT_EQ(regex::run(re.code, nullptr, std::string_view(), regex::kAnchored),
              Outcome::no_match);
    // Not read: the length alone decides.
    const char one = 'x';
    regex::clear_limit_reached();
    // pcre_exec takes the length as an int, which cannot hold 2147483648. The outcome is limit and
    // not no_match, which leaves it to the policy whether such a subject counts as a match.
    EXPECT_EQ(regex::run(re.code, nullptr, std::string_view(&one, std::size_t{INT_MAX} + 1),
                         regex::kAnchored),
              Outcome::limit);
    EXPECT_TRUE(regex::limit_reached());
}

TEST(Regex, StoredRecordsGiveTheirStudyDataAlone) {
    Compiled re("a+b", true);
    // Fatal, because the copy below reads through this pointer.
    ASSERT_NE(re.extra, nullptr);
    // A stored record: addresses of another process, its own limits.
    pcre_extra stored;
    std::memcpy(&stored, re.extra, sizeof stored);
    // PCRE looks at a field of pcre_extra only where its flag is set. Without these flags the
    // bogus values below would be ignored anyway and the test would show nothing.
    stored.flags |= PCRE_EXTRA_EXECUTABLE_JIT | PCRE_EXTRA_TABLES | PCRE_EXTRA_MARK |
                    PCRE_EXTRA_CALLOUT_DATA | PCRE_EXTRA_MATCH_LIMIT |
                    PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    stored.executable_jit = reinterpret_cast<void *>(0x10);
    stored.tables = reinterpret_cast<const unsigned char *>(0x20);
    stored.mark = reinterpret_cast<unsigned char **>(0x30);
    stored.callout_data = reinterpret_cast<void *>(0x40);
    // The smallest useful values: a run that took them over in place of its own limits would have
    // next to no budget.
    stored.match_limit = 1;
    stored.match_limit_recursion = 1;
    // At an odd address, as in an image.
    std::vector<unsigned char> image(sizeof stored + 1);
    // One byte past the start of the vector's storage is not aligned for a pcre_extra, so reading
    // the fields in place through a cast pointer would be undefined behaviour.
    std::memcpy(image.data() + 1, &stored, sizeof stored);
    EXPECT_EQ(regex::run(re.code, image.data() + 1, "aaab", regex::kAnchored), Outcome::match);
    EXPECT_EQ(regex::run(re.code, image.data() + 1, "aaac", regex::kAnchored), Outcome::no_match);
    // A record that claims study data it does not have.
    stored.flags = PCRE_EXTRA_STUDY_DATA;
    stored.study_data = nullptr;
    EXPECT_EQ(regex::run(re.code, &stored, "ab", regex::kAnchored), Outcome::match);
}

TEST(Regex, ForeignTablePointerOfAPatternIsNotFollowed) {
    // Caseless matching looks letters up in the character tables, so the result depends on which
    // tables the run uses.
    Compiled re("(?i)AB");
    std::size_t size = 0;
    ASSERT_EQ(pcre_fullinfo(re.code, nullptr, PCRE_INFO_SIZE, &size), 0);
    // A compiled pattern is one contiguous block of the size PCRE reports, so a copy of its bytes
    // can be run as a pattern. Only the copy is altered; the original remains fit for pcre_free.
    std::vector<unsigned char> copy(reinterpret_cast<unsigned char *>(re.code),
                                    reinterpret_cast<unsigned char *>(re.code) + size);
    const uint64_t foreign = 0xdead0000;
    std::memcpy(copy.data() + regex::kTablesAt, &foreign, sizeof foreign);
    // The subject is in the other case, so a match shows that case folding worked with usable
    // tables.
    EXPECT_EQ(regex::run(copy.data(), nullptr, "ab", regex::kAnchored), Outcome::match);
}

TEST(Regex, LimitPolicyDecidesHowALimitIsRead) {
    // Reads shared state, so it holds only while whatever changes the policy before it also
    // restores the default.
    EXPECT_EQ(regex::on_limit(), regex::OnLimit::block);  // the default
    struct Case {
        regex::OnLimit policy;
        Outcome outcome;
        bool counts;
    };
    // The two policies differ in the limit row alone; match and no_match count the same under
    // both.
    for (const Case &c : std::vector<Case>{{regex::OnLimit::block, Outcome::match, true},
                                           {regex::OnLimit::block, Outcome::no_match, false},
                                           {regex::OnLimit::block, Outcome::limit, true},
                                           {regex::OnLimit::allow, Outcome::match, true},
                                           {regex::OnLimit::allow, Outcome::no_match, false},
                                           {regex::OnLimit::allow, Outcome::limit, false}}) {
        regex::set_on_limit(c.policy);
        EXPECT_EQ(regex::counts_as_match(c.outcome), c.counts)
            << static_cast<int>(c.policy) << " " << static_cast<int>(c.outcome);
    }
    // The checks in the loop are not fatal, so this reset is reached even when a case fails.
    regex::set_on_limit(regex::OnLimit::block);
}

TEST(Regex, MatchLimitGrowsWithTheSubjectAndIsSharedOverStarts) {
    EXPECT_EQ(regex::match_limit(0, true), regex::kMatchStepsBase);
    EXPECT_EQ(regex::match_limit(1000, true),
              regex::kMatchStepsBase + 1000 * regex::kMatchStepsPerByte);
    // Unanchored: the budget over the starts, never below the minimum.
    EXPECT_EQ(regex::match_limit(999, false),
              (regex::kMatchStepsBase + 999 * regex::kMatchStepsPerByte) / 1000);
    // The share of each start falls towards kMatchStepsPerByte as the subject grows, so at 2^30
    // bytes the minimum takes over.
    EXPECT_EQ(regex::match_limit(std::size_t{1} << 30, false), regex::kMatchStepsPerStartMin);
    EXPECT_GT(regex::match_limit(SIZE_MAX, true), regex::kMatchStepsBase);  // no overflow
}

TEST(Regex, RequiredTextOfAPattern) {
    struct Case {
        const char *pattern;
        unsigned long options;
        std::string required;  // empty: nothing known
        bool caseless;
    };
    // Among several runs the table wants the longest, and the earlier of two equally long ones:
    // a.b\dccc[x-z]dd gives ccc, and xa{2}bc gives xa, not bc.
    const std::vector<Case> cases = {
        {"(?i)php://(?:std(?:in|out|err)|memory)", 0, "php://", true},
        {"(?:(?i)(?:bzip2|expect|(?:ph|r)ar|z(?:ip|lib))://)", 0, "://", true},
        {"(?:(?i)^data:)", 0, "data:", true},
        {"^(?:/+\\.(?=/))*/+etc/", 0, "etc/", false},  // "/+" is one '/' at least
        {"abc", PCRE_CASELESS, "abc", true},
        {"ab?cd", 0, "cd", false},    // an optional byte splits the run
        {"xa+yzw", 0, "yzw", false},  // a repeated byte ends it
        {"xa{0,3}yz", 0, "yz", false},
        {"xa{2}bc", 0, "xa", false},
        {"\\.php\\b", 0, ".php", false},
        {"a.b\\dccc[x-z]dd", 0, "ccc", false},
        {"wp-config\\.php$", 0, "wp-config.php", false},
        {"0123456789abcdefXYZ", 0, "0123456789abcdef", false},  // at most kMax bytes
        // Nothing known: alternations, verbs, escapes not followed, options changed midway.
        {"abc|def", 0, "", false},
        {"(?:abc|def)", 0, "", false},
        {"(*UTF8)(?i)kelvin", 0, "", false},
        {"\\x2e\\x2E/", 0, "../", false},  // a byte by its code (two digits)
        {"ab\\x4", 0, "", false},
        {"ab\\x{41}cd", 0, "", false},
        {"ab\\101cd", 0, "", false},
        {"\\Qa.b\\E", 0, "", false},
        {"(abc)\\1", 0, "", false},
        {"abc(?-i)def", PCRE_CASELESS, "", false},
        {"abc(?i)def", 0, "", false},
        {"(?x) a b c", 0, "", false},
        {"abc", PCRE_EXTENDED, "", false},
        {"abc", PCRE_UTF8, "", false},
        {"a{,2}b", 0, "", false},
        {"(?#note)abc", 0, "", false},
        {"(?s)(?m)ab.c", 0, "ab", false},  // options that leave literals alone
        {"(?1)xy(ab)", 0, "xy", false},    // a subroutine call is an item of its own
        {"ab(?R)?cd", 0, "ab", false},
        {"", 0, "", false},
    };
    for (const Case &c : cases) {
        // An empty result is the cautious answer: holds() accepts any subject for it, whereas a
        // wrong byte would rule out subjects that do match.
        const regex::RequiredText r = regex::required_text(c.pattern, c.options);
        EXPECT_EQ(std::string(r.text()), c.required) << c.pattern;
        if (!c.required.empty()) {
            EXPECT_EQ(r.caseless, c.caseless) << c.pattern;
        }
    }
}

// Every subject a pattern matches holds the bytes it requires: random
// subjects over an alphabet that meets the patterns' literals often.
TEST(Regex, EveryMatchHoldsTheRequiredText) {
    const std::vector<std::pair<std::string, unsigned long>> patterns = {
        {"(?i)php://(?:in|out)put", 0},
        {"(?:(?i)(?:ph|r)ar://)", 0},
        {"^(?:/+\\.(?=/))*/+etc/", 0},
        {"ab?c+d", 0},
        {"(?<=x)ab\\b:", 0},
        {"P:(?=/)/e", PCRE_CASELESS},
        {"[a-c]{2}ph\\.p", 0},
        {"x?\\x2e\\x2E/", 0},
    };
    // Subjects made of single bytes and pieces of the patterns, some of them
    // in the other case, so that matches happen and near misses too.
    const std::vector<std::string> pieces = {
        "p",     "P",   ":",      "/",     ".",      "a",      "b",      "c",     "x",   "e",
        "E",     " ",   "php://", "PhP:/", "input",  "output", "rar://", "/etc/", "/./", "//",
        "abccd", "acd", "xab:",   "p:/e",  "acph.p", "ph.p",   "..",     "../"};
    // A fixed seed gives the same subjects on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    // The arithmetic wraps at 32 bits by design. The shift drops the low bits, which repeat with
    // short periods in such a generator, and leaves values from 0 to 65535.
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (const auto &[pattern, options] : patterns) {
        const regex::RequiredText required = regex::required_text(pattern, options);
        // Without required bytes holds() would accept everything, and the loop below could not
        // fail.
        ASSERT_NE(required.size, 0) << pattern;
        const char *error = nullptr;
        int offset = 0;
        // Compiled by hand because the helper above passes no options, and one pattern needs
        // PCRE_CASELESS.
        pcre *code =
            pcre_compile(pattern.c_str(), static_cast<int>(options), &error, &offset, nullptr);
        ASSERT_NE(code, nullptr) << pattern;
        int matched = 0;
        for (int i = 0; i < 20000; ++i) {
            std::string subject;
            // Joins zero to five pieces; zero gives the empty subject.
            for (uint32_t k = next() % 6; k > 0; --k) subject += pieces[next() % pieces.size()];
            int ovector[30];
            // Asks PCRE directly, so that the verdict does not come from the code under test.
            const int rc = pcre_exec(code, nullptr, subject.data(),
                                     static_cast<int>(subject.size()), 0, 0, ovector, 30);
            if (rc >= 0) {
                ++matched;
                EXPECT_TRUE(regex::holds(subject, required)) << pattern << " on " << subject;
            }
        }
        // Guards against an empty proof: with no match at all, the check in the loop would never
        // have run.
        EXPECT_GT(matched, 0) << pattern;
        pcre_free(code);
    }
}

TEST(Regex, HoldsFindsTheBytesInEitherCaseWhereCaseless) {
    regex::RequiredText r = regex::required_text("php://", PCRE_CASELESS);
    EXPECT_TRUE(regex::holds("x PHP://input", r));
    EXPECT_TRUE(regex::holds("pHp://", r));
    EXPECT_FALSE(regex::holds("php:/", r));
    EXPECT_FALSE(regex::holds("", r));
    r = regex::required_text("php://", 0);
    EXPECT_FALSE(regex::holds("PHP://input", r));
    EXPECT_TRUE(regex::holds("a php://", r));
    EXPECT_TRUE(regex::holds("anything", regex::RequiredText{}));
    // The scan from a byte without case: at the subject's ends, repeated, or
    // not in the subject at all.
    struct Case {
        const char *pattern, *subject;
        bool holds;
    };
    // In "ab:cab:cd" the ':' at offset 2 is followed by "ca" and fails; the one at offset 6
    // succeeds with the text at offsets 4 to 8. In "b:cd" the ':' has one byte before it where two
    // are needed. "word" consists of letters only, so it offers no byte without case to scan from.
    for (const Case &c : std::vector<Case>{{"ab:cd", "AB:CD", true},
                                           {"ab:cd", "xab:cdx", true},
                                           {"ab:cd", "ab:cab:cd", true},
                                           {"ab:cd", "ab:c", false},
                                           {"ab:cd", "b:cd", false},
                                           {"ab:cd", "abxcd", false},
                                           {"://", "a:/ ://", true},
                                           {"://", "::", false},
                                           {"word", "a WoRd", true},
                                           {"word", "wor", false}}) {
        EXPECT_EQ(regex::holds(c.subject, regex::required_text(c.pattern, PCRE_CASELESS)), c.holds)
            << c.pattern << " in " << c.subject;
    }
}

}  // namespace
}  // namespace vrex::testing
