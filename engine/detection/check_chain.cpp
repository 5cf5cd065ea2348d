// The region database's check chains: per call (vrex_check_chain), at
// request start (vrex_check_chain_rinit), and the per-script rules that are
// the second chance of every per-call check.
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <vector>

#include "context/script.h"
#include "database/loader.h"
#include "database/script_rules.h"
#include "detection/check_chain.h"
#include "detection/checks.h"
#include "detection/pd_check.h"
#include "detection/recognizer.h"
#include "detection/recognizer_steps.h"
#include "detection/result.h"
#include "detection/rule_index.h"
#include "detection/trace.h"
#include "detection/verdict.h"
#include "diagnostics/counters.h"
#include "util/regex.h"
#include "vrex.h"

namespace {

bool group_takes_part(const vrex_rule_group *group, int group_id) {
    return (group_id != 0 && group->id == group_id) || group->enabled != 0;
}

// Times one rule evaluation into the rule's counter. The counter saver
// cannot be switched during a check, so a check that starts with it inactive
// skips both calls (they would record nothing).
template <typename Match>
bool timed(bool timing, const vrex_rule *rule, Match &&match) {
    uint64_t start = 0;
    if (timing) vrex::counter_saver_savetimer(&start);
    const bool matched = match(rule);
    if (timing) vrex::counter_saver_add_rule(static_cast<uint32_t>(rule->id), start);
    return matched;
}

using vrex::detect::NoTrace;
using vrex::detect::Trace;

// The default recognizer, with its first tests inline: most rules of a walk
// are rejected there.
template <typename T>
[[gnu::always_inline]] inline bool default_match(const vrex_rule *rule, char *subject,
                                                 uint64_t length, const char *function_name,
                                                 T &trace) {
    return vrex::detect::rule_first_tests(rule, subject, length, trace) &&
           vrex::detect::rule_after_subject(rule, subject, length, function_name, trace) != 0;
}

// Runs match on every rule of the groups taking part, in order, whose level
// reaches min_level and whose request-start bit equals request_start; each
// evaluation is timed into the rule's counter. Returns the first rule that
// matches, or null (also when no database root is bound).
// A traced walk also reports the rules of the groups that take no part and
// those below the level.
template <typename Match, typename T = NoTrace>
const vrex_rule *walk_groups(int min_level, int group_id, bool request_start, Match &&match,
                             T *trace = nullptr) {
    if (global_data == nullptr) return nullptr;
    const bool timing = vrex::counter_saver_is_active() != 0;
    for (const vrex_rule_group *group = global_data->groups; group != nullptr;
         group = group->next) {
        const bool part = group_takes_part(group, group_id);
        if (!part && !T::on) continue;
        for (const vrex_rule_ref *ref = group->rules; ref != nullptr; ref = ref->next) {
            const vrex_rule *rule = ref->rule;
            if (rule == nullptr) continue;
            if (((rule->flags & kRuleRequestStart) != 0) != request_start) continue;
            if (!part) {
                if constexpr (T::on) trace->region(rule, VREX_TRACE_GROUP_OFF);
                continue;
            }
            if (min_level > rule->level) {
                if constexpr (T::on) trace->region(rule, VREX_TRACE_LEVEL);
                continue;
            }
            if (timed(timing, rule, match)) return rule;
        }
    }
    return nullptr;
}

// The per-call walk over the candidates of the index (both lists merged in
// chain order), with the same selection as walk_groups. Only used while the
// counter saver is inactive: a timed walk records every rule it evaluates,
// so it walks the whole chain.
template <typename Match>
const vrex_rule *walk_candidates(const vrex::detect::RuleIndex::Candidates &c, int min_level,
                                 int group_id, Match &&match) {
    auto a = c.always.begin(), n = c.named.begin();
    while (a != c.always.end() || n != c.named.end()) {
        const bool take_always =
            n == c.named.end() || (a != c.always.end() && a->position < n->position);
        const vrex::detect::RuleIndex::Entry &e = take_always ? *a++ : *n++;
        if (!group_takes_part(e.group, group_id) || min_level > e.rule->level) continue;
        if (match(e.rule)) return e.rule;
    }
    return nullptr;
}

// The index, when a per-call walk may use it: it is switched on, it
// describes the bound database, and no walk is timed (a timed walk records
// every rule it evaluates, so it walks the whole chain). Null otherwise.
const vrex::detect::RuleIndex *usable_rule_index() {
    const vrex::detect::RuleIndex &index = vrex::detect::rule_index();
    if (vrex::detect::rule_index_enabled() && index.covers(global_data) &&
        vrex::counter_saver_is_active() == 0)
        return &index;
    return nullptr;
}

// The per-call walk: over the index's candidates for function_name when the
// index may be used, else over the whole chain.
template <typename Match>
const vrex_rule *walk_call(const char *function_name, int min_level, int group_id, Match &&match) {
    if (const vrex::detect::RuleIndex *index = usable_rule_index())
        return walk_candidates(index->lookup(function_name), min_level, group_id, match);
    return walk_groups(min_level, group_id, false, match);
}

// A request-start rule matches the requested script.
bool rinit_rule_matches(const vrex_rule *rule, const char *script_path) {
    if (vrex_precheck_script_ext(rule) == 0) return false;
    if (vrex_target_detection_by_map_reverse(script_path, target_set_ref) != 0) return false;
    if (rule->mark_mode == 1) return true;
    const vrex_fp_set *fp = rule->fp_set.count > 0 ? &rule->fp_set : fp_index_ref;
    return fp == nullptr || vrex_check_fp_inner("", 0, 0, fp) == 0;
}

}  // namespace

