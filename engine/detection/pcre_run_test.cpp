// The PCRE runs of the checks answer as a run with the asked options does.
// The quick forms that a load makes (the group of a search form run
// unanchored, start optimisations, the options compiled in for JIT code)
// give the pattern's own answer, matches and no matches alike; the screen of
// a pattern without a text of its own never turns a match into no match.
// Where the full run gives up at a limit, a quick form may answer instead.
#include <gtest/gtest.h>
#include <pcre.h>

#include <atomic>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "detection/call_state.h"
#include "detection/pattern_study.h"
#include "util/regex.h"

namespace {

using vrex::detect::kPcreAnchored;
using vrex::detect::kPcreOptions;
using vrex::detect::pcre_matches;
using vrex::regex::Outcome;

// The pattern's answer with the asked options and PCRE's default limits.
bool asked(const pcre *re, const std::string &subject, int options) {
    int ovector[30];
    return pcre_exec(re, nullptr, subject.data(), static_cast<int>(subject.size()), 0, options,
                     ovector, 30) >= 0;
}

const char *const kPatterns[] = {
    // Search forms, as the compiler writes a rule's regex.
    "[\\s\\S]*?(?:php://)",
    "[\\s\\S]*?(?:(?i)base64_decode\\s*\\()",
    "[\\s\\S]*?(?:(?i)\\b\\(?[\"']*(?:assert|eval|system)\\b\\s*\\()",
    "[\\s\\S]*?(?:(?<![\\s\\S])/etc/passwd)",
    "[\\s\\S]*?(?:^abc)",
    "[\\s\\S]*?(?:(?m)^end$)",
    "[\\s\\S]*?(?:\\bdef\\b)",
    "[\\s\\S]*?(?:(?<=x)abc)",
    "[\\s\\S]*?(?:(a)\\1)",
    "[\\s\\S]*?(?:a*)",
    "[\\s\\S]*?(?:[)(]\\))",
    "[\\s\\S]*?(?:[]a(]+b)",
    "[\\s\\S]*?(?:(?#(x)abc)",
    "[\\s\\S]*?(?:\\.php|\\.phtml)\\z",
    "[\\s\\S]*?(?:(?:\\.php|\\.phtml)\\z)",
    "[\\s\\S]*?(?:(?i)system\\s*\\()",
    "[\\s\\S]*?(?:\\$\\{[^}]*\\})",
    "[\\s\\S]*?(?:a|\\sz)",
    "[\\s\\S]*?(?:(?<=\\s)x)",
    "(?=[\\s\\S]*?(?:abc))(?=[\\s\\S]*?(?:def))",
    // Where an attempt's start or the prefix matters.
    "[\\s\\S]*?(?:\\Gabc)",
    "[\\s\\S]*?(?:ab\\Kc)",
    "[\\s\\S]*?(?:x(?R)?y)",
    "[\\s\\S]*?(?:a)|(?:b)",
    "[\\s\\S]*?(?:(*COMMIT)abc)",
    "[\\s\\S]*?(?:x(*PRUNE)yz|abc)",
    "[\\s\\S]*?(?:a(*SKIP)b|ac)",
    // Not search forms.
    "(*COMMIT)abc",
    "x(*PRUNE)yz|abc",
    "(*MARK:m)a+b",
    "(?i)php://(?:std(?:in|out|err)|memory)",
    "(?<=x)abc",
    "\\bdef\\b",
    "\\Gabc",
    "(?:^|[/\\\\])sess_[,\\-0-9a-z]{20,256}$",
    "^$",
    "a*",
    "",
};

const std::string kSubjects[] = {
    "",
    "abc",
    "defabc",
    "xabc",
    "abc def",
    "ab",
    "aab",
    "ac",
    "xxyy",
    "xyzabc",
    "aaab",
    "a)b",
    ")x)abc",
    "/etc/passwd",
    "/x/etc/passwd",
    "/var/www/html/index.php",
    "/var/www/html/index.php.txt",
    "php://memory",
    "see PHP://STDIN here",
    "eval(BASE64_DECODE ('x'))",
    "echo system ('id');",
    "/tmp/sess_0123456789abcdefghij",
    "line\nend\nmore",
    "line\r\nend\r\nmore",
    std::string(1200, 'a') + "abc",
    std::string(900, 'a'),  // no character a match needs: the full run may give up
    std::string(1500, ' ') + "system('id')",
    // Long enough for the start scan: a match (or none) behind padding, at
    // the first byte, or where a lookbehind or \b reads the byte before
    // the first start byte.
    std::string(1100, ' ') + "SYSTEM ('id')",
    "s" + std::string(1100, ' ') + "system('id')",
    "system(" + std::string(1100, ' '),
    std::string(1100, ' ') + "PHP://memory",
    std::string(1100, ' ') + "xabc",
    std::string(1100, 'w') + "def",
    std::string(1100, ' ') + "def " + std::string(1100, ' '),
    std::string(1100, ' ') + "/etc/passwd",
    "/etc/passwd" + std::string(1100, ' '),
    std::string(1100, ' ') + "${a}",
    "line\n" + std::string(1100, ' ') + "\nend\n",
    std::string(1100, ' ') + "z",
    std::string(1100, '-') + "x",
    std::string(1100, ' ') + "x",
};

struct Loaded {
    std::vector<pcre *> compiled;
    std::deque<vrex_rule> rules;
    std::deque<vrex_rule_ref> refs;
    vrex_rule_group group{};
    vrex_global_data root{};

