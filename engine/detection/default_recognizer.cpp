// The default recognizer: does one region-database rule match the current
// hooked call? Tests run from the cheapest and most selective to the most
// expensive, and the first failing test ends the evaluation.
#include <cctype>
#include <climits>
#include <cstring>

#include "database/loader.h"
#include "detection/call_state.h"
#include "detection/checks.h"
#include "detection/recognizer.h"
#include "detection/recognizer_steps.h"
#include "detection/rule_index.h"
#include "util/danger.h"
#include "vrex.h"

namespace {

using namespace vrex::detect;

// Some parameter longer than 4 bytes ends with an entry of the rule's set.
[[gnu::always_inline]] inline bool param_set_passes(const vrex_rule *rule) {
    const int count = param_count();
    for (int i = 0; i < count; ++i) {
        const int len = param_len(i);
        if (len > 4 && find_suffix(&rule->param_set, {param_value(i), std::size_t(len)}) >= 0) {
            return true;
        }
    }
    return false;
}

// Some parameter names a danger-marked file (the caller has checked that a
// malware directory and a script are set).
[[gnu::always_inline]] inline bool some_param_danger_marked() {
    const int count = param_count();
    for (int i = 0; i < count; ++i) {
        if (param_len(i) > 0 && vrex::check_if_file_marked_as_danger(
                                    param_value(i), vrex_cur_php_fname, vrex_malware_dir_fd) != 0) {
            return true;
        }
    }
    return false;
}

[[gnu::always_inline]] inline bool danger_check_possible() {
    return vrex_malware_dir != nullptr && vrex_cur_php_fname[0] != '\0' && param_count() > 0;
}

// Suffix test: some parameter ends with the rule's suffix.
[[gnu::always_inline]] inline bool suffix_passes(const char *suffix, uint64_t suffix_len) {
    const int count = param_count();
    for (int i = 0; i < count; ++i) {
        const auto len = static_cast<uint64_t>(param_len(i));
        if (len >= suffix_len &&
            std::strncmp(param_value(i) + (len - suffix_len), suffix, suffix_len) == 0) {
            return true;
        }
    }
    return false;
}

// Text or pattern test of param_slot on parameter i (which exists).
[[gnu::always_inline]] inline bool slot_passes(const vrex_pattern_slot &slot, int i) {
    const char *value = param_value(i);
    const int len = param_len(i);
    if (slot.kind == kSlotText) {
        const char *text = slot.pattern.text;
        return text != nullptr && slot.text_len >= 0 && len >= slot.text_len &&
               std::strncmp(value, text, static_cast<std::size_t>(slot.text_len)) == 0;
    }
    return slot.pattern.pattern_len > 0 &&
           pcre_matches(slot.pattern.code, nullptr, value, static_cast<std::size_t>(len),
                        kPcreOptions);
}

// param_slot on every parameter, or on parameter 0 alone when flags > 0;
// false rejects.
[[gnu::always_inline]] inline bool param_slot_passes(const vrex_rule *rule) {
    const vrex_pattern_slot &slot = rule->param_slot;
    if (slot.kind != kSlotText && slot.kind != kSlotPattern) return true;
    const int count = param_count();
    if (count <= 0) return false;
    if (rule->flags > 0) return slot_passes(slot, 0);
    for (int i = 0; i < count; ++i) {
        if (slot_passes(slot, i)) return true;
    }
    return false;
}

// fopen called for reading ("r" or "rb") is exempt from the target rules.
// Without a function name nothing is known to be a read, so nothing is exempt.
[[gnu::always_inline]] inline bool read_mode_exempt(const char *function_name) {
    if (function_name == nullptr || std::strncmp(function_name, "fopen", 5) != 0) return false;
    if (param_count() < 2) return false;
    const char *mode = param_value(1);
    const int len = param_len(1);
    return (len == 1 && mode[0] == 'r') || (len == 2 && mode[0] == 'r' && mode[1] == 'b');
}

// Target-detection modes of the flags (flags > 0); false rejects.
[[gnu::always_inline]] inline bool flags_pass(int32_t flags, const char *function_name) {
    if (flags & kRuleNoTargetParam) {
        return vrex_target_fpa_postivie_detection_by_map_reverse() == 0;
    }
    if (flags & kRuleTargetFromNonTarget) {
        if (read_mode_exempt(function_name)) return false;
        if (vrex_target_fpa_postivie_detection_by_map_reverse() != 0) {
            if (vrex_cur_php_fname[0] == '\0') return false;
            if (vrex_target_detection_by_map_reverse(vrex_cur_php_fname, target_set_ref) != 0) {
                return false;
            }
        }
        return true;
    }
    if (flags & kRuleNoTargetUnlessRead) {
        if (read_mode_exempt(function_name)) return false;
        return vrex_target_fpa_postivie_detection_by_map_reverse() == 0;
    }
    return false;  // only other bits, such as the request-start bit
}

// Where a parameter test of a matching rule matched, for the trace: the
// first parameter it holds for and, for a pattern, the bytes of the match;
// the test of any parameter first, then those of parameters 0 and 1.
TraceSpan match_span(const vrex_rule *rule) {
    auto span_in = [](const vrex_pattern_slot &slot, int i) -> TraceSpan {
        if (slot.kind == kSlotText) return {i, 0, slot.text_len};
        int span[2] = {-1, -1};
        vrex::regex::run_span(slot.pattern.code, nullptr,
                              {param_value(i), static_cast<std::size_t>(param_len(i))},
                              kPcreOptions, span);
        return {i, span[0], span[1]};
    };
    const int count = param_count();
    const vrex_pattern_slot &any = rule->param_slot;
    if (any.kind == kSlotText || any.kind == kSlotPattern) {
        const int last = rule->flags > 0 && count > 1 ? 1 : count;  // parameter 0 alone
        for (int i = 0; i < last; ++i)
            if (slot_passes(any, i)) return span_in(any, i);
        return {};
    }
    for (int i : {0, 1}) {
        const vrex_pattern_slot &slot = i == 0 ? rule->param0_slot : rule->param1_slot;
        if ((slot.kind == kSlotText || slot.kind == kSlotPattern) && i < count)
            return span_in(slot, i);
    }
    return {};
}

}  // namespace

