/*
 * Checks the choice of scan gates from three sides. Tables of expressions pin down what
 * needed_bytes and worth_gating answer, and Hyperscan itself then scans sample subjects to show
 * that each one it matches holds a needed byte. The last test builds one database with and without
 * gates, loads each into the engine in turn and compares the answers of match_rules call by call.
 * The engine's state is global, so the two databases are loaded one after the other and the call
 * context is reset before each call.
 */
#include "compiler/pd_scan_gate.h"

#include <gtest/gtest.h>
#include <hs/hs.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/pd_testing.h"
#include "database/pd_database.h"
#include "detection/match_rules.h"

namespace vrex::build::pd {
namespace {

// Lists the set in ascending byte order. The word none cannot be mistaken for a set, because a set
// lists a byte once and that word has two n's; an empty set gives an empty string.
std::string bytes_of(const std::optional<ByteSet> &s) {
    if (!s) return "none";
    std::string out;
    for (int b = 0; b < 256; ++b)
        if ((*s)[static_cast<std::size_t>(b)]) out += static_cast<char>(b);
    return out;
}

TEST(ScanGate, NeededBytes) {
    // Ascending, as bytes_of writes them, since the result is compared as text.
    const std::string space = std::string("\t\n\v\f\r \x85\xa0", 8);
    struct Case {
        const char *re;
        unsigned flags;
        std::string want;  // the bytes in ascending order, or "none"
    };
    // In the first case the letters of eval cost 64 each, the optional white space needs nothing
    // and the parenthesis costs 1, so the parenthesis wins. In php the three parts tie at 64, the
    // first is taken, and its other case is added to give Pp.
    const std::vector<Case> cases = {
        {R"(eval\s*\()", 0, "("},
        {R"(\$+\{)", 0, "$"},                     // of two parts of one cost, the first
        {R"(<\?php|\[php\]|\{php\})", 0, "<[{"},  // one byte of each alternative
        {R"([\s\x0b]*=[^=])", 0, "="},
        {R"(a\()", HS_FLAG_CASELESS, "("},
        {"php", 0, "Pp"},  // letters take both cases; too common to gate on
        {"ab|x", 0, "AXax"},
        {R"(\s)", 0, space},     // every white-space byte, whatever the class reads as
        {R"((a)\1)", 0, "Aa"},   // the back reference needs nothing of its own
        {R"(\(?x)", 0, "Xx"},    // an optional part needs nothing
        {"a*", 0, "none"},       // matches the empty string
        {"(?=\\()", 0, "none"},  // zero width
        {R"(\b|^)", 0, "none"},
        {"a|", 0, "none"},
        {R"(\()", HS_FLAG_PREFILTER, "none"},  // a prefilter form matches more
        {R"(\()", HS_FLAG_UTF8, "none"},
        {R"((?x) \( )", 0, "none"},  // syntax the tree does not model
    };
    for (const Case &c : cases) EXPECT_EQ(bytes_of(needed_bytes(c.re, c.flags)), c.want) << c.re;
}

TEST(ScanGate, WorthGating) {
    struct Case {
        const char *re;
        bool gated;
    };
    for (const Case &c : std::vector<Case>{{R"(eval\s*\()", true},
                                           {R"(<\?|\[|\{)", true},
                                           {"php://", true},
                                           {"sess_", false},
                                           {"a.b", false},
                                           {R"(\s)", false},
                                           {"[^a]", false}}) {
        const std::optional<ByteSet> s = needed_bytes(c.re, 0);
        // An expression without a known set counts as not gated, and the short circuit keeps the
        // empty optional from being read.
        EXPECT_EQ(s && worth_gating(*s), c.gated) << c.re;
    }
}

// Every subject an expression matches (by Hyperscan, as the scan runs it)
// holds one of the bytes the gate says it needs.
TEST(ScanGate, MatchedSubjectsHoldANeededByte) {
    // Each entry must have a known set of needed bytes, since the test stops at the first one
    // without.
    const std::vector<std::pair<const char *, unsigned>> exprs = {
        {R"((?i)<\?(?:php[\s\x0b]|[\s\x0b=]|xml(?:[\s\x0b]+[^a-z]|:)|$)|\[[/\x5c]?php\]|\{/?php\})",
         0},
        {R"(\$+(?:[A-Z_a-z\x7f-\x{ff}][0-9A-Z_a-z\x7f-\x{ff}]*|[\s\x0b]*\{[^\}]+\})\(.*\))", 0},
        {R"([oOcC]:\d+:".+?":\d+:\{.*})", 0},
        {R"((?i)\b(?:system|exec)[\s\x0b]*\()", 0},
        {R"((?i)php://(?:std(?:in|out)|input))", 0},
        {R"(\s=)", 0},
        {R"(X\s)", HS_FLAG_CASELESS},
        {R"([^a-z]+!)", 0},
        {R"((?s)a.b)", 0},
        {"ph(?:p|ar)", HS_FLAG_CASELESS},
    };
    // Bytes such as \v, \f, \x85 and \xa0 are here because readings of the white-space class can
    // differ on them.
    const std::vector<std::string> subjects = {"<?php echo 1;",
                                               "<?=",
                                               "[php]",
                                               "{/PHP}",
                                               "$a(1)",
                                               "${x}(1)",
                                               "$\x7f()",
                                               "O:8:\"stdClass\":0:{}",
                                               "SYSTEM\v(",
                                               "exec(",
                                               "PHP://INPUT",
                                               "\v=",
                                               "\f=",
                                               "x\v",
                                               "X\xa0",
                                               "\x85!",
                                               "A!",
                                               "a\nb",
                                               "PHAR",
                                               "pHp",
                                               "plain text, no match"};
    // One scratch space serves all the expressions: hs_alloc_scratch enlarges it where a database
    // needs more, so it is freed once, after the loop.
    hs_scratch_t *scratch = nullptr;
    for (const auto &[re, flags] : exprs) {
        const std::optional<ByteSet> needs = needed_bytes(re, flags);
        ASSERT_TRUE(needs.has_value()) << re;
        hs_database_t *db = nullptr;
        hs_compile_error_t *err = nullptr;
        ASSERT_EQ(hs_compile(re, flags | HS_FLAG_SINGLEMATCH, HS_MODE_BLOCK, nullptr, &db, &err),
                  HS_SUCCESS)
            << re;
        ASSERT_EQ(hs_alloc_scratch(db, &scratch), HS_SUCCESS);
        for (const std::string &s : subjects) {
            bool matched = false;
            hs_scan(
                db, s.data(), static_cast<unsigned>(s.size()), 0, scratch,
                [](unsigned, unsigned long long, unsigned long long, unsigned, void *m) {
                    *static_cast<bool *>(m) = true;
                    // A non-zero return stops the scan at the first match. hs_scan then reports
                    // termination instead of success, which is why its result is not checked.
                    return 1;
                },
                &matched);
            // The promise runs one way: a match implies a needed byte, but a needed byte implies
            // no match, so unmatched subjects say nothing.
            if (!matched) continue;
            bool holds = false;
            // The loop variable is unsigned because a plain char from 0x80 up may be negative and
            // would index outside the set.
            for (unsigned char c : s) holds |= (*needs)[c];
            EXPECT_TRUE(holds) << re << " matches '" << s << "' without a needed byte";
        }
        hs_free_database(db);
    }
    hs_free_scratch(scratch);
}

// A database with gates answers every call as the same database without
// them: the same rule, the same bits, in every scanned place.
TEST(ScanGate, GatedDatabaseAnswersAsUngated) {
    Database db;
    // By their needed bytes, call is gated on the parenthesis, tag on < and [, and var on the
    // dollar sign. word consists of letters, too common to gate on.
    db.patterns = {{"call", R"((?i)\b(?:system|eval)[\s\x0b]*\()"},
                   {"tag", R"(<\?php|\[php\])"},
                   {"var", R"(\$\{)"},
                   {"word", "(?i)passwd"},
                   {"look", R"(\((?=x))"}};  // confirmed: stays in the ungated part
    db.groups = {{1, true}};
    db.rules = {{.id = 1, .group = 1, .patterns = {"call"}},
                {.id = 2, .group = 1, .patterns = {"tag", "var"}},
                {.id = 3, .group = 1, .patterns = {"word"}},
                {.id = 4, .group = 1, .patterns = {"look"}},
                {.id = 5, .group = 1, .patterns = {"var"}}};
    const std::vector<std::string> all = {"call", "tag", "var", "word", "look"};
    // The three functions cover the possible splits: gated and ungated patterns together, gated
    // ones alone, and ungated ones alone.
    db.functions = {
        {.name = "mixed", .data = all, .param = all, .script = all, .rules = {1, 2, 3, 4, 5}},
        {.name = "gated", .data = {"call", "var"}, .param0 = {"tag"}, .rules = {1, 2, 5}},
        {.name = "ungated", .data = {"word"}, .param1 = {"word"}, .rules = {3}}};
    struct Call {
        const char *function;
        std::string subject;
        std::vector<std::string> params;
        const char *script;
    };
    // The checks at the end refer to these rows by index, so new rows belong at the end.
    const std::vector<Call> calls = {
        {"mixed", "/var/www/html/index.php", {}, "/s/a.php"},
        {"mixed", "System (1)", {}, "/s/a.php"},
        {"mixed", "x ${y} <?php", {}, "/s/a.php"},
        {"mixed", "/etc/PASSWD", {}, "/s/a.php"},
        {"mixed", "(x", {}, "/s/a.php"},
        {"mixed", "plain", {"eval\v(", "plain"}, "/s/a.php"},
        {"mixed", "plain", {"plain"}, "/s/${x}.php"},
        {"mixed", "", {""}, ""},
        {"gated", "${", {"[php]"}, "/s/a.php"},
        {"gated", "no bytes", {"<?php"}, "/s/a.php"},
        {"gated", "no bytes", {"no bytes"}, "/s/a.php"},
        {"ungated", "passwd", {"a", "passwd"}, "/s/a.php"},
        {"ungated", "(${<", {"a", "b"}, "/s/a.php"},
    };
    auto answers = [&](bool gates) {
        db.scan_gates = gates;
        // Destroyed when the lambda returns, which resets the engine before the other variant is
        // loaded.
        testing::LoadedDb loaded(db);
        EXPECT_EQ(loaded.result(), 1);
        EXPECT_EQ(pd_get_header()->flags, gates ? kPdScanGates : 0u);
        std::vector<std::pair<uint32_t, uint64_t>> out;
        for (const Call &c : calls) {
            // Views into the strings of calls, which outlive this loop.
            std::vector<std::string_view> params(c.params.begin(), c.params.end());
            testing::clear_context();
            testing::set_script(c.script);
            int i = 0;
            for (std::string_view p : params) {
                // The slot is cleared to its full length first, because the copy brings no
                // terminator and a longer value from an earlier call would leave its tail. The
                // values here are short enough to need no cut.
                std::memset(vrex_param_value(i), 0, VREX_PARAM_VALUE_MAX + 1);
                std::memcpy(vrex_param_value(i), p.data(), p.size());
                vrex_params_new_len[i] = static_cast<int32_t>(p.size());
                ++i;
            }
            vrex_params_new_numb = i;
            uint64_t bits = 0;
            const pd_rule *r = match_rules(loaded.function(c.function), c.subject.data(),
                                           c.subject.size(), 0, 0, &bits);
            // On a hit the rule's id is kept and the bits are recorded as 0, so the bits are
            // compared just for calls that end without a rule.
            out.emplace_back(r != nullptr ? r->id : 0, r != nullptr ? 0 : bits);
        }
        testing::clear_context();
        return out;
    };
    const auto gated = answers(true);
    const auto plain = answers(false);
    ASSERT_EQ(gated.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(gated[i], plain[i]) << calls[i].function << " '" << calls[i].subject << "'";
    // The calls do reach rules through each kind of place.
    EXPECT_EQ(gated[1].first, 1u);
    // Subject x ${y} <?php sets both tag and var. Rule 5 would hold as well, but rule 2 comes
    // first in the function's list.
    EXPECT_EQ(gated[2].first, 2u);
    EXPECT_EQ(gated[3].first, 3u);
    EXPECT_EQ(gated[5].first, 1u);
    // The bit comes from the script name alone: it holds ${ but no tag, so rule 2 fails and rule 5
    // answers.
    EXPECT_EQ(gated[6].first, 5u);
    // Rule 2 needs two bits that come from different places here: var from the subject and tag
    // from the first parameter.
    EXPECT_EQ(gated[8].first, 2u);
    EXPECT_EQ(gated[10].first, 0u);
    EXPECT_EQ(gated[11].first, 3u);
}

}  // namespace
}  // namespace vrex::build::pd