    // Each pattern as a rule's main pattern (run anchored) and as its
    // parameter slot (run unanchored); text: each pattern's own text, or the
    // text of the one after it.
    explicit Loaded(bool own_text) {
        const std::size_t n = std::size(kPatterns);
        for (const char *text : kPatterns) {
            const char *error = nullptr;
            int offset = 0;
            compiled.push_back(pcre_compile(text, 0, &error, &offset, nullptr));
            EXPECT_NE(compiled.back(), nullptr) << text << ": " << error;
        }
        rules.resize(n);
        refs.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const char *text = kPatterns[own_text ? i : (i + 1) % n];
            rules[i].pattern.code = compiled[i];
            rules[i].pattern.text = text;
            rules[i].pattern.pattern_len = 1;
            rules[i].param_slot.kind = 2;
            rules[i].param_slot.pattern.code = compiled[i];
            rules[i].param_slot.pattern.text = text;
            rules[i].param_slot.pattern.pattern_len = 1;
            refs[i].rule = &rules[i];
            refs[i].next = i + 1 < n ? &refs[i + 1] : nullptr;
        }
        group.rules = &refs[0];
        root.groups = &group;
    }
    ~Loaded() {
        vrex::detect::forget_studied_patterns();
        for (pcre *re : compiled) pcre_free(re);
    }
};

void expect_runs_answer_as_asked(const Loaded &db, bool studied, bool own_text) {
    for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
        for (const int options : {kPcreOptions, kPcreAnchored}) {
            const vrex::regex::QuickRun *quick = vrex::detect::studied(db.compiled[i], options);
            if (studied) {
                EXPECT_NE(quick, nullptr) << kPatterns[i];
                // A text that is not the pattern's never vouches for a match.
                if (!own_text && quick != nullptr) {
                    EXPECT_FALSE(quick->answers_match);
                }
            } else {
                EXPECT_EQ(quick, nullptr);
            }
            for (const std::string &s : kSubjects) {
                const std::string what = std::string(kPatterns[i]) + " on '" + s.substr(0, 40) +
                                         "' options " + std::to_string(options) +
                                         (studied ? " studied" : "") +
                                         (own_text ? "" : " with another text");
                const Outcome full = vrex::regex::run(db.compiled[i], nullptr, s, options);
                const Outcome screened =
                    vrex::regex::run_screened(db.compiled[i], nullptr, quick, s, options);
                // The same outcome, or the pattern's answer where the full run
                // gave up.
                EXPECT_TRUE(screened == full || full == Outcome::limit) << what;
                if (screened != Outcome::limit) {
                    EXPECT_EQ(screened == Outcome::match, asked(db.compiled[i], s, options))
                        << what;
                }
                EXPECT_EQ(pcre_matches(db.compiled[i], nullptr, s.data(), s.size(), options),
                          vrex::regex::counts_as_match(screened))
                    << what;
            }
        }
    }
}

TEST(PcreRuns, AnswerAsTheAskedOptions) {
    for (const bool own_text : {true, false}) {
        Loaded db(own_text);
        expect_runs_answer_as_asked(db, false, own_text);
        vrex::detect::study_patterns(&db.root);
        expect_runs_answer_as_asked(db, true, own_text);
        vrex::detect::forget_studied_patterns();
        EXPECT_EQ(vrex::detect::studied(db.compiled[0], kPcreAnchored), nullptr);
    }
}

