#include "util/regex.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "vrex.h"

namespace vrex::regex {
namespace {

std::atomic<int> g_on_limit{static_cast<int>(OnLimit::block)};
thread_local bool g_limit_reached = false;

constexpr int kOvectorInts = 30;

// PCRE's built-in character tables. A stored pattern's own table pointer is
// an address of the process that compiled it, so every run names the
// built-in tables instead (the same tables PCRE uses for a pattern that
// records none).
const unsigned char *builtin_tables() {
    static const unsigned char *const tables = [] {
        const char *error = nullptr;
        int offset = 0;
        pcre *probe = pcre_compile("x", 0, &error, &offset, nullptr);
        const unsigned char *t = nullptr;
        if (probe == nullptr || pcre_fullinfo(probe, nullptr, PCRE_INFO_DEFAULT_TABLES, &t) != 0)
            t = nullptr;
        pcre_free(probe);
        return t;
    }();
    return tables;
}

bool pattern_anchored(const pcre *code, int options) {
    if (options & PCRE_ANCHORED) return true;
    unsigned long compiled = 0;
    return pcre_fullinfo(code, nullptr, PCRE_INFO_OPTIONS, &compiled) == 0 &&
           (compiled & PCRE_ANCHORED) != 0;
}

Outcome outcome_of(int rc) {
    // 0: a match whose captures do not all fit the output vector.
    if (rc >= 0) return Outcome::match;
    switch (rc) {
        case PCRE_ERROR_MATCHLIMIT:
        case PCRE_ERROR_RECURSIONLIMIT:
        case PCRE_ERROR_NOMEMORY:
            return Outcome::limit;
        default:
            return Outcome::no_match;
    }
}

}  // namespace

unsigned long match_limit(std::size_t length, bool anchored) {
    const unsigned long n = length > ULONG_MAX / kMatchStepsPerByte - kMatchStepsBase
                                ? ULONG_MAX / kMatchStepsPerByte - kMatchStepsBase
                                : static_cast<unsigned long>(length);
    const unsigned long budget = kMatchStepsBase + kMatchStepsPerByte * n;
    if (anchored) return budget;
    const unsigned long per_start = budget / (n + 1);
    return per_start < kMatchStepsPerStartMin ? kMatchStepsPerStartMin : per_start;
}

namespace {

// The one runner; span (a constant null on the verdict path) takes the
// bytes of a match for explanations.
[[gnu::always_inline]] inline Outcome run_impl(const void *code, const void *study,
                                               std::string_view subject, int options, int *span) {
    if (code == nullptr || subject.data() == nullptr) return Outcome::no_match;
    if (subject.size() > static_cast<std::size_t>(INT_MAX)) {
        g_limit_reached = true;
        return Outcome::limit;
    }
    const auto *re = static_cast<const pcre *>(code);
    pcre_extra extra{};
    extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra.match_limit = match_limit(subject.size(), pattern_anchored(re, options));
    extra.match_limit_recursion = kRecursionLimit;
    if (const unsigned char *tables = builtin_tables()) {
        extra.flags |= PCRE_EXTRA_TABLES;
        extra.tables = tables;
    }
    if (study != nullptr) {
        extra.flags |= PCRE_EXTRA_STUDY_DATA;
        extra.study_data = const_cast<void *>(study);
    }
    int ovector[kOvectorInts];
    const Outcome o =
        outcome_of(pcre_exec(re, &extra, subject.data(), static_cast<int>(subject.size()), 0,
                             options, ovector, kOvectorInts));
    if (o == Outcome::limit) g_limit_reached = true;
    if (span != nullptr && o == Outcome::match) {
        span[0] = ovector[0];
        span[1] = ovector[1];
    }
    return o;
}

const void *study_of(const void *stored_extra) {
    if (stored_extra == nullptr) return nullptr;
    pcre_extra copy;
    std::memcpy(&copy, stored_extra, sizeof copy);
    return (copy.flags & PCRE_EXTRA_STUDY_DATA) ? copy.study_data : nullptr;
}

}  // namespace

Outcome run_with_study(const void *code, const void *study, std::string_view subject, int options) {
    return run_impl(code, study, subject, options, nullptr);
}

Outcome run(const void *code, const void *stored_extra, std::string_view subject, int options) {
    return run_impl(code, study_of(stored_extra), subject, options, nullptr);
}

Outcome run_span(const void *code, const void *stored_extra, std::string_view subject, int options,
                 int span[2]) {
    return run_impl(code, study_of(stored_extra), subject, options, span);
}

namespace {

// The calling thread's JIT stack (at most 1 MiB, made at its first use and
// freed when the thread ends), or null where it cannot be had.
struct ThreadJitStack {
    pcre_jit_stack *stack = nullptr;
    bool tried = false;
    ~ThreadJitStack() {
        if (stack != nullptr) pcre_jit_stack_free(stack);
    }
};

pcre_jit_stack *thread_jit_stack() {
    static thread_local ThreadJitStack own;
    if (!own.tried) {
        own.tried = true;
        own.stack = pcre_jit_stack_alloc(32 * 1024, 1024 * 1024);
    }
    return own.stack;
}

}  // namespace

bool jit_ready(const void *code, const pcre_extra *extra) {
    int jit = 0;
    unsigned long options = 0;
    const auto *re = static_cast<const pcre *>(code);
    return code != nullptr && extra != nullptr &&
           pcre_fullinfo(re, extra, PCRE_INFO_JIT, &jit) == 0 && jit == 1 &&
           pcre_fullinfo(re, nullptr, PCRE_INFO_OPTIONS, &options) == 0 &&
           (options & PCRE_UTF8) == 0;
}

namespace {

// The quick part of run_screened: the answer where the quick run (or the
// screen of the stored code) gives one, else no answer and the full run
// decides.
std::optional<Outcome> quick_answer(const QuickRun *quick, std::string_view subject);

std::optional<Outcome> quick_answer(const void *code, const QuickRun *quick,
                                    std::string_view subject, int options) {
    if (quick == nullptr && (options & PCRE_NO_START_OPTIMIZE) != 0) {
        QuickRun screen;
        screen.code = code;
        screen.options = options & ~PCRE_NO_START_OPTIMIZE;
        return quick_answer(&screen, subject);
    }
    return quick_answer(quick, subject);
}

// The answer of the quick form itself (null: none).
std::optional<Outcome> quick_answer(const QuickRun *quick, std::string_view subject) {
    if (quick != nullptr && subject.size() <= static_cast<std::size_t>(INT_MAX)) {
        if (quick->matches_all) return Outcome::match;
        if (subject.size() < static_cast<std::size_t>(quick->min_length)) return Outcome::no_match;
        if (quick->required.size != 0 && subject.size() < kStartScanFrom &&
            !holds(subject, quick->required))
            return Outcome::no_match;
        const auto *re = static_cast<const pcre *>(quick->code);
        const int length = static_cast<int>(subject.size());
        pcre_extra extra{};
        if (quick->extra != nullptr) {
            extra.flags = quick->extra->flags & (PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_EXECUTABLE_JIT);
            extra.study_data = quick->extra->study_data;
            extra.executable_jit = quick->extra->executable_jit;
        }
        extra.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
        extra.match_limit_recursion = kRecursionLimit;
        int ovector[kOvectorInts];
        int rc;
        pcre_jit_stack *stack = quick->jit ? thread_jit_stack() : nullptr;
        if (stack != nullptr) {
            int from = 0;
            if (quick->starts != nullptr && subject.size() >= kStartScanFrom) {
                const std::optional<std::size_t> first = quick->starts->first(subject);
                if (first && *first >= subject.size()) return Outcome::no_match;
                if (first) from = static_cast<int>(*first);
            }
            // JIT code counts its match limit over the whole run: it gets the
            // budget of one start.
            extra.match_limit = match_limit(subject.size(), true);
            rc = pcre_jit_exec(re, &extra, subject.data(), length, from, quick->options, ovector,
                               kOvectorInts, stack);
        } else {
            extra.match_limit =
                match_limit(subject.size(), (extra.flags & PCRE_EXTRA_EXECUTABLE_JIT) != 0 ||
                                                pattern_anchored(re, quick->options));
            // A pattern that records tables of its own runs with the built-in
            // ones (which keeps it off JIT code); one that records none
            // already uses them.
            uint64_t tables = 0;
            std::memcpy(&tables, static_cast<const unsigned char *>(quick->code) + kTablesAt,
                        sizeof tables);
            if (tables != 0) {
                const unsigned char *builtin = builtin_tables();
                if (builtin == nullptr) return std::nullopt;
                extra.flags |= PCRE_EXTRA_TABLES;
                extra.tables = builtin;
            }
            rc = pcre_exec(re, &extra, subject.data(), length, 0, quick->options, ovector,
                           kOvectorInts);
        }
        if (rc == PCRE_ERROR_NOMATCH) return Outcome::no_match;
        if (rc >= 0 && quick->answers_match) return Outcome::match;
    }
    return std::nullopt;
}

}  // namespace

Outcome run_screened(const void *code, const void *stored_extra, const QuickRun *quick,
                     std::string_view subject, int options) {
    if (code == nullptr || subject.data() == nullptr) return Outcome::no_match;
    if (const std::optional<Outcome> o = quick_answer(code, quick, subject, options)) return *o;
    return run(code, stored_extra, subject, options);
}

Outcome run_quick_with_study(const void *code, const void *study, const QuickRun *quick,
                             std::string_view subject, int options) {
    if (code == nullptr || subject.data() == nullptr) return Outcome::no_match;
    if (quick != nullptr) {
        if (const std::optional<Outcome> o = quick_answer(code, quick, subject, options)) return *o;
    }
    return run_with_study(code, study, subject, options);
}

namespace {

// Index past the class opening at text[open], or npos.
std::size_t class_end(std::string_view text, std::size_t open) {
    const std::size_t n = text.size();
    std::size_t i = open + 1;
    if (i < n && text[i] == '^') ++i;
    if (i < n && text[i] == ']') ++i;
    while (i < n && text[i] != ']') {
        if (text[i] == '\\') {
            i += 2;
        } else if (text[i] == '[' && i + 1 < n && text[i + 1] == ':') {
            const std::size_t e = text.find(":]", i + 2);
            if (e == std::string_view::npos) return std::string_view::npos;
            i = e + 2;
        } else {
            ++i;
        }
    }
    return i < n ? i + 1 : std::string_view::npos;
}

// Index of the ')' that closes the group opening at text[open], or npos. It
// follows escapes, classes (with a leading ']' and [:name:]) and comments;
// the caller refuses \Q...\E and \c, whose next bytes it does not follow.
std::size_t group_end(std::string_view text, std::size_t open) {
    int depth = 0;
    const std::size_t n = text.size();
    for (std::size_t i = open; i < n;) {
        const char c = text[i];
        if (c == '\\') {
            i += 2;
        } else if (c == '[') {
            i = class_end(text, i);
            if (i == std::string_view::npos) return i;
        } else if (c == '(' && text.substr(i, 3) == "(?#") {
            const std::size_t e = text.find(')', i);
            if (e == std::string_view::npos) return std::string_view::npos;
            i = e + 1;
        } else if (c == '(') {
            ++depth;
            ++i;
        } else if (c == ')') {
            if (--depth == 0) return i;
            if (depth < 0) return std::string_view::npos;
            ++i;
        } else {
            ++i;
        }
    }
    return std::string_view::npos;
}

bool contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

// Whether text may set extended mode: an option group "(?...x...)" or
// "(?...x...:". Read coarsely (a literal "(?x" inside a class counts too).
bool may_set_extended(std::string_view text) {
    for (std::size_t i = text.find("(?"); i != std::string_view::npos; i = text.find("(?", i + 1)) {
        for (std::size_t j = i + 2; j < text.size(); ++j) {
            const char c = text[j];
            if (c == 'x') return true;
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) break;
        }
    }
    return false;
}

}  // namespace

