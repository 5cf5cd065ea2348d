#include "compiler/rulec/lint.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "compiler/rulec/regex.h"
#include "compiler/rulec/regex_tree.h"
#include "detection/opened_paths.h"
#include "util/regex.h"

namespace vrex::rulec {

namespace {

using Kind = RxNode::Kind;

// PCRE steps allowed for one probe of a nested quantifier, and how often its
// body is repeated in the probe: exponential backtracking needs about 2^24
// steps there, a linear or polynomial pattern far fewer than the limit.
constexpr unsigned long kProbeSteps = 1000000;
constexpr int kProbeRepeats = 24;
// The length of the benign value a repeated group is probed with for its
// recursion depth: PCRE 8 recurses at every repetition of a group (two
// levels each), so a group that takes one byte a time reaches the engine's
// limit of 5,000 levels on a value of about 2,500 bytes.
constexpr std::size_t kRecursionProbeBytes = 4096;

bool in(std::string_view name, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// What kind of value a function hands over that may hold newlines, or null.
const char *newline_kind(std::string_view f) {
    if (in(f, {"eval", "assert", "create_function"})) return "evaluated code";
    if (in(f, {"system", "exec", "shell_exec", "passthru", "popen", "proc_open", "pcntl_exec"}))
        return "a shell command";
    if (in(f, {"mail", "mb_send_mail", "error_log"})) return "a mail header";
    if (in(f, {"unserialize"})) return "serialized data";
    return nullptr;
}

bool is_code_function(std::string_view f) { return in(f, {"eval", "assert", "create_function"}); }

bool is_include(std::string_view f) {
    return in(f, {"include", "include_once", "require", "require_once"});
}

// Functions that open or include the file their first parameter names: the
// calls a corpus of an application's own paths stands for.
bool opens_path(std::string_view f) {
    return is_include(f) ||
           in(f, {"fopen", "file_get_contents", "readfile", "file", "highlight_file", "show_source",
                  "parse_ini_file", "php_strip_whitespace", "SplFileObject::__construct"});
}

// Some function of the rule (every hooked function when it names none).
template <typename Pred>
const std::string *rule_function(const Rule &r, const RuleSet &set, Pred pred) {
    if (!r.functions.empty()) {
        for (const auto &f : r.functions)
            if (pred(f)) return &f;
        return nullptr;
    }
    for (const auto &f : set.functions)
        if (pred(f.name)) return &f.name;
    return nullptr;
}

bool zero_width(const RxNode &n) {
    return n.kind == Kind::Anchor || n.kind == Kind::Look || n.kind == Kind::Empty;
}

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A letter that the node takes in one case only.
bool case_sensitive_letter(const RxNode &n) {
    if (n.kind != Kind::Chars) return false;
    for (int c = 'a'; c <= 'z'; ++c)
        if (n.set[static_cast<std::size_t>(c)] != n.set[static_cast<std::size_t>(c - 32)])
            return true;
    return false;
}

// The node can end with a byte of a case-sensitive letter node.
bool ends_case_sensitive(const RxNode &n) {
    switch (n.kind) {
        case Kind::Chars:
            return case_sensitive_letter(n);
        case Kind::Seq:
            for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) {
                if (zero_width(**it)) continue;
                return ends_case_sensitive(**it);
            }
            return false;
        case Kind::Alt:
            for (const auto &k : n.kids)
                if (ends_case_sensitive(*k)) return true;
            return false;
        case Kind::Repeat:
        case Kind::Group:
            return ends_case_sensitive(*n.kids[0]);
        default:
            return false;
    }
}

// The node starts with exactly the byte c, whichever way it matches.
bool starts_with_byte(const RxNode &n, unsigned char c) {
    switch (n.kind) {
        case Kind::Chars:
            return n.set.count() == 1 && n.set[c];
        case Kind::Seq:
            for (const auto &k : n.kids) {
                if (zero_width(*k)) continue;
                return starts_with_byte(*k, c);
            }
            return false;
        case Kind::Alt:
            for (const auto &k : n.kids)
                if (!starts_with_byte(*k, c)) return false;
            return !n.kids.empty();
        case Kind::Repeat:
            return n.min > 0 && starts_with_byte(*n.kids[0], c);
        case Kind::Group:
            return starts_with_byte(*n.kids[0], c);
        default:
            return false;
    }
}

// The letters, digits and scheme punctuation at the end of s.
std::string trailing_word(const std::string &s) {
    std::size_t i = s.size();
    while (i > 0) {
        const char c = s[i - 1];
        if (!(is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '+' ||
              c == '-'))
            break;
        --i;
    }
    return s.substr(i);
}

std::string upper(std::string s) {
    for (auto &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

class Linter {
  public:
    Linter(const RuleSet &set, const LintOptions &options, Diagnostics &diag)
        : set_(set), options_(options), diag_(diag) {}

    std::size_t run() {
        for (const auto &r : set_.rules) rule(r);
        for (const auto &sr : set_.scripts)
            for (const auto &r : sr.rules) rule(r);
        return found_;
    }

  private:
    void warn(const Rule &r, const SourcePos &pos, const std::string &where, const std::string &id,
              const std::string &reason) {
        if (std::find(r.lint_ignore.begin(), r.lint_ignore.end(), id) != r.lint_ignore.end())
            return;
        ++found_;
        diag_.warning(pos, std::string(r.per_script ? "per-script rule " : "rule ") +
                               std::to_string(r.id) + " '" + r.name + "': " +
                               (where.empty() ? "" : where + ": ") + reason + " [" + id + "]");
    }

    void rule(const Rule &r) {
        for (const auto &m : r.matchers) matcher(r, m);
        for (const auto &e : r.fp.entries)
            for (const auto &re : e.patterns)
                if (matches_every_value(re.source))
                    warn(r, re.pos, "false positive of '" + e.script_key + "'", "empty-match",
                         "the pattern matches every subject, so the rule never answers in that "
                         "script");
        const bool tested = std::any_of(r.tests.begin(), r.tests.end(),
                                        [](const RuleTest &t) { return t.expect_match; });
        if (!tested && options_.report_untested)
            warn(r, r.pos, "", "untested",
                 "no test case makes the rule match (add tests.match, see docs/rules-format.md)");
    }

    void matcher(const Rule &r, const Matcher &m) {
        const std::string where = std::string("match.") + location_name(m.where);
        const std::string &re = m.regex.source;
        const bool every = matches_every_value(re);
        if (every)
            warn(r, m.pos, where, "empty-match",
                 "the test matches the empty string and so every value: it decides nothing");
        std::string why;
        const auto tree = parse_regex_tree(re, &why);
        if (tree) {
            if (!nested_quantifier(r, m, where, *tree)) recursion_per_byte(r, m, where, *tree);
            case_fold(r, m, where, *tree);
            dot_newline(r, m, where, *tree);
            if (m.where != Location::Script) path_prefix(r, m, where, *tree);
        }
        const bool path_place = m.where == Location::Param0 || m.where == Location::AnyParam ||
                                m.where == Location::Subject;
        if (!every && !options_.corpus.empty() && path_place &&
            rule_function(r, set_, [](const std::string &f) { return opens_path(f); }))
            corpus(r, m, where);
    }

    static bool matches_every_value(const std::string &re) {
        for (std::string_view v : {"", "a", "/var/www/html/index.php", "\n"})
            if (pcre_test(re, v, false) != 1) return false;
        return true;
    }

    struct ProbeHit {
        const RxNode *at;
        std::string text;
    };

    // Probes each candidate repetition in turn with a text PCRE must walk
    // through it: a sample of what comes before the repetition, the
    // repetition's own sample repeated by grow, then each breaker (a byte
    // that may end the repetition without a match). The first probe that
    // PCRE answers with code within the steps that steps_for gives for the
    // length of sample and body is the hit.
    template <typename Grow, typename Steps>
    static std::optional<ProbeHit> probe_candidates(
        const std::string &source, const RxNode &root,
        const std::vector<const RxNode *> &candidates,
        std::initializer_list<std::string_view> breakers, int code, Grow grow, Steps steps_for) {
        for (const RxNode *c : candidates) {
            const auto prefix = rx_sample_before(root, c);
            if (!prefix) continue;
            const std::string unit = rx_sample(*c->kids[0], true);
            if (unit.empty()) continue;
            std::string body;
            grow(body, unit);
            const unsigned long steps = steps_for(prefix->size() + body.size());
            for (std::string_view breaker : breakers) {
                std::string probe = *prefix + body + std::string(breaker);
                if (pcre_test_limited(source, probe, steps) == code)
                    return ProbeHit{c, std::move(probe)};
            }
        }
        return std::nullopt;
    }

    // A quantifier without a limit whose body holds another such quantifier
    // or alternatives: confirmed by a probe that PCRE cannot finish in
    // kProbeSteps (the engine's own limits then make it answer "no match").
    bool nested_quantifier(const Rule &r, const Matcher &m, const std::string &where,
                           const RxNode &root) {
        std::vector<const RxNode *> candidates;
        rx_walk(root, [&](const RxNode &n, bool in_look) {
            if (in_look || n.kind != Kind::Repeat || n.max != -1 || n.atomic) return;
            bool nested = false;
            rx_walk(*n.kids[0], [&](const RxNode &k, bool look) {
                if (look || k.atomic) return;
                nested = nested || (k.kind == Kind::Repeat && (k.max == -1 || k.max > 16)) ||
                         k.kind == Kind::Alt;
            });
            if (nested) candidates.push_back(&n);
        });
        const auto hit = probe_candidates(
            m.regex.source, root, candidates, {"!", "\x01", "\n", "", "a", "0"}, -2,
            [](std::string &body, const std::string &unit) {
                for (int i = 0; i < kProbeRepeats; ++i) body += unit;
            },
            [](std::size_t) { return kProbeSteps; });
        if (!hit) return false;
        warn(r, m.pos, where, "nested-quantifier",
             "the repeated group at offset " + std::to_string(hit->at->offset) +
                 " repeats a quantifier or alternatives: PCRE backtracks "
                 "exponentially, more than " +
                 std::to_string(kProbeSteps) + " steps on the " + std::to_string(hit->text.size()) +
                 "-byte text " + quoted_text(hit->text) +
                 ": the engine stops such a run at its match limit, on every call "
                 "an attacker sends it, and the verdict is then the limit's, not the "
                 "rule's; make the repetition unambiguous or atomic ((?>...), ++, "
                 "*+)");
        return true;
    }

    // A repeated group (not a repeated byte, which PCRE runs in a loop) that
    // takes a few bytes a repetition: PCRE recurses at each one, and a long
    // benign value reaches the engine's recursion limit, where the verdict
    // is the limit's (blocked, by default). Confirmed by a probe of
    // kRecursionProbeBytes bytes within the engine's step budget for it.
    void recursion_per_byte(const Rule &r, const Matcher &m, const std::string &where,
                            const RxNode &root) {
        auto single_byte = [](const RxNode &n) {
            const RxNode *k = &n;
            while (k->kind == Kind::Group) k = k->kids[0].get();
            return k->kind == Kind::Chars;
        };
        std::vector<const RxNode *> candidates;
        rx_walk(root, [&](const RxNode &n, bool in_look) {
            if (!in_look && n.kind == Kind::Repeat &&
                (n.max == -1 || n.max > static_cast<int>(regex::kRecursionLimit / 2)) &&
                !single_byte(*n.kids[0]))
                candidates.push_back(&n);
        });
        const auto hit = probe_candidates(
            m.regex.source, root, candidates, {"", "!", "\x01", "\n", "a", "0"}, -3,
            [](std::string &body, const std::string &unit) {
                while (body.size() < kRecursionProbeBytes) body += unit;
            },
            [](std::size_t bytes) {
                return regex::kMatchStepsBase + regex::kMatchStepsPerByte * bytes;
            });
        if (!hit) return;
        warn(r, m.pos, where, "recursion-per-byte",
             "the repeated group at offset " + std::to_string(hit->at->offset) +
                 " costs PCRE a level of recursion at every repetition: the " +
                 std::to_string(hit->text.size()) + "-byte value " + quoted_text(hit->text) +
                 " needs more than the engine's " + std::to_string(regex::kRecursionLimit) +
                 " levels, so a long benign value gets the limit's verdict "
                 "(blocked, by default); let each repetition take a run "
                 "(a possessive [^...]++ for plain bytes) rather than one byte");
    }

    void case_fold(const Rule &r, const Matcher &m, const std::string &where, const RxNode &root) {
        const bool code =
            m.where != Location::Script && rule_function(r, set_, [](const std::string &f) {
                                               return is_code_function(f);
                                           }) != nullptr;
        bool reported = false;
        rx_walk(root, [&](const RxNode &n, bool) {
            if (reported || n.kind != Kind::Seq) return;
            for (std::size_t i = 0; i + 1 < n.kids.size() && !reported; ++i) {
                if (!ends_case_sensitive(*n.kids[i])) continue;
                std::size_t j = i + 1;
                while (j < n.kids.size() && zero_width(*n.kids[j])) ++j;
                if (j == n.kids.size()) continue;
                std::string before;
                for (std::size_t k = 0; k <= i; ++k) before += rx_sample(*n.kids[k], true);
                const std::string word = trailing_word(before);
                if (starts_with_byte(*n.kids[j], ':')) {
                    warn(r, m.pos, where, "case-fold",
                         "the scheme '" + word + ":' is tested case-sensitively, and PHP opens '" +
                             upper(word) + ":' alike; write (?i)");
                    reported = true;
                    continue;
                }
                if (!code) continue;
                while (j < n.kids.size() && (zero_width(*n.kids[j]) || rx_nullable(*n.kids[j])))
                    ++j;
                if (j < n.kids.size() && starts_with_byte(*n.kids[j], '(') && word.size() >= 2) {
                    warn(r, m.pos, where, "case-fold",
                         "the PHP name '" + word +
                             "' before '(' is tested case-sensitively, and PHP calls '" +
                             upper(word) + "(' alike; write (?i)");
                    reported = true;
                }
            }
        });
    }

    void dot_newline(const Rule &r, const Matcher &m, const std::string &where,
                     const RxNode &root) {
        if (m.where == Location::Script) return;
        const std::string *f =
            rule_function(r, set_, [](const std::string &name) { return newline_kind(name); });
        if (!f) return;
        const RxNode *dot = nullptr;
        rx_walk(root, [&](const RxNode &n, bool) {
            if (!dot && n.kind == Kind::Chars && n.dot && !n.dotall) dot = &n;
        });
        if (!dot) return;
        warn(r, m.pos, where, "dot-newline",
             "'.' at offset " + std::to_string(dot->offset) + " does not take a newline, which " +
                 newline_kind(*f) + " (" + *f + ") may hold; write [\\s\\S] or (?s)");
    }

    // A test anchored at the start of a path: the same path written with
    // "//" or "/./" in front must match too.
    void path_prefix(const Rule &r, const Matcher &m, const std::string &where,
                     const RxNode &root) {
        // For functions that open files the engine adds the path PHP opens
        // after the parameters, which any_param tests see too.
        const bool opens_files = !rule_function(
            r, set_, [](const std::string &f) { return detect::path_params_of(f.c_str()) == 0; });
        if (m.where == Location::AnyParam && opens_files) return;
        std::vector<const RxNode *> alternatives;
        if (root.kind == Kind::Alt)
            for (const auto &k : root.kids) alternatives.push_back(k.get());
        else
            alternatives.push_back(&root);
        const std::string &re = m.regex.source;
        for (const RxNode *alt : alternatives) {
            const std::string s = rx_sample(*alt);
            if (s.size() < 2 || s[0] != '/' || !is_letter(static_cast<unsigned char>(s[1])))
                continue;
            if (pcre_test(re, s, false) != 1 || pcre_test(re, "x" + s, false) == 1) continue;
            for (const std::string &variant : {"/" + s, "/." + s}) {
                if (pcre_test(re, variant, false) == 1) continue;
                warn(r, m.pos, where, "path-prefix",
                     quoted_text(s) + " matches but " + quoted_text(variant) +
                         ", the same path to PHP, does not: the test is anchored at the start "
                         "of a path that is not normalised" +
                         std::string(opens_files ? "; test any_param, which also sees the path "
                                                   "PHP opens"
                                                 : ""));
                return;
            }
        }
    }

    void corpus(const Rule &r, const Matcher &m, const std::string &where) {
        std::size_t hits = 0;
        const std::string *example = nullptr;
        for (const auto &line : options_.corpus) {
            if (pcre_test(m.regex.source, line, false) == 1) {
                ++hits;
                if (!example) example = &line;
            }
        }
        const std::size_t total = options_.corpus.size();
        const std::string of = std::to_string(total) + " benign paths of " + options_.corpus_name;
        if (hits == total) {
            warn(r, m.pos, where, "corpus-every", "the test matches every one of the " + of);
            return;
        }
        // An application includes its own files: a rule that this test alone
        // decides blocks it on every benign path the test matches.
        const bool alone = r.matchers.size() == 1 && r.danger == Danger::None && !r.mail &&
                           !r.read_only_exempt && r.target == Target::None && r.exclude == 0 &&
                           !r.domain_blacklist;
        if (hits && alone &&
            rule_function(r, set_, [](const std::string &f) { return is_include(f); }))
            warn(r, m.pos, where, "corpus-some",
                 "the test, which alone decides the rule, matches " + std::to_string(hits) +
                     " of the " + of + " as included files, e.g. " + quoted_text(*example));
    }

    const RuleSet &set_;
    const LintOptions &options_;
    Diagnostics &diag_;
    std::size_t found_ = 0;
};

}  // namespace

const std::vector<std::string> &lint_ids() {
    static const std::vector<std::string> ids = {
        "nested-quantifier", "recursion-per-byte", "case-fold",   "dot-newline", "path-prefix",
        "empty-match",       "corpus-every",       "corpus-some", "untested"};
    return ids;
}

std::size_t lint_rules(const RuleSet &set, const LintOptions &options, Diagnostics &diag) {
    return Linter(set, options, diag).run();
}

}  // namespace vrex::rulec