// The unanchored JIT forms start long runs at their first start byte where
// PCRE's study knows the bytes a match starts with, and never for a text
// that may read the start offset (\G) or an anchored form.
TEST(PcreRuns, StartScans) {
    Loaded db(true);
    vrex::detect::study_patterns(&db.root);
    auto index = [](std::string_view text) {
        for (std::size_t i = 0; i < std::size(kPatterns); ++i)
            if (text == kPatterns[i]) return i;
        ADD_FAILURE() << text;
        return std::size_t{0};
    };
    struct Case {
        const char *text;
        int options;
        bool scan;
    } cases[] = {
        {"[\\s\\S]*?(?:php://)", kPcreAnchored, true},
        {"[\\s\\S]*?(?:(?i)system\\s*\\()", kPcreAnchored, true},
        {"[\\s\\S]*?(?:(?<=x)abc)", kPcreAnchored, true},
        {"(?<=x)abc", kPcreOptions, true},
        {"\\bdef\\b", kPcreOptions, true},
        {"[\\s\\S]*?(?:a*)", kPcreAnchored, false},      // may match the empty string
        {"[\\s\\S]*?(?:\\Gabc)", kPcreAnchored, false},  // no quick form of its own
        {"\\Gabc", kPcreOptions, false},
        {"(?i)php://(?:std(?:in|out|err)|memory)", kPcreAnchored, false},  // anchored
        {"[\\s\\S]*?(?:^abc)", kPcreAnchored, false},
    };
    for (const Case &c : cases) {
        const vrex::regex::QuickRun *quick =
            vrex::detect::studied(db.compiled[index(c.text)], c.options);
        ASSERT_NE(quick, nullptr) << c.text;
        EXPECT_EQ(quick->starts != nullptr, c.scan) << c.text;
    }
    vrex::detect::forget_studied_patterns();
}

// The search forms whose group alone may run unanchored.
TEST(PcreRuns, SearchBody) {
    struct Case {
        const char *text;
        const char *body;  // "" where the text must keep its full runs
    } cases[] = {
        {"[\\s\\S]*?(?:php://)", "(?:php://)"},
        {"[\\s\\S]*?(?:(?i)a(?-i)b)", "(?:(?i)a(?-i)b)"},
        {"[\\s\\S]*?(?:[)(]\\))", "(?:[)(]\\))"},
        {"[\\s\\S]*?(?:[]a(]+b)", "(?:[]a(]+b)"},
        {"[\\s\\S]*?(?:[^]a(]+b)", "(?:[^]a(]+b)"},
        {"[\\s\\S]*?(?:[[:alpha:](]+)", "(?:[[:alpha:](]+)"},
        {"[\\s\\S]*?(?:(?#(x)abc)", "(?:(?#(x)abc)"},
        {"[\\s\\S]*?(?:(a)(?(1)b|c))", "(?:(a)(?(1)b|c))"},
        {"[\\s\\S]*?(?:(a)(?1))", "(?:(a)(?1))"},
        {"[\\s\\S]*?(?:\\(x)", "(?:\\(x)"},
        // The group closes before the end.
        {"[\\s\\S]*?(?:a)|(?:b)", ""},
        {"[\\s\\S]*?(?:\\.php|\\.phtml)\\z", ""},
        {"[\\s\\S]*?(?:a)b", ""},
        {"[\\s\\S]*?(?:a", ""},
        {"[\\s\\S]*?(?:[a)", ""},
        // Not a search form.
        {"(?:abc)", ""},
        {"[\\s\\S]*(?:abc)", ""},
        {"(?=[\\s\\S]*?(?:abc))(?=[\\s\\S]*?(?:def))", ""},
        // Depends on the attempt's start, the prefix, or reads what this
        // does not follow.
        {"[\\s\\S]*?(?:\\Gabc)", ""},
        {"[\\s\\S]*?(?:ab\\Kc)", ""},
        {"[\\s\\S]*?(?:x(?R)?y)", ""},
        {"[\\s\\S]*?(?:x(?0)?y)", ""},
        {"[\\s\\S]*?(?:x\\g<0>?y)", ""},
        {"[\\s\\S]*?(?:(*COMMIT)abc)", ""},
        {"[\\s\\S]*?(?:a(*SKIP)b)", ""},
        {"[\\s\\S]*?(?:a(?C1)b)", ""},
        {"[\\s\\S]*?(?:(?x) a # )\n)", ""},
        {"[\\s\\S]*?(?:(?ix: a ))", ""},
        {"[\\s\\S]*?(?:\\Q)\\E)", ""},
        {"[\\s\\S]*?(?:\\c()", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vrex::regex::search_body(c.text), std::string_view(c.body)) << c.text;
}

}  // namespace

