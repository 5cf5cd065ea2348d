/*
 * Turns matchers into regex text and decides whether PCRE and Hyperscan accept the result.
 * lowered_regex writes a matcher as a pattern, with escape_literal keeping its text literal;
 * check_regex then compiles the pattern as written and in its two wrapped forms, and records in
 * the Regex whether Hyperscan can take it exactly or just as a prefilter. hs_flags_for reads that
 * record, so it needs a Regex that check_regex has accepted. The pcre_* functions share no state
 * and compile their pattern afresh on each call.
 */
#include "compiler/rulec/regex.h"

#include <hs/hs.h>
#include <pcre.h>

#include <cstdio>
#include <memory>

#include "util/regex.h"

namespace vrex::rulec {

namespace {

// Bytes that stand for themselves outside a character class, in PCRE and in
// Hyperscan alike (extended mode is never on for a lowered literal).
constexpr bool is_plain(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // Bytes such as : = < > ! have a special meaning after "(?", and a comma has one inside
    // braces. Since ( ? and { are not in this list, an escaped text can never form those
    // constructs.
    constexpr std::string_view kPlain = "/_-@,:;=%&!~<>'\" ";
    return kPlain.find(static_cast<char>(c)) != std::string_view::npos;
}

struct PcreFree {
    void operator()(pcre *p) const { pcre_free(p); }
};
using PcrePtr = std::unique_ptr<pcre, PcreFree>;

PcrePtr compile(const std::string &pattern, std::string *error, int *offset) {
    const char *err = nullptr;
    int off = 0;
    // pcre_compile reads a C string, so a pattern with a NUL byte would be cut there; check_regex
    // turns such a source away before it gets here.
    pcre *p = pcre_compile(pattern.c_str(), 0, &err, &off, nullptr);
    if (!p) {
        if (error) *error = err ? err : "unknown error";
        if (offset) *offset = off;
    }
    return PcrePtr(p);
}

// Hyperscan's verdict on one pattern: empty when it compiles, else its message.
std::string hs_refusal(const std::string &pattern, unsigned flags) {
    hs_database_t *db = nullptr;
    hs_compile_error_t *err = nullptr;
    if (hs_compile(pattern.c_str(), flags, HS_MODE_BLOCK, nullptr, &db, &err) == HS_SUCCESS) {
        hs_free_database(db);
        return {};
    }
    std::string message = err && err->message ? err->message : "unknown error";
    hs_free_compile_error(err);
    return message;
}

// Whether an inline option group of RE sets the given option letter.
bool sets_option(const std::string &re, char option) {
    for (std::size_t i = 0; i + 1 < re.size(); ++i) {
        if (re[i] == '\\') {
            ++i;
            continue;
        }
        if (re[i] != '(' || re[i + 1] != '?') continue;
        for (std::size_t j = i + 2; j < re.size(); ++j) {
            char c = re[j];
            if (c == option) return true;
            // Letters and '-' may make up an option list and anything else ends it, so in
            // "(?P<max>a)" the scan stops at '<' and never sees the x of the name.
            if (!(c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
        }
    }
    return false;
}

// Inline options that change how a wrapped pattern reads: extended mode
// would swallow the closing parenthesis of the wrapper into a comment.
bool sets_extended_mode(const std::string &re) { return sets_option(re, 'x'); }

}  // namespace

std::string escape_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        if (is_plain(c)) {
            out += static_cast<char>(c);
        } else {
            // Backslash, x, two digits and the terminator make five bytes. Two digits are always
            // written because \x takes up to two: ".a" becomes \x2ea, which reads as a dot and
            // then an a.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string lowered_regex(MatchKind kind, const std::string &text,
                          const std::vector<std::string> &texts) {
    switch (kind) {
        case MatchKind::Regex:
            return text;
        case MatchKind::Literal:
            return escape_literal(text);
        case MatchKind::Prefix:
            return "^" + escape_literal(text);
        case MatchKind::Suffix:
            // \z is the very end, while $ would also match before a final newline and so accept
            // "a.php\n".
            return escape_literal(text) + "\\z";
        case MatchKind::Suffixes: {
            // Longer than 4 bytes and ending with one of the texts.
            std::string alt;
            for (const auto &t : texts) {
                if (!alt.empty()) alt += '|';
                // A short text needs enough bytes before it to reach five: ".php" has 4, so it
                // becomes ^[\s\S]{1,}\x2ephp. A text of five bytes or more is long enough by
                // itself.
                if (t.size() < 5)
                    alt += "^[\\s\\S]{" + std::to_string(5 - t.size()) + ",}" + escape_literal(t);
                else
                    alt += escape_literal(t);
            }
            return "(?:" + alt + ")\\z";
        }
    }
    return text;
}

// Without the group, "a|b" would leave b outside the leading [\s\S]*?. The group captures nothing,
// so a \1 in RE keeps its number.
std::string anchored_search(const std::string &re) { return "[\\s\\S]*?(?:" + re + ")"; }

std::string confirm_form(const std::string &re) {
    // In multi-line mode ^ also matches after a newline, which the lookbehind for the start of the
    // subject would not.
    if (sets_option(re, 'm')) return anchored_search(re);
    static constexpr const char *kStart = "(?<![\\s\\S])";
    std::string out;
    const std::size_t n = re.size();
    bool in_class = false;
    for (std::size_t i = 0; i < n;) {
        const char c = re[i];
        if (c == '\\') {
            if (i + 1 < n && re[i + 1] == 'Q') {  // quoted up to \E
                std::size_t end = re.find("\\E", i + 2);
                end = end == std::string::npos ? n : end + 2;
                out.append(re, i, end - i);
                i = end;
            } else if (!in_class && i + 1 < n && re[i + 1] == 'A') {
                out += kStart;
                i += 2;
            } else {
                // Backslash and the next byte are copied together, so an escaped ^, [ or ] is
                // never examined on its own.
                out.append(re, i, std::min<std::size_t>(2, n - i));
                i += 2;
            }
            continue;
        }
        if (in_class) {
            // The ']' that closes [:alpha:] must not end the class, or a later ^ in it would be
            // rewritten.
            if (c == '[' && i + 1 < n && re[i + 1] == ':') {  // [:alpha:]
                std::size_t end = re.find(":]", i + 2);
                end = end == std::string::npos ? n : end + 2;
                out.append(re, i, end - i);
                i = end;
                continue;
            }
            if (c == ']') in_class = false;
            out += c;
            ++i;
            continue;
        }
        if (c == '[') {
            in_class = true;
            out += c;
            ++i;
            // A ^ right after '[' negates, and a ']' in first place is an ordinary member, as in
            // "[]a]" and "[^]a]", so it must not end the class.
            if (i < n && re[i] == '^') out += re[i++];
            if (i < n && re[i] == ']') out += re[i++];
            continue;
        }
        if (c == '(' && re.compare(i, 3, "(?#") == 0) {  // comment
            std::size_t end = re.find(')', i);
            end = end == std::string::npos ? n : end + 1;
            out.append(re, i, end - i);
            i = end;
            continue;
        }
        if (c == '^')
            out += kStart;
        else
            out += c;
        ++i;
    }
    return anchored_search(out);
}

// Prefilter mode may report matches that are none, so PCRE has to confirm them. The flags must
// equal those check_regex tried, or its verdict would not hold for the database.
unsigned hs_flags_for(const Regex &re) {
    return HS_FLAG_SINGLEMATCH | (re.hs_exact ? 0u : HS_FLAG_PREFILTER);
}

bool check_regex(Regex &re, const std::string &what, const RegexOptions &options,
                 Diagnostics &diag) {
    if (re.source.find('\0') != std::string::npos) {
        diag.error(re.pos, what + ": the regex holds a NUL byte (write \\x00 instead)");
        return false;
    }
    if (re.source.empty()) {
        diag.error(re.pos, what + ": the regex is empty");
        return false;
    }
    // PCRE accepts these options just at the very start of a pattern, and the wrapped forms put
    // other text before them.
    if (re.source.compare(0, 2, "(*") == 0) {
        diag.error(re.pos, what + ": start-of-pattern options such as (*UTF) are not supported");
        return false;
    }
    if (sets_extended_mode(re.source)) {
        diag.error(re.pos, what + ": extended mode (?x) is not supported");
        return false;
    }
    std::string error;
    int offset = 0;
    if (!compile(re.source, &error, &offset)) {
        diag.error(re.pos, what + ": PCRE refuses the regex: " + error + " at offset " +
                               std::to_string(offset));
        return false;
    }
    re.anchored_search = anchored_search(re.source);
    // A source can compile alone and fail when wrapped: in "\Qa" the open quote swallows the
    // closing parenthesis of the group.
    if (!compile(re.anchored_search, &error, &offset) ||
        !compile(confirm_form(re.source), &error, &offset)) {
        diag.error(re.pos, what + ": PCRE refuses the regex inside a group: " + error);
        return false;
    }
    re.hs_exact = true;
    if (!options.need_hyperscan) return true;
    // Under confirm_all a non-empty text takes the place of the exact attempt; it counts as a
    // refusal and leads to the prefilter attempt. "(a)\1" goes the same way, since Hyperscan takes
    // back references in prefilter mode alone.
    std::string exact =
        options.confirm_all ? std::string("not tried") : hs_refusal(re.source, HS_FLAG_SINGLEMATCH);
    if (exact.empty()) return true;
    std::string prefilter =
        hs_refusal(confirm_form(re.source), HS_FLAG_SINGLEMATCH | HS_FLAG_PREFILTER);
    if (!prefilter.empty()) {
        diag.error(re.pos, what + ": Hyperscan refuses the regex: " + prefilter);
        return false;
    }
    re.hs_exact = false;
    return true;
}

std::vector<unsigned char> pcre_compiled_bytes(const std::string &pattern, std::string *error,
                                               int *offset) {
    PcrePtr p = compile(pattern, error, offset);
    if (!p) return {};
    std::size_t size = 0;
    if (pcre_fullinfo(p.get(), nullptr, PCRE_INFO_SIZE, &size) != 0 || size == 0) {
        if (error) *error = "cannot read the compiled size";
        return {};
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(p.get());
    return {bytes, bytes + size};
}

int pcre_test(const std::string &pattern, std::string_view subject, bool anchored) {
    PcrePtr p = compile(pattern, nullptr, nullptr);
    if (!p) return -1;
    int ovector[30];
    int options = PCRE_NO_START_OPTIMIZE | (anchored ? PCRE_ANCHORED : 0);
    int rc = pcre_exec(p.get(), nullptr, subject.data(), static_cast<int>(subject.size()), 0,
                       options, ovector, 30);
    return rc > 0 ? 1 : 0;
}

int pcre_test_limited(const std::string &pattern, std::string_view subject,
                      unsigned long match_limit) {
    PcrePtr p = compile(pattern, nullptr, nullptr);
    if (!p) return -1;
    pcre_extra extra{};
    extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra.match_limit = match_limit;
    extra.match_limit_recursion = regex::kRecursionLimit;  // the engine's limit
    int ovector[30];
    const int rc = pcre_exec(p.get(), &extra, subject.data(), static_cast<int>(subject.size()), 0,
                             PCRE_NO_START_OPTIMIZE, ovector, 30);
    // Running out of steps or depth leaves the question open, so each gets its own code instead of
    // counting as no match.
    if (rc == PCRE_ERROR_MATCHLIMIT) return -2;
    if (rc == PCRE_ERROR_RECURSIONLIMIT) return -3;
    return rc > 0 ? 1 : 0;
}

}  // namespace vrex::rulec