namespace vrex::detect {

namespace {

// The copy behind ScriptSubject::copy_of: kept between calls (one call at a
// time per process) and given back when it grew large.
constexpr size_t kKeptCopyBytes = 64 * 1024;
std::vector<char> g_subject_copy;

}  // namespace

ScriptSubject ScriptSubject::copy_of(const char *text, uint64_t length) {
    ScriptSubject s;
    if (text != nullptr && length <= static_cast<uint64_t>(INT_MAX)) {
        s.source_ = text;
        s.length_ = length;
    }
    return s;
}

ScriptSubject::~ScriptSubject() {
    if (copied_ && g_subject_copy.capacity() > kKeptCopyBytes) {
        g_subject_copy.clear();
        g_subject_copy.shrink_to_fit();
    }
}

bool ScriptSubject::get(char *&text, uint64_t &length) {
    if (source_ != nullptr) {
        try {
            g_subject_copy.resize(static_cast<size_t>(length_) + 1);
        } catch (const std::exception &) {
            return false;
        }
        copied_ = true;
        std::memcpy(g_subject_copy.data(), source_, static_cast<size_t>(length_));
        g_subject_copy[static_cast<size_t>(length_)] = '\0';
        text_ = g_subject_copy.data();
        source_ = nullptr;
    }
    text = text_;
    length = text_ != nullptr ? length_ : 0;
    return true;
}

namespace {

// The last call that no per-script rule could answer: the script setting
// (the token the lists are looked up by), the lists' generation and the
// function's name. The same function called again from the same script
// walks nothing: the rules passed over have no effect.
struct QuietCall {
    uint64_t token = 0;
    uint64_t generation = 0;
    std::array<char, 64> name{};
    std::size_t len = 0;