namespace {

// A per-script rule list gets quick forms beside the database's, and loses
// them, and only them, when it is forgotten.
TEST(PcreRuns, RuleListsComeAndGo) {
    Loaded db(true);
    vrex::detect::study_patterns(&db.root);
    const char *error = nullptr;
    int offset = 0;
    pcre *own = pcre_compile("[\\s\\S]*?(?:script-only)", 0, &error, &offset, nullptr);
    ASSERT_NE(own, nullptr);
    std::deque<vrex_rule> list(2);
    list[0].pattern.text = "[\\s\\S]*?(?:script-only)";
    list[0].pattern.pattern_len = 1;
    list[0].pattern.code = own;
    list[0].next = &list[1];
    list[1].pattern = db.rules[0].pattern;  // known already: kept as the database's
    EXPECT_EQ(vrex::detect::studied(own, kPcreAnchored), nullptr);
    vrex::detect::study_rule_list(&list[0]);
    const vrex::regex::QuickRun *quick = vrex::detect::studied(own, kPcreAnchored);
    ASSERT_NE(quick, nullptr);
    EXPECT_TRUE(quick->answers_match);
    EXPECT_TRUE(pcre_matches(own, nullptr, "a script-only b", 15, kPcreAnchored));
    EXPECT_FALSE(pcre_matches(own, nullptr, "a script b", 10, kPcreAnchored));
    vrex::detect::forget_rule_list(&list[0]);
    EXPECT_EQ(vrex::detect::studied(own, kPcreAnchored), nullptr);
    for (std::size_t i = 0; i < std::size(kPatterns); ++i)
        EXPECT_NE(vrex::detect::studied(db.compiled[i], kPcreAnchored), nullptr) << kPatterns[i];
    EXPECT_TRUE(pcre_matches(own, nullptr, "a script-only b", 15, kPcreAnchored));
    pcre_free(own);
}

}  // namespace