bool start_optimisable(std::string_view text) {
    return !contains(text, "(*") && !contains(text, "(?C");
}

std::string_view search_body(std::string_view text) {
    static constexpr std::string_view kPrefix = "[\\s\\S]*?";
    if (text.substr(0, kPrefix.size()) != kPrefix) return {};
    const std::string_view body = text.substr(kPrefix.size());
    // Read coarsely: the texts below also count where they are quoted or in
    // a class, which only keeps such a pattern on its full runs.
    for (std::string_view unsafe : {"\\Q", "\\c", "\\G", "\\K", "(?R", "(?0", "(?+0", "\\g<",
                                    "\\g'", "\\g0", "\\g{0", "\\g+0", "\\g{+0"}) {
        if (contains(body, unsafe)) return {};
    }
    if (body.substr(0, 3) != "(?:" || group_end(body, 0) != body.size() - 1) return {};
    if (!start_optimisable(body) || may_set_extended(body)) return {};
    return body;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; }

// The quantifier at text[i], if any: its length (lazy or possessive suffix
// included) and whether it lets its item repeat zero times. -1: a '{' that
// is no quantifier (a literal to PCRE, which this reading leaves alone).
int quantifier_at(std::string_view text, std::size_t i, bool &may_be_zero) {
    const std::size_t n = text.size();
    if (i >= n) return 0;
    std::size_t end = i;
    if (text[i] == '*' || text[i] == '?' || text[i] == '+') {
        may_be_zero = text[i] != '+';
        end = i + 1;
    } else if (text[i] == '{') {
        std::size_t j = i + 1;
        const std::size_t digits = j;
        while (j < n && is_digit(text[j])) ++j;
        if (j == digits) return -1;
        bool zero = true;
        for (std::size_t k = digits; k < j; ++k) zero = zero && text[k] == '0';
        if (j < n && text[j] == ',') {
            ++j;
            while (j < n && is_digit(text[j])) ++j;
        }
        if (j >= n || text[j] != '}') return -1;
        may_be_zero = zero;
        end = j + 1;
    } else {
        return 0;
    }
    if (end < n && (text[end] == '?' || text[end] == '+')) ++end;
    return static_cast<int>(end - i);
}

