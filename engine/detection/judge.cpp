// vrex_judge_call: the C face of vrex::judge.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>

#include "detection/trace.h"
#include "detection/verdict.h"
#include "vrex.h"

namespace {

// The called function's info bytes and record: as the caller gives them, made
// from the record alone, or found in the loaded database by name.
bool resolve_function(const vrex::Database &database, const vrex_call &c, vrex::Call &call) {
    if (c.function_info != nullptr) {
        std::memcpy(call.function.info, c.function_info, sizeof call.function.info);
        call.function.record = c.function_record;
    } else if (c.function_record != nullptr) {
        call.function.record = c.function_record;
        vrex_pd_database_make_info(c.function_record, call.function.info);
    } else {
        return database.find_function(c.function_name, call.function);
    }
    return true;
}

// The fields every vrex_call has had since the record was introduced.
constexpr std::size_t kCallSizeV1 = offsetof(vrex_call, group_id) + sizeof(int32_t);

template <typename Field>
bool has_field(const vrex_call &call, std::size_t offset) {
    return call.size >= offset + sizeof(Field);
}

int judge_call(const vrex_call &c, vrex_check_result &result) {
    const vrex::Database &database = vrex::Database::loaded();
    const bool log_mode = (c.options & VREX_CALL_LOG_MODE) != 0;
    // A trace of the check, when the caller asks for one.
    std::optional<vrex::detect::Trace> trace;
    if (has_field<void *>(c, offsetof(vrex_call, trace_user)) && c.trace != nullptr)
        trace.emplace(c.trace, c.trace_user, vrex_get_database_version());
    vrex::detect::Trace *tracing = trace ? &*trace : nullptr;
    if (c.options & VREX_CALL_REQUEST_START) {
        vrex::SubjectCopy script;
        if (!script.assign(c.subject, c.subject_len)) return VREX_NO_MEMORY;
        database.check_request_start(script.data(), c.min_level, c.group_id, log_mode, result,
                                     tracing);
        return VREX_JUDGED;
    }
    if (c.param_count > 0 && (c.params == nullptr || c.param_lens == nullptr)) return VREX_BAD_CALL;

    vrex::Call call;
    call.function_name = c.function_name;
    if (!resolve_function(database, c, call)) return VREX_NOT_HOOKED;
    call.params = std::span(c.params, c.param_count);
    call.param_lens = std::span(c.param_lens, c.param_count);
    call.subject = c.subject;
    call.subject_len = c.subject_len;
    call.min_level = c.min_level;
    call.group_id = c.group_id;
    call.log_mode = log_mode;
    if (has_field<const char *>(c, offsetof(vrex_call, cwd))) call.cwd = c.cwd;
    call.trace = tracing;
    return vrex::judge(database, vrex::Request::current(), call, result);
}

void fill_slots(const char *const *params, const size_t *lens, uint32_t n) {
    vrex_free_func_params_new();
    for (uint32_t i = 0; i < n; ++i) vrex_add_func_param_new(params[i], lens[i]);
}

// The form's check alone, on the slots as they are: no parameter check and
// no queue step, so that asking again leaves the request's state alone.
bool same_rule(const vrex::Database &database, const vrex::Call &call, uint32_t rule_id) {
    vrex_check_result r{};
    if (database.check_call(vrex::Request::current(), call, r) != VREX_JUDGED) return false;
    return r.matched && r.action == VREX_ACTION_MATCH && r.rule_id == rule_id;
}

int matched_param(const vrex_call &c, const vrex_check_result &result) {
    if (!result.matched || result.action != VREX_ACTION_MATCH) return -1;
    if (c.param_count > 0 && (c.params == nullptr || c.param_lens == nullptr)) return -1;
    const vrex::Database &database = vrex::Database::loaded();
    vrex::Call call;
    call.function_name = c.function_name;
    if (!resolve_function(database, c, call)) return -1;
    call.min_level = c.min_level;
    call.group_id = c.group_id;
    const uint32_t n = std::min<uint32_t>(c.param_count, VREX_PARAM_MAX);
    std::array<const char *, VREX_PARAM_MAX> values{};
    std::array<size_t, VREX_PARAM_MAX> lens{};
    values.fill("");
    call.params = std::span<const char *const>(values.data(), n);
    call.param_lens = std::span<const size_t>(lens.data(), n);
    int found = -1;
    // The subject with every parameter empty: the rule tests the call itself.
    fill_slots(values.data(), lens.data(), n);
    call.subject = c.subject;
    call.subject_len = c.subject ? c.subject_len : 0;
    if (same_rule(database, call, result.rule_id)) found = 0;
    for (uint32_t i = 0; found < 0 && i < n; ++i) {
        values[i] = c.params[i];
        lens[i] = c.param_lens[i];
        fill_slots(values.data(), lens.data(), n);
        // The subject is the first argument's text: it goes with parameter 1.
        call.subject = i == 0 ? c.subject : "";
        call.subject_len = i == 0 && c.subject ? c.subject_len : 0;
        if (same_rule(database, call, result.rule_id)) found = static_cast<int>(i) + 1;
        values[i] = "";
        lens[i] = 0;
    }
    fill_slots(c.params, c.param_lens, n);  // the slots as the call left them
    return found;
}

}  // namespace

extern "C" int vrex_judge_call_matched_param(const vrex_call *call,
                                             const vrex_check_result *result) {
    if (call == nullptr || result == nullptr || call->size < kCallSizeV1) return -1;
    try {
        return matched_param(*call, *result);
    } catch (...) {
        return -1;
    }
}

extern "C" int vrex_judge_call(const vrex_call *call, vrex_check_result *result) {
    if (result == nullptr) return VREX_BAD_CALL;
    *result = vrex_check_result{};
    if (call == nullptr || call->size < kCallSizeV1) return VREX_BAD_CALL;
    try {
        return judge_call(*call, *result);
    } catch (...) {
        *result = vrex_check_result{};
        return VREX_NO_MEMORY;
    }
}