namespace {

// A load makes no form; a pattern's first run makes its one form, which
// later runs reuse, and a forget releases them all.
TEST(PcreRuns, FormsAreMadeAtTheFirstRun) {
    Loaded db(true);
    vrex::detect::study_patterns(&db.root);
    EXPECT_EQ(vrex::detect::made_form_count(), 0u);
    const pcre *re = db.compiled[0];
    EXPECT_TRUE(pcre_matches(re, nullptr, "a php:// b", 10, kPcreAnchored));
    EXPECT_EQ(vrex::detect::made_form_count(), 1u);
    EXPECT_FALSE(pcre_matches(re, nullptr, "a php b", 7, kPcreAnchored));
    EXPECT_EQ(vrex::detect::made_form_count(), 1u);
    EXPECT_FALSE(pcre_matches(re, nullptr, "a php b", 7, kPcreOptions));
    EXPECT_EQ(vrex::detect::made_form_count(), 2u);  // the slot's run: its own form
    vrex::detect::forget_studied_patterns();
    EXPECT_EQ(vrex::detect::made_form_count(), 0u);
    EXPECT_EQ(vrex::detect::studied(re, kPcreAnchored), nullptr);
}

// Threads that reach the same patterns for the first time at once get one
// form each and the same answers as a plain run.
TEST(PcreRuns, FirstRunsFromManyThreads) {
    Loaded db(true);
    vrex::detect::study_patterns(&db.root);
    std::vector<std::vector<bool>> expected;
    for (const pcre *re : db.compiled) {
        expected.emplace_back();
        for (const std::string &s : kSubjects) {
            expected.back().push_back(
                vrex::regex::counts_as_match(vrex::regex::run(re, nullptr, s, kPcreAnchored)));
        }
    }
    std::atomic<int> differ{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < db.compiled.size(); ++k) {
                const std::size_t i = (k + static_cast<std::size_t>(t)) % db.compiled.size();
                for (std::size_t j = 0; j < std::size(kSubjects); ++j) {
                    const std::string &s = kSubjects[j];
                    const bool got =
                        pcre_matches(db.compiled[i], nullptr, s.data(), s.size(), kPcreAnchored);
                    // A full run that gives up counts as a match; the form's
                    // answer may be the pattern's own there.
                    const Outcome full =
                        vrex::regex::run(db.compiled[i], nullptr, s, kPcreAnchored);
                    if (got != expected[i][j] && full != Outcome::limit) ++differ;
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(differ.load(), 0);
    EXPECT_LE(vrex::detect::made_form_count(), db.compiled.size());
}

// The false-positive lists' patterns and the parameter patterns of a
// database, and a pattern held elsewhere (the exclude list), get forms too;
// a false positive's quick form only rules subjects out.
TEST(PcreRuns, OtherPatternsGetForms) {
    const char *const kFp = "[\\s\\S]*?(?:\\bsystem\\s*\\(.*\\))";
    const char *error = nullptr;
    int offset = 0;
    pcre *fp = pcre_compile(kFp, 0, &error, &offset, nullptr);
    pcre *param = pcre_compile("(?i)php://input", 0, &error, &offset, nullptr);
    pcre *exclude = pcre_compile("^/var/www/cache/", 0, &error, &offset, nullptr);
    ASSERT_TRUE(fp != nullptr && param != nullptr && exclude != nullptr);
    vrex_rule fp_rule{};
    fp_rule.pattern.text = kFp;
    fp_rule.pattern.pattern_len = 1;
    fp_rule.pattern.code = fp;
    vrex_rule *heads[1] = {&fp_rule};
    vrex_param_pattern pp{};
    pp.code = param;
    pp.pattern_len = 1;
    vrex_global_data root{};
    root.fp_index.lists = heads;
    root.fp_index.count = 1;
    root.param_patterns = &pp;
    vrex::detect::study_patterns(&root);
    vrex::detect::study_pattern(exclude, kPcreOptions);

    const vrex::regex::QuickRun *q = vrex::detect::studied(fp, kPcreAnchored);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->answers_match);
    EXPECT_EQ(vrex::detect::ruling_out_run(fp, nullptr, "x system(1)", kPcreAnchored),
              Outcome::match);
    EXPECT_EQ(vrex::detect::ruling_out_run(fp, nullptr, "x system", kPcreAnchored),
              Outcome::no_match);
    // The full run of a false positive decides where it gives up, though
    // the quick form finds the match.
    std::string hostile = "//";
    for (int i = 0; i < 1500; ++i) hostile += "system(";
    hostile += "\nsystem('id');";
    ASSERT_EQ(vrex::regex::run(fp, nullptr, hostile, kPcreAnchored), Outcome::limit);
    // (JIT code, which gets through it, needs executable memory.)
    if (q->jit) {
        EXPECT_EQ(vrex::detect::quick_run(fp, nullptr, hostile, kPcreAnchored), Outcome::match);
    }
    EXPECT_EQ(vrex::detect::ruling_out_run(fp, nullptr, hostile, kPcreAnchored), Outcome::limit);

    ASSERT_NE(vrex::detect::studied(param, kPcreAnchored), nullptr);
    EXPECT_FALSE(vrex::detect::studied(param, kPcreAnchored)->answers_match);
    EXPECT_EQ(vrex::detect::quick_run(param, nullptr, "PHP://input", kPcreAnchored),
              Outcome::match);
    EXPECT_EQ(vrex::detect::quick_run(param, nullptr, "x php://input", kPcreAnchored),
              Outcome::no_match);

    ASSERT_NE(vrex::detect::studied(exclude, kPcreOptions), nullptr);
    EXPECT_TRUE(pcre_matches(exclude, nullptr, "/var/www/cache/a.php", 20, kPcreOptions));
    EXPECT_FALSE(pcre_matches(exclude, nullptr, "/var/www/html/a.php", 19, kPcreOptions));
    // The database's load leaves the exclude list's form alone.
    vrex::detect::forget_studied_patterns();
    EXPECT_EQ(vrex::detect::studied(fp, kPcreAnchored), nullptr);
    EXPECT_NE(vrex::detect::studied(exclude, kPcreOptions), nullptr);
    vrex::detect::forget_pattern(exclude);
    EXPECT_EQ(vrex::detect::studied(exclude, kPcreOptions), nullptr);
    EXPECT_EQ(vrex::detect::made_form_count(), 0u);
    for (pcre *re : {fp, param, exclude}) pcre_free(re);
}

}  // namespace