// Length of an option setting "(?letters)" at text[i], its letters PCRE's
// option letters or '-' (0: none there; "(?R)" and the like are groups to
// this reading); letters holds its letters.
std::size_t option_setting_at(std::string_view text, std::size_t i, std::string_view &letters) {
    if (text.substr(i, 2) != "(?") return 0;
    std::size_t j = i + 2;
    while (j < text.size() && std::string_view("imsxXUJ-").find(text[j]) != std::string_view::npos)
        ++j;
    if (j == i + 2 || j >= text.size() || text[j] != ')') return 0;
    letters = text.substr(i + 2, j - i - 2);
    return j + 1 - i;
}

}  // namespace

RequiredText required_text(std::string_view text, unsigned long options) {
    if ((options & (PCRE_EXTENDED | PCRE_UTF8 | PCRE_UCP)) != 0) return {};
    // (A verb may switch to UTF-8 or change what a byte means.)
    for (std::string_view unsafe : {"\\Q", "\\E", "(?#", "(*"}) {
        if (contains(text, unsafe)) return {};
    }
    if (may_set_extended(text)) return {};
    // A whole-text group "(?:...)" (the search form's body) is read inside.
    while (text.substr(0, 3) == "(?:" && group_end(text, 0) == text.size() - 1)
        text = text.substr(3, text.size() - 4);
    bool caseless = (options & PCRE_CASELESS) != 0;
    std::size_t i = 0;
    for (std::string_view letters; std::size_t len = option_setting_at(text, i, letters);) {
        if (contains(letters, "-")) return {};
        if (contains(letters, "i")) caseless = true;
        i += len;
    }
    std::string best, run;
    auto end_run = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        char literal;
        std::size_t item = 1;
        if (c == '|' || c == ')' || c == '*' || c == '+' || c == '?' || c == '{') {
            return {};  // an alternation, or a form this reading does not follow
        } else if (c == '(') {
            std::string_view letters;
            if (option_setting_at(text, i, letters) != 0) return {};  // options change midway
            const std::size_t e = group_end(text, i);
            if (e == std::string_view::npos) return {};
            item = e + 1 - i;
            literal = '\0';
        } else if (c == '[') {
            const std::size_t e = class_end(text, i);
            if (e == std::string_view::npos) return {};
            item = e - i;
            literal = '\0';
        } else if (c == '\\') {
            if (i + 1 >= n) return {};
            const char d = text[i + 1];
            item = 2;
            if (d == 'x' && i + 3 < n && is_hex(text[i + 2]) && is_hex(text[i + 3])) {
                // A byte by its code: PCRE reads at most two digits.
                literal = static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
                item = 4;
            } else if (is_letter(d) || is_digit(d)) {
                // Classes and assertions of one item; any other escape (a
                // character code, a property, a back reference) ends the reading.
                if (std::string_view("dDwWsSbBhHvVRAzZ").find(d) == std::string_view::npos)
                    return {};
                literal = '\0';
            } else {
                literal = d;
            }
        } else if (c == '.' || c == '^' || c == '$') {
            literal = '\0';
        } else {
            literal = c;
        }
        bool may_be_zero = false;
        const int q = quantifier_at(text, i + item, may_be_zero);
        if (q < 0) return {};
        const bool usable =
            literal != '\0' && !(caseless && static_cast<unsigned char>(literal) >= 0x80);
        if (!usable || (q > 0 && may_be_zero)) {
            end_run();
        } else {
            run.push_back(caseless ? ascii_lower(literal) : literal);
            if (q > 0) end_run();  // repeated: what follows is not next to it
        }
        i += item + static_cast<std::size_t>(q);
    }
    end_run();
    RequiredText out;
    out.size = static_cast<uint8_t>(std::min(best.size(), RequiredText::kMax));
    std::memcpy(out.bytes.data(), best.data(), out.size);
    out.caseless = caseless;
    out.plain_at = out.size;
    for (uint8_t k = 0; k < out.size; ++k) {
        if (!is_letter(out.bytes[k])) {
            out.plain_at = k;
            break;
        }
    }
    return out;
}

