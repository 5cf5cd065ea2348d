// The default recognizer in two parts: the cheap, most selective tests
// (stored pattern, whitelist, subject), inline so that a chain walk rejects
// most rules without a call, and the rest of the evaluation.
// vrex_default_recognizer_rule_match is the two in sequence.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "database/records.h"
#include "database/whitelist.h"
#include "detection/call_state.h"
#include "detection/trace.h"
#include "vrex.h"

namespace vrex::detect {

// Whitelist test of a rule id. Without a script entry, a caller entry and a
// global entry nothing is whitelisted in any whitelist mode, which spares
// the call on the common path.
inline bool rule_whitelisted(uint64_t id) {
    if (wl_script_entry == nullptr && wl_caller_entry == nullptr && wl_global_entry == nullptr)
        return false;
    return vrex::is_file_white_listed(static_cast<uint32_t>(id)) != 0;
}

// Subject test by match_mode: the main pattern (anchored), the prefix, or
// the first byte.
[[gnu::always_inline]] inline bool rule_subject_passes(const vrex_rule *rule, const char *subject,
                                                       uint64_t length) {
    switch (rule->match_mode) {
        case 0:
            return pcre_matches(rule->pattern.code, rule->pattern.extra, subject, length,
                                kPcreAnchored);
        case 1: {
            const char *prefix = rule->prefix;
            const uint64_t n = rule->prefix_length;
            return prefix != nullptr && n != 0 && n <= length && subject != nullptr &&
                   std::strncmp(subject, prefix, n) == 0;
        }
        default:
            return subject != nullptr && length > 0 &&
                   static_cast<unsigned char>(subject[0]) == rule->first_byte;
    }
}

// The first tests of the evaluation (stored pattern, whitelist, subject);
// false rejects the rule, and the trace hears why. A subject longer than an
// int can hold is refused outright.
template <typename T>
[[gnu::always_inline]] inline bool rule_first_tests(const vrex_rule *rule, const char *subject,
                                                    uint64_t length, T &trace) {
    if (rule == nullptr || length > static_cast<uint64_t>(INT_MAX)) return false;
    if (rule->pattern.pattern_len <= 0 && rule->match_mode == 0)
        return trace.region(rule, VREX_TRACE_NO_TEST), false;
    if (rule_whitelisted(rule->id)) return trace.region(rule, VREX_TRACE_WHITELISTED), false;
    if (!rule_subject_passes(rule, subject, length))
        return trace.region(rule, VREX_TRACE_SUBJECT, {VREX_TRACE_IN_SUBJECT}), false;
    return true;
}

[[gnu::always_inline]] inline bool rule_passes_first_tests(const vrex_rule *rule,
                                                           const char *subject, uint64_t length) {
    NoTrace none;
    return rule_first_tests(rule, subject, length, none);
}

// The rest of the evaluation, for a rule that passed rule_passes_first_tests:
// danger-marked files and the exclude list, the mail heuristic, script and
// parameter conditions, function names, targets, the mark and the
// false-positive check. Instantiated for NoTrace and Trace.
template <typename T>
int rule_after_subject(const vrex_rule *rule, char *subject, uint64_t length,
                       const char *function_name, T &trace);
extern template int rule_after_subject<NoTrace>(const vrex_rule *, char *, uint64_t, const char *,
                                                NoTrace &);
extern template int rule_after_subject<Trace>(const vrex_rule *, char *, uint64_t, const char *,
                                              Trace &);

inline int rule_match_after_subject(const vrex_rule *rule, char *subject, uint64_t length,
                                    const char *function_name) {
    NoTrace none;
    return rule_after_subject(rule, subject, length, function_name, none);
}

}  // namespace vrex::detect
