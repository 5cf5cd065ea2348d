// The PCRE runs of the checks answer as a run with the asked options does:
// the quick run with start optimisations that rules out most subjects never
// turns a match into no match, whatever the pattern holds; where it answers
// no match the full run finds none either, or gives up at a limit.
#include <gtest/gtest.h>
#include <pcre.h>

#include <string>

#include <deque>
#include <vector>

#include "detection/call_state.h"
#include "detection/pattern_study.h"
#include "util/regex.h"

namespace {

using vrex::detect::kPcreAnchored;
using vrex::detect::kPcreOptions;
using vrex::detect::pcre_matches;

bool asked(const pcre *re, const std::string &subject, int options) {
    int ovector[30];
    return pcre_exec(re, nullptr, subject.data(), static_cast<int>(subject.size()), 0, options,
                     ovector, 30) > 0;
}

TEST(PcreRuns, AnswerAsTheAskedOptions) {
    const char *patterns[] = {
        "[\\s\\S]*?php://",
        "[\\s\\S]*?(?i)base64_decode\\s*\\(",
        "(?i)php://(?:std(?:in|out|err)|memory)",
        "(?:bzip2|expect|glob|ogg|(?:ph|r)ar|z(?:ip|lib))://",
        "(?i)^(?:https?|ftps?)://",
        "(*COMMIT)abc",
        "[\\s\\S]*?(*COMMIT)abc",
        "x(*PRUNE)yz|abc",
        "(*MARK:m)a+b",
        "(?:^|[/\\\\])sess_[,\\-0-9a-z]{20,256}$",
        "^$",
        "a*",
        "(?m)^end$",
        "\\bdef\\b",
    };
    const std::string subjects[] = {
        "",
        "abc",
        "defabc",
        "/var/www/html/index.php",
        "php://memory",
        "see PHP://STDIN here",
        "zlib://x",
        "HTTP://example.org",
        "eval(BASE64_DECODE ('x'))",
        "xyzabc",
        "aaab",
        "/tmp/sess_0123456789abcdefghij",
        "line\nend\nmore",
        "abc def",
        std::string(3000, 'a') + "abc",
        std::string(900, 'a'),  // no character a match needs: the full run may give up
    };
    std::vector<pcre *> compiled;
    for (const char *text : patterns) {
        const char *error = nullptr;
        int offset = 0;
        compiled.push_back(pcre_compile(text, 0, &error, &offset, nullptr));
        ASSERT_NE(compiled.back(), nullptr) << text << ": " << error;
    }
    // Without study data of this process, then with the study data (and JIT
    // code) that a load makes for the patterns of its rules.
    std::deque<vrex_rule> rules(compiled.size());
    std::deque<vrex_rule_ref> refs(compiled.size());
    vrex_rule_group group{};
    for (std::size_t i = 0; i < compiled.size(); ++i) {
        rules[i].pattern.code = compiled[i];
        rules[i].pattern.pattern_len = 1;
        refs[i].rule = &rules[i];
        refs[i].next = i + 1 < compiled.size() ? &refs[i + 1] : nullptr;
    }
    group.rules = &refs[0];
    vrex_global_data root{};
    root.groups = &group;
    for (const bool study : {false, true}) {
        if (study) vrex::detect::study_patterns(&root);
        for (std::size_t i = 0; i < compiled.size(); ++i) {
            if (study) EXPECT_NE(vrex::detect::studied(compiled[i]), nullptr) << patterns[i];
            for (const std::string &s : subjects) {
                for (int options : {kPcreOptions, kPcreAnchored}) {
                    using vrex::regex::Outcome;
                    const Outcome full = vrex::regex::run(compiled[i], nullptr, s, options);
                    const Outcome screened = vrex::regex::run_screened(
                        compiled[i], nullptr, vrex::detect::studied(compiled[i]), s, options);
                    const std::string what = std::string(patterns[i]) + " on '" + s.substr(0, 40) +
                                             "' options " + std::to_string(options) +
                                             (study ? " studied" : "");
                    // The same outcome, or no match where the full run gave up.
                    EXPECT_TRUE(screened == full ||
                                (screened == Outcome::no_match && full == Outcome::limit))
                        << what;
                    // Either answer is the pattern's own.
                    if (screened != Outcome::limit)
                        EXPECT_EQ(screened == Outcome::match, asked(compiled[i], s, options))
                            << what;
                    EXPECT_EQ(pcre_matches(compiled[i], nullptr, s.data(), s.size(), options),
                              vrex::regex::counts_as_match(screened))
                        << what;
                }
            }
        }
    }
    vrex::detect::forget_studied_patterns();
    EXPECT_EQ(vrex::detect::studied(compiled[0]), nullptr);
    for (pcre *re : compiled) pcre_free(re);
}

}  // namespace
