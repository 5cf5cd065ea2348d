// The per-call and request-start checks over the compiled pattern database.
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "context/buffers.h"
#include "database/pd_database.h"
#include "database/script_rules.h"
#include "detection/match_rules.h"
#include "detection/pd_check.h"
#include "detection/recognizer.h"
#include "detection/result.h"
#include "detection/trace.h"
#include "diagnostics/counters.h"
#include "vrex.h"

namespace {

// The request-start check is timed under this one number, apart from the per-call counters, which
// begin at 400.
constexpr uint32_t kRinitCounter = 301;
constexpr int kFunctionCounterBase = 400;

// The mask lies directly behind the fixed record, so rule must be a record inside the mapping; the
// one caller passes what the matcher returned.
uint64_t mask_word0(const pd_rule *rule) {
    return pd_load_u64(reinterpret_cast<const unsigned char *>(rule) + sizeof(pd_rule));
}

// The pattern database's own rules come first, the per-script rules only after they find nothing.
// A null result returns before any scan or counter; otherwise the result is cleared first, so a
// caller's old contents never show through.
template <typename T>
void check_pd(vrex_check_result *result, const pd_func_record *function, const char *subject,
              uint64_t length, int log_mode, int min_level, int group_id, T &trace) {
    if (result == nullptr) return;
    *result = vrex_check_result{};
    // The matcher writes these bits only when it finds no rule, so the zero here stands after a
    // match.
    uint64_t bits = 0;
    uint64_t start = 0;
    vrex::counter_saver_savetimer(&start);
    const pd_rule *rule =
        match_rules_t(function, subject, length, min_level, group_id, &bits, trace);

    // Only a record inside the mapping is read.
    const bool mapped = !pd_is_none(pd_offset_of(function, sizeof(pd_func_record)));
    // The letter picks the counter: 'f' (102) is counted under 502, and a record outside the
    // mapping under 400.
    const int letter = mapped ? function->letter : 0;
    vrex::counter_saver_add_rule(static_cast<uint32_t>(kFunctionCounterBase + letter), start);

    if (rule != nullptr) {
        if (mask_word0(rule) & kPdMarkMask) vrex::queue_buffer_uppercase_last();
        vrex_result_fill_pd_rule(result, rule, pd_string(rule->name));
    } else if ((bits & kPdScriptRules) && slist_root != nullptr) {
        // (Without a script list there are no per-script rules to try, and
        // the subject need not be copied for them.)
        // The recognizer may upper-case the subject's first byte, while the
        // caller hands over read-only bytes: it reads a copy, made only
        // when a rule reads the subject.
        const char *name = mapped ? pd_string(function->name) : nullptr;
        auto copy = vrex::detect::ScriptSubject::copy_of(subject, length);
        if (const vrex_rule *s = vrex::detect::script_recognizer(name, copy, trace))
            vrex_result_fill_rule(result, s);
    }
    // Closing also runs without a match, since log mode turns an empty result into a log result.
    vrex_result_close(result, log_mode);
}

// Returns 0 only where no database is mapped and 1 otherwise, match or not. The result is neither
// cleared nor closed here: without a match it keeps what the caller put in it.
template <typename T>
int check_pd_rinit(vrex_check_result *result, int min_level, int group_id, const char *subject,
                   uint64_t length, T &trace) {
    const pd_header *h = pd_get_header();
    if (h == nullptr) return 0;
    if (pd_is_none(h->rinit_func)) return 1;
    const auto *record =
        reinterpret_cast<const pd_func_record *>(pd_at(h->rinit_func, sizeof(pd_func_record)));
    uint64_t start = 0;
    vrex::counter_saver_savetimer(&start);
    // No bits are asked for, as no per-script rules are tried at request start.
    const pd_rule *rule =
        match_rules_t(record, subject, length, min_level, group_id, nullptr, trace);
    vrex::counter_saver_add_rule(kRinitCounter, start);
    // A null result still gets the scan and its counter; just the filling is skipped.
    if (rule != nullptr && result != nullptr)
        vrex_result_fill_pd_rule(result, rule, pd_string(rule->name));
    return 1;
}

}  // namespace

namespace vrex::detect {

void pd_check_traced(vrex_check_result *result, const pd_func_record *function, const char *subject,
                     uint64_t length, int log_mode, int min_level, int group_id, Trace &trace) {
    check_pd(result, function, subject, length, log_mode, min_level, group_id, trace);
}

// Runs with an empty subject, so a match has to come from the template, the parameters or the
// script path.
int pd_check_rinit_traced(vrex_check_result *result, int min_level, int group_id, Trace &trace) {
    return check_pd_rinit(result, min_level, group_id, "", 0, trace);
}

}  // namespace vrex::detect

namespace vrex {

void pd_database_check(vrex_check_result *result, const pd_func_record *function,
                       const char *subject, uint64_t length, int log_mode, int min_level,
                       int group_id) {
    // The empty trace picks the instantiation that records nothing; the matching code is the same
    // as in the traced call.
    vrex::detect::NoTrace none;
    check_pd(result, function, subject, length, log_mode, min_level, group_id, none);
}

int pd_database_check_rinit(vrex_check_result *result, int min_level, int group_id,
                            const char *subject, uint64_t length) {
    vrex::detect::NoTrace none;
    return check_pd_rinit(result, min_level, group_id, subject, length, none);
}

}  // namespace vrex