bool holds(std::string_view subject, const RequiredText &required) {
    const std::string_view want = required.text();
    if (want.empty()) return true;
    if (!required.caseless) return subject.find(want) != std::string_view::npos;
    if (subject.size() < want.size()) return false;
    auto at = [&](std::size_t from) {
        for (std::size_t k = 0; k < want.size(); ++k)
            if (ascii_lower(subject[from + k]) != want[k]) return false;
        return true;
    };
    const std::size_t last = subject.size() - want.size();
    const std::size_t plain = required.plain_at;
    if (plain < want.size()) {
        // A byte that has one case: memchr finds its places.
        const char *base = subject.data();
        for (std::size_t from = plain; from <= last + plain;) {
            const void *hit = std::memchr(base + from, want[plain], last + plain + 1 - from);
            if (hit == nullptr) return false;
            const auto pos = static_cast<std::size_t>(static_cast<const char *>(hit) - base);
            if (at(pos - plain)) return true;
            from = pos + 1;
        }
        return false;
    }
    for (std::size_t from = 0; from <= last; ++from)
        if (at(from)) return true;
    return false;
}

void set_on_limit(OnLimit policy) {
    g_on_limit.store(static_cast<int>(policy), std::memory_order_relaxed);
}

OnLimit on_limit() { return static_cast<OnLimit>(g_on_limit.load(std::memory_order_relaxed)); }

bool limit_reached() { return g_limit_reached; }

void clear_limit_reached() { g_limit_reached = false; }

void note_not_judged_in_full() { g_limit_reached = true; }

}  // namespace vrex::regex

namespace vrex {

int set_on_limit(int policy) {
    if (policy != VREX_ON_LIMIT_BLOCK && policy != VREX_ON_LIMIT_ALLOW) return -1;
    vrex::regex::set_on_limit(policy == VREX_ON_LIMIT_BLOCK ? vrex::regex::OnLimit::block
                                                            : vrex::regex::OnLimit::allow);
    return 0;
}

int get_on_limit() {
    return vrex::regex::on_limit() == vrex::regex::OnLimit::block ? VREX_ON_LIMIT_BLOCK
                                                                  : VREX_ON_LIMIT_ALLOW;
}

}  // namespace vrex
