// The anchored forms of a regex match, run anchored at the first byte, exactly
// when the regex matches somewhere; literals and suffix sets mean their text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/rulec/regex.h"

namespace vrex::rulec {
namespace {

// One subject sits on a limit: the text after "sess_" in the long path is 20 bytes, the least that
// {20,256} takes, while "sess_x" has one.
const std::vector<std::string> kSubjects = {
    "",       "a",    "abc",        "xabc",       "ab\nc", "/var/www/sess_0123456789abcdef0123",
    "sess_x", "x^y",  "[^a]",       "\\A",        "end\n", "AbC",
    "x.php",  ".php", "/a/b.phtml", "a\\Qb^\\Ec",
};

// Here ^ occurs as an anchor and also escaped, in a class, quoted and inside a comment, where
// confirm_form has to leave it alone.
const std::vector<std::string> kRegexes = {
    "abc",           "^abc",      "(?:^|[/\\x5c])sess_[,\\-0-9a-z]{20,256}$",
    "\\Aab",         "x\\^y",     "[\\^x]\\^",
    "[^a]",          "c$",        "(?i)abc",
    "(a)\\1",        "a\\Q^b\\E", "(?#^)b",
    "[[:alpha:]^]c", "(?m)^c",    "b|^a",
};

TEST(Regex, AnchoredFormsMeanSearch) {
    for (const auto &re : kRegexes) {
        for (const auto &s : kSubjects) {
            const int search = pcre_test(re, s, false);
            // A regex that does not compile gives -1 in each form, and the comparisons below would
            // then agree without testing anything.
            ASSERT_GE(search, 0) << re;
            EXPECT_EQ(pcre_test(anchored_search(re), s, true), search) << re << " on " << s;
            EXPECT_EQ(pcre_test(confirm_form(re), s, true), search)
                << confirm_form(re) << " on " << s;
        }
    }
}

// Pins the rewritten text itself, not just its matches; the last case shows that (?m) leaves ^ in
// place.
TEST(Regex, StartAnchorsAreRewrittenOutsideClassesAndQuotes) {
    EXPECT_EQ(confirm_form("^a"), "[\\s\\S]*?(?:(?<![\\s\\S])a)");
    EXPECT_EQ(confirm_form("[^a]\\^"), "[\\s\\S]*?(?:[^a]\\^)");
    EXPECT_EQ(confirm_form("\\Q^\\E"), "[\\s\\S]*?(?:\\Q^\\E)");
    EXPECT_EQ(confirm_form("(?m)^a"), "[\\s\\S]*?(?:(?m)^a)");
}

// Every printable ASCII punctuation byte and the blank.
constexpr const char *kPunct = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// texts matters for Suffixes alone and text for the other kinds; match is the result an unanchored
// search must give.
struct Lowered {
    MatchKind kind;
    std::string text;
    std::vector<std::string> texts;
    std::string subject;
    bool match;
};

TEST(Regex, LoweredMatchers) {
    // The NUL case gives its lengths, since a plain C string would end at the NUL; the pattern
    // itself holds \x00. Dropping the leading blank from the kPunct subject must prevent the
    // match, which shows that the blank counts too.
    const Lowered cases[] = {
        {MatchKind::Literal, "a.b", {}, "xa.by", true},
        {MatchKind::Literal, "a.b", {}, "xaxby", false},
        {MatchKind::Prefix, "/etc/", {}, "/etc/passwd", true},
        {MatchKind::Prefix, "/etc/", {}, "/x/etc/passwd", false},
        {MatchKind::Suffix, ".php", {}, "a.php", true},
        {MatchKind::Suffix, ".php", {}, "a.php\n", false},
        {MatchKind::Suffixes, "", {".php", "/etc/passwd"}, "a.php", true},
        {MatchKind::Suffixes, "", {".php", "/etc/passwd"}, ".php", false},  // not longer than 4
        {MatchKind::Suffixes, "", {".php", "/etc/passwd"}, "/etc/passwd", true},
        {MatchKind::Suffixes, "", {".php", "/etc/passwd"}, "/etc/passwd.bak", false},
        {MatchKind::Literal, std::string("a\0b", 3), {}, std::string("xa\0by", 5), true},
        {MatchKind::Literal, kPunct, {}, "x" + std::string(kPunct) + "y", true},
        {MatchKind::Literal, kPunct, {}, std::string(kPunct).substr(1), false},
        {MatchKind::Prefix, kPunct, {}, std::string(kPunct) + "z", true},
    };
    for (const auto &c : cases) {
        const std::string re = lowered_regex(c.kind, c.text, c.texts);
        EXPECT_EQ(pcre_test(re, c.subject, false), c.match ? 1 : 0) << re << " on " << c.subject;
    }
}

// check_regex returns true for exact and prefilter patterns alike, so hs_exact is what tells them
// apart.
TEST(Regex, HyperscanExactOrPrefilter) {
    Diagnostics diag;
    Regex exact{"ab+c", {}, {}, true};
    Regex backref{"(a)\\1", {}, {}, true};
    ASSERT_TRUE(check_regex(exact, "exact", {}, diag));
    ASSERT_TRUE(check_regex(backref, "backref", {}, diag));
    EXPECT_TRUE(exact.hs_exact);
    EXPECT_FALSE(backref.hs_exact);
    Regex literal{lowered_regex(MatchKind::Literal, kPunct, {}), {}, {}, true};
    ASSERT_TRUE(check_regex(literal, "literal", {}, diag));
    EXPECT_TRUE(literal.hs_exact);
    Regex again{"ab+c", {}, {}, true};
    // {true, true} sets confirm_all and need_hyperscan. The pattern is the one that passed as
    // exact above, so the false comes from confirm_all.
    ASSERT_TRUE(check_regex(again, "confirm", {true, true}, diag));
    EXPECT_FALSE(again.hs_exact);
    EXPECT_FALSE(diag.has_errors());
}

}  // namespace
}  // namespace vrex::rulec
