#include "util/regex.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace vrex::testing {
namespace {

using regex::Outcome;

struct Compiled {
    explicit Compiled(const std::string &re, bool study = false) {
        const char *error = nullptr;
        int offset = 0;
        code = pcre_compile(re.c_str(), 0, &error, &offset, nullptr);
        EXPECT_NE(code, nullptr) << re << ": " << (error ? error : "");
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
    return s + "\nsystem('id');";
}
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
        regex::clear_limit_reached();
        EXPECT_EQ(regex::run(re.code, nullptr, c.subject, c.options), c.want) << c.what;
        EXPECT_EQ(regex::limit_reached(), c.want == Outcome::limit) << c.what;
    }
}

TEST(Regex, MissingInputsAndSubjectsTooLongForPcre) {
    Compiled re("x*");
    EXPECT_EQ(regex::run(nullptr, nullptr, "x", regex::kAnchored), Outcome::no_match);
    EXPECT_EQ(regex::run(re.code, nullptr, std::string_view(), regex::kAnchored),
              Outcome::no_match);
    // Not read: the length alone decides.
    const char one = 'x';
    regex::clear_limit_reached();
    EXPECT_EQ(regex::run(re.code, nullptr, std::string_view(&one, std::size_t{INT_MAX} + 1),
                         regex::kAnchored),
              Outcome::limit);
    EXPECT_TRUE(regex::limit_reached());
}

TEST(Regex, StoredRecordsGiveTheirStudyDataAlone) {
    Compiled re("a+b", true);
    ASSERT_NE(re.extra, nullptr);
    // A stored record: addresses of another process, its own limits.
    pcre_extra stored;
    std::memcpy(&stored, re.extra, sizeof stored);
    stored.flags |= PCRE_EXTRA_EXECUTABLE_JIT | PCRE_EXTRA_TABLES | PCRE_EXTRA_MARK |
                    PCRE_EXTRA_CALLOUT_DATA | PCRE_EXTRA_MATCH_LIMIT |
                    PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    stored.executable_jit = reinterpret_cast<void *>(0x10);
    stored.tables = reinterpret_cast<const unsigned char *>(0x20);
    stored.mark = reinterpret_cast<unsigned char **>(0x30);
    stored.callout_data = reinterpret_cast<void *>(0x40);
    stored.match_limit = 1;
    stored.match_limit_recursion = 1;
    // At an odd address, as in an image.
    std::vector<unsigned char> image(sizeof stored + 1);
    std::memcpy(image.data() + 1, &stored, sizeof stored);
    EXPECT_EQ(regex::run(re.code, image.data() + 1, "aaab", regex::kAnchored), Outcome::match);
    EXPECT_EQ(regex::run(re.code, image.data() + 1, "aaac", regex::kAnchored), Outcome::no_match);
    // A record that claims study data it does not have.
    stored.flags = PCRE_EXTRA_STUDY_DATA;
    stored.study_data = nullptr;
    EXPECT_EQ(regex::run(re.code, &stored, "ab", regex::kAnchored), Outcome::match);
}

TEST(Regex, ForeignTablePointerOfAPatternIsNotFollowed) {
    Compiled re("(?i)AB");
    std::size_t size = 0;
    ASSERT_EQ(pcre_fullinfo(re.code, nullptr, PCRE_INFO_SIZE, &size), 0);
    std::vector<unsigned char> copy(reinterpret_cast<unsigned char *>(re.code),
                                    reinterpret_cast<unsigned char *>(re.code) + size);
    const uint64_t foreign = 0xdead0000;
    std::memcpy(copy.data() + regex::kTablesAt, &foreign, sizeof foreign);
    EXPECT_EQ(regex::run(copy.data(), nullptr, "ab", regex::kAnchored), Outcome::match);
}

TEST(Regex, LimitPolicyDecidesHowALimitIsRead) {
    EXPECT_EQ(regex::on_limit(), regex::OnLimit::block);  // the default
    struct Case {
        regex::OnLimit policy;
        Outcome outcome;
        bool counts;
    };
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
    regex::set_on_limit(regex::OnLimit::block);
}

TEST(Regex, MatchLimitGrowsWithTheSubjectAndIsSharedOverStarts) {
    EXPECT_EQ(regex::match_limit(0, true), regex::kMatchStepsBase);
    EXPECT_EQ(regex::match_limit(1000, true),
              regex::kMatchStepsBase + 1000 * regex::kMatchStepsPerByte);
    // Unanchored: the budget over the starts, never below the minimum.
    EXPECT_EQ(regex::match_limit(999, false),
              (regex::kMatchStepsBase + 999 * regex::kMatchStepsPerByte) / 1000);
    EXPECT_EQ(regex::match_limit(std::size_t{1} << 30, false), regex::kMatchStepsPerStartMin);
    EXPECT_GT(regex::match_limit(SIZE_MAX, true), regex::kMatchStepsBase);  // no overflow
}

}  // namespace
}  // namespace vrex::testing
