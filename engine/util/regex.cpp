#include "util/regex.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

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

Outcome run_screened(const void *code, const void *stored_extra, const pcre_extra *own,
                     std::string_view subject, int options) {
    if (code == nullptr || subject.data() == nullptr) return Outcome::no_match;
    if ((options & PCRE_NO_START_OPTIMIZE) != 0 &&
        subject.size() <= static_cast<std::size_t>(INT_MAX)) {
        const auto *re = static_cast<const pcre *>(code);
        pcre_extra extra{};
        if (own != nullptr) {
            extra.flags = own->flags & (PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_EXECUTABLE_JIT);
            extra.study_data = own->study_data;
            extra.executable_jit = own->executable_jit;
        }
        extra.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
        extra.match_limit = match_limit(subject.size(), pattern_anchored(re, options));
        extra.match_limit_recursion = kRecursionLimit;
        // A pattern that records tables of its own runs with the built-in
        // ones (which keeps it off JIT code); one that records none already
        // uses them.
        uint64_t tables = 0;
        std::memcpy(&tables, static_cast<const unsigned char *>(code) + kTablesAt, sizeof tables);
        if (tables != 0) {
            const unsigned char *builtin = builtin_tables();
            if (builtin == nullptr) return run(code, stored_extra, subject, options);
            extra.flags |= PCRE_EXTRA_TABLES;
            extra.tables = builtin;
        }
        int ovector[kOvectorInts];
        if (pcre_exec(re, &extra, subject.data(), static_cast<int>(subject.size()), 0,
                      options & ~PCRE_NO_START_OPTIMIZE, ovector,
                      kOvectorInts) == PCRE_ERROR_NOMATCH) {
            return Outcome::no_match;
        }
    }
    return run(code, stored_extra, subject, options);
}

void set_on_limit(OnLimit policy) {
    g_on_limit.store(static_cast<int>(policy), std::memory_order_relaxed);
}

OnLimit on_limit() { return static_cast<OnLimit>(g_on_limit.load(std::memory_order_relaxed)); }

bool limit_reached() { return g_limit_reached; }

void clear_limit_reached() { g_limit_reached = false; }

void note_not_judged_in_full() { g_limit_reached = true; }

}  // namespace vrex::regex

extern "C" {

int vrex_set_on_limit(int policy) {
    if (policy != VREX_ON_LIMIT_BLOCK && policy != VREX_ON_LIMIT_ALLOW) return -1;
    vrex::regex::set_on_limit(policy == VREX_ON_LIMIT_BLOCK ? vrex::regex::OnLimit::block
                                                            : vrex::regex::OnLimit::allow);
    return 0;
}

int vrex_get_on_limit(void) {
    return vrex::regex::on_limit() == vrex::regex::OnLimit::block ? VREX_ON_LIMIT_BLOCK
                                                                  : VREX_ON_LIMIT_ALLOW;
}

}  // extern "C"