    bool holds(uint64_t t, uint64_t g, const char *fn, std::size_t n) const {
        return token != 0 && t == token && g == generation && n == len &&
               std::memcmp(fn, name.data(), n) == 0;
    }
    void keep(uint64_t t, uint64_t g, const char *fn, std::size_t n) {
        token = t;
        generation = g;
        std::memcpy(name.data(), fn, n);
        len = n;
    }
};
thread_local QuietCall t_quiet;

}  // namespace

template <typename T>
const vrex_rule *script_recognizer(const char *function_name, ScriptSubject &source, T &trace) {
    const auto token = reinterpret_cast<uint64_t>(vrex_cur_php_fname_src);
    const bool timing = vrex::counter_saver_is_active() != 0;
    // Whether this call may be kept as one that no rule can answer.
    const bool passing_over = !T::on && !timing && function_name != nullptr && token != 0;
    const std::size_t name_len =
        passing_over ? ::strnlen(function_name, t_quiet.name.size()) : t_quiet.name.size();
    const bool keepable = passing_over && name_len < t_quiet.name.size();
    const uint64_t generation = keepable ? vrex_script_rules_generation() : 0;
    if (keepable && t_quiet.holds(token, generation, function_name, name_len)) return nullptr;
    // A walk that reports or times every rule reads the subject at once.
    char *subject = nullptr;
    uint64_t length = 0;
    bool have_subject = false;
    if (T::on || timing) {
        if (!source.get(subject, length)) return nullptr;
        have_subject = true;
    }
    trace.set_per_script(true);
    const vrex_rule *found = nullptr;
    bool no_memory = false;
    for (const char *name : {static_cast<const char *>(vrex_cur_php_fname), "*"}) {
        const vrex_script_rules *rules = vrex_get_script_rules(name, token);
        if (rules == nullptr) continue;
        for (const vrex_rule *rule = rules->first_rule; rule != nullptr && !found;
             rule = rule->next) {
            // A rule that cannot answer this function is passed over before
            // its subject test, unless every rule is reported or timed.
            if (!T::on && !timing && !may_answer(rule, function_name)) continue;
            // (Without memory for the subject's copy no rule is tried, as
            // none was before: the rules passed over have no effect.)
            if (!have_subject && !(have_subject = source.get(subject, length))) {
                no_memory = true;
                break;
            }
            if (timed(timing, rule, [&](const vrex_rule *r) {
                    return default_match(r, subject, length, function_name, trace);
                }))
                found = rule;
        }
        if (found || no_memory) break;
    }
    trace.set_per_script(false);
    // No rule was tried (none could answer): the next such call need not
    // look (the rules of a list never change while its generation holds).
    if (keepable && !have_subject && !no_memory && generation == vrex_script_rules_generation())
        t_quiet.keep(token, generation, function_name, name_len);
    return found;
}

template const vrex_rule *script_recognizer<Trace>(const char *, ScriptSubject &, Trace &);
template const vrex_rule *script_recognizer<NoTrace>(const char *, ScriptSubject &, NoTrace &);

// vrex_check_chain with a trace: the whole chain is walked (the index only
// spares rules that cannot answer), so that every rule is reported.
void check_chain_traced(vrex_check_result *result, int log_mode, const char *function_name,
                        char *subject, uint64_t length, int min_level, int group_id, Trace &trace) {
    std::memset(result, 0, sizeof *result);
    const vrex_rule *rule = walk_groups(
        min_level, group_id, false,
        [&](const vrex_rule *r) { return default_match(r, subject, length, function_name, trace); },
        &trace);
    if (rule == nullptr) {
        ScriptSubject changeable(subject, length);
        rule = script_recognizer(function_name, changeable, trace);
    }
    if (rule != nullptr) vrex_result_fill_rule(result, rule);
    vrex_result_close(result, log_mode);
}

void check_chain_rinit_traced(vrex_check_result *result, int log_mode, int min_level, int group_id,
                              const char *script_path, Trace &trace) {
    std::memset(result, 0, sizeof *result);
    if (pd_check_rinit_traced(result, min_level, group_id, trace) == 0) {
        const vrex_rule *rule = walk_groups(
            min_level, group_id, true,
            [&](const vrex_rule *r) {
                const bool m = rinit_rule_matches(r, script_path);
                trace.region(r, m ? VREX_TRACE_MATCHED : VREX_TRACE_SCRIPT, {VREX_TRACE_IN_SCRIPT});
                return m;
            },
            &trace);
        if (rule != nullptr) vrex_result_fill_rule(result, rule);
    }
    vrex_result_close(result, log_mode);
}

}  // namespace vrex::detect