namespace vrex::detect {

template <typename T>
int rule_after_subject(const vrex_rule *rule, char *subject, uint64_t length,
                       const char *function_name, T &trace) {
    const uint32_t danger_mode = rule->danger_mode;
    if (danger_mode == 1 || danger_mode == 2) {
        if (fails_function_names(rule, function_name))
            return trace.region(rule, VREX_TRACE_FUNCTION), 0;
        const bool marked = danger_check_possible() && some_param_danger_marked();
        if (!marked) {
            if (danger_mode == 1 || vrex_check_exclude_list() == 0)
                return trace.region(rule, VREX_TRACE_DANGER), 0;
        }
        if (rule->use_param_set != 0 && !param_set_passes(rule))
            return trace.region(rule, VREX_TRACE_PARAM_SET), 0;
        return trace.region(rule, VREX_TRACE_MATCHED), 1;
    }
    if (rule->mail_heuristic == 1) {
        const int mail = vrex_check_mail_heuristic(function_name);
        trace.region(rule, mail ? VREX_TRACE_MATCHED : VREX_TRACE_MAIL);
        return mail;
    }

    if (vrex_precheck_script_ext(rule) == 0)
        return trace.region(rule, VREX_TRACE_SCRIPT, {VREX_TRACE_IN_SCRIPT}), 0;

    const char *suffix = rule->param_suffix;
    const uint64_t suffix_len = rule->param_suffix_length;
    if (suffix != nullptr && suffix_len != 0) {
        if (param_count() <= 0 || !suffix_passes(suffix, suffix_len))
            return trace.region(rule, VREX_TRACE_PARAM_SUFFIX), 0;
    }
    if (!param_slot_passes(rule)) return trace.region(rule, VREX_TRACE_PARAM), 0;

    if (vrex_precheck_param_fop(&rule->param0_slot, 0) == 0)
        return trace.region(rule, VREX_TRACE_PARAM0, {0}), 0;
    if (vrex_precheck_param_fop(&rule->param1_slot, 1) == 0)
        return trace.region(rule, VREX_TRACE_PARAM1, {1}), 0;
    if (fails_function_names(rule, function_name))
        return trace.region(rule, VREX_TRACE_FUNCTION), 0;

    if (rule->use_param_set != 0 && !param_set_passes(rule))
        return trace.region(rule, VREX_TRACE_PARAM_SET), 0;
    const int32_t flags = rule->flags;
    if (flags > 0 && !flags_pass(flags, function_name))
        return trace.region(rule, VREX_TRACE_TARGET), 0;

    if (rule->use_param_set != 0 || rule->mark_mode != 0) {
        if (subject != nullptr && length > 0) {
            subject[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(subject[0])));
        }
        if (rule->mark_mode == 1)
            return trace.region(rule, VREX_TRACE_MATCHED, match_span(rule)), 1;
    }

    const int len = static_cast<int>(length);
    const vrex_fp_set *fp = rule->fp_set.count > 0 ? &rule->fp_set : fp_index_ref;
    if (fp != nullptr && vrex_check_fp_inner(subject, len, 0, fp) != 0)
        return trace.region(rule, VREX_TRACE_FALSE_POSITIVE, {VREX_TRACE_IN_SUBJECT}), 0;
    if constexpr (T::on) trace.region(rule, VREX_TRACE_MATCHED, match_span(rule));
    return 1;
}

template int rule_after_subject<NoTrace>(const vrex_rule *, char *, uint64_t, const char *,
                                         NoTrace &);
template int rule_after_subject<Trace>(const vrex_rule *, char *, uint64_t, const char *, Trace &);

}  // namespace vrex::detect

int vrex_default_recognizer_rule_match(const vrex_rule *rule, char *subject, uint64_t length,
                                       const char *function_name) {
    if (!rule_passes_first_tests(rule, subject, length)) return 0;
    return rule_match_after_subject(rule, subject, length, function_name);
}
