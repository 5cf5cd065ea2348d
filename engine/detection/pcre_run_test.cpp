// The PCRE runs of the checks answer as a run with the asked options does:
// the quick run with start optimisations that rules out most subjects must
// never turn a match into no match, whatever the pattern holds.
#include <gtest/gtest.h>
#include <pcre.h>

#include <string>

#include "detection/call_state.h"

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
    };
    for (const char *text : patterns) {
        const char *error = nullptr;
        int offset = 0;
        pcre *re = pcre_compile(text, 0, &error, &offset, nullptr);
        ASSERT_NE(re, nullptr) << text << ": " << error;
        for (const std::string &s : subjects) {
            for (int options : {kPcreOptions, kPcreAnchored}) {
                EXPECT_EQ(pcre_matches(re, nullptr, s.data(), s.size(), options),
                          asked(re, s, options))
                    << text << " on '" << s.substr(0, 40) << "' options " << options;
            }
        }
        pcre_free(re);
    }
}

}  // namespace