const vrex_rule *vrex_script_default_recognizer(const char *function_name, char *subject,
                                                uint64_t length) {
    NoTrace none;
    vrex::detect::ScriptSubject changeable(subject, length);
    return vrex::detect::script_recognizer(function_name, changeable, none);
}

namespace vrex {

void check_chain(vrex_check_result *result, int log_mode, const char *function_name, char *subject,
                 uint64_t length, int min_level, int group_id) {
    if (result == nullptr) return;
    std::memset(result, 0, sizeof *result);
    NoTrace none;
    const vrex_rule *rule = walk_call(function_name, min_level, group_id, [&](const vrex_rule *r) {
        return default_match(r, subject, length, function_name, none);
    });
    if (rule == nullptr) rule = vrex_script_default_recognizer(function_name, subject, length);
    if (rule != nullptr) vrex_result_fill_rule(result, rule);
    vrex_result_close(result, log_mode);
}

}  // namespace vrex

namespace vrex::detect {

int check_call_chain(vrex_check_result &result, int log_mode, const char *function_name,
                     const char *subject, uint64_t length, int min_level, int group_id) {
    const char *text = subject != nullptr ? subject : "";
    const uint64_t len = subject != nullptr ? length : 0;
    const RuleIndex *index = usable_rule_index();
    if (index == nullptr || len > static_cast<uint64_t>(INT_MAX)) {
        // The whole chain, as vrex_check_chain walks it, on a copy.
        SubjectCopy copy;
        if (!copy.assign(text, len)) return VREX_NO_MEMORY;
        check_chain(&result, log_mode, function_name, copy.data(), copy.size(), min_level,
                    group_id);
        return VREX_JUDGED;
    }
    const RuleIndex::Candidates candidates = index->lookup(function_name);
    NoTrace none;
    const vrex_rule *rule = nullptr;
    if (candidates.always.empty() && candidates.named.empty()) {
        // No rule of the chain can answer the call: the per-script rules
        // copy the subject only when one of them reads it.
        std::memset(&result, 0, sizeof result);
        ScriptSubject source = ScriptSubject::copy_of(text, len);
        rule = script_recognizer(function_name, source, none);
    } else {
        // The checks may change the subject (its first byte upper-cased).
        SubjectCopy copy;
        if (!copy.assign(text, len)) return VREX_NO_MEMORY;
        std::memset(&result, 0, sizeof result);
        char *changeable = copy.data();
        rule = walk_candidates(candidates, min_level, group_id, [&](const vrex_rule *r) {
            return default_match(r, changeable, copy.size(), function_name, none);
        });
        if (rule == nullptr)
            rule = vrex_script_default_recognizer(function_name, changeable, copy.size());
    }
    if (rule != nullptr) vrex_result_fill_rule(&result, rule);
    vrex_result_close(&result, log_mode);
    return VREX_JUDGED;
}

}  // namespace vrex::detect

namespace vrex {

void check_chain_rinit(vrex_check_result *result, int log_mode, int min_level, int group_id,
                       const char *script_path) {
    if (result == nullptr) return;
    std::memset(result, 0, sizeof *result);
    vrex::regex::clear_limit_reached();  // a request starts: no call is judged yet
    if (vrex::pd_database_check_rinit(result, min_level, group_id, "", 0) == 0) {
        const vrex_rule *rule = walk_groups(min_level, group_id, true, [&](const vrex_rule *r) {
            return rinit_rule_matches(r, script_path);
        });
        if (rule != nullptr) vrex_result_fill_rule(result, rule);
    }
    vrex_result_close(result, log_mode);
}

}  // namespace vrex
