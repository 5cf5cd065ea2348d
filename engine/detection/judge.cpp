// vrex_judge_call: the C face of vrex::judge.
#include <cstddef>
#include <cstring>
#include <span>

#include "detection/verdict.h"
#include "vrex.h"

namespace {

// The fields every vrex_call has had since the record was introduced.
constexpr std::size_t kCallSizeV1 = offsetof(vrex_call, group_id) + sizeof(int32_t);

template <typename Field>
bool has_field(const vrex_call &call, std::size_t offset) {
    return call.size >= offset + sizeof(Field);
}

int judge_call(const vrex_call &c, vrex_check_result &result) {
    const vrex::Database &database = vrex::Database::loaded();
    const bool log_mode = (c.options & VREX_CALL_LOG_MODE) != 0;
    if (c.options & VREX_CALL_REQUEST_START) {
        vrex::SubjectCopy script;
        if (!script.assign(c.subject, c.subject_len)) return VREX_NO_MEMORY;
        database.check_request_start(script.data(), c.min_level, c.group_id, log_mode, result);
        return VREX_JUDGED;
    }
    if (c.param_count > 0 && (c.params == nullptr || c.param_lens == nullptr)) return VREX_BAD_CALL;

    vrex::Call call;
    call.function_name = c.function_name;
    if (c.function_info != nullptr) {
        std::memcpy(call.function.info, c.function_info, sizeof call.function.info);
        call.function.record = c.function_record;
    } else if (c.function_record != nullptr) {
        call.function.record = c.function_record;
        vrex_pd_database_make_info(c.function_record, call.function.info);
    } else if (!database.find_function(c.function_name, call.function)) {
        return VREX_NOT_HOOKED;
    }
    call.params = std::span(c.params, c.param_count);
    call.param_lens = std::span(c.param_lens, c.param_count);
    call.subject = c.subject;
    call.subject_len = c.subject_len;
    call.min_level = c.min_level;
    call.group_id = c.group_id;
    call.log_mode = log_mode;
    if (has_field<const char *>(c, offsetof(vrex_call, cwd))) call.cwd = c.cwd;
    return vrex::judge(database, vrex::Request::current(), call, result);
}

// The form's check alone, on the slots as they are: no parameter check and
// no queue step, so that asking again leaves the request's state alone.
bool same_rule(const vrex_call &call, const char *subject, std::size_t subject_len,
               uint32_t rule_id) {
    vrex_check_result r{};
    if (vrex_get_database_version() == 1) {
        if (call.function_record == nullptr) return false;
        vrex_pd_database_check(&r, call.function_record, subject, subject_len, 0, call.min_level,
                               call.group_id);
    } else {
        SubjectCopy copy;
        if (!copy.assign(subject, subject_len)) return false;
        vrex_check_chain(nullptr, &r, 0, call.function_name, copy.data(), copy.size(),
                         call.min_level, call.group_id);
    }
    return r.matched && r.action == 4 && r.rule_id == rule_id;
}

int matched_param(const vrex_call &call, const vrex_check_result &result) {
    if (!result.matched || result.action != 4) return -1;
    if (call.param_count > 0 && (call.params == nullptr || call.param_lens == nullptr)) return -1;
    vrex_call probe = call;
    vrex::HookedFunction function;
    if (probe.function_record == nullptr && vrex_get_database_version() == 1) {
        if (!vrex::find_hooked_function(call.function_name, function)) return -1;
        probe.function_record = function.record;
    }
    const uint32_t n = std::min<uint32_t>(call.param_count, VREX_PARAM_MAX);
    std::array<const char *, VREX_PARAM_MAX> values{};
    std::array<size_t, VREX_PARAM_MAX> lens{};
    values.fill("");
    probe.params = values.data();
    probe.param_lens = lens.data();
    int found = -1;
    // The subject with every parameter empty: the rule tests the call itself.
    fill_slots(probe);
    if (same_rule(probe, call.subject, call.subject ? call.subject_len : 0, result.rule_id)) {
        found = 0;
    }
    for (uint32_t i = 0; found < 0 && i < n; ++i) {
        values[i] = call.params[i];
        lens[i] = call.param_lens[i];
        fill_slots(probe);
        // The subject is the first argument's text: it goes with parameter 1.
        const bool with_subject = i == 0;
        if (same_rule(probe, with_subject ? call.subject : "",
                      with_subject && call.subject ? call.subject_len : 0, result.rule_id))
            found = static_cast<int>(i) + 1;
        values[i] = "";
        lens[i] = 0;
    }
    fill_slots(call);  // the slots the call left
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
