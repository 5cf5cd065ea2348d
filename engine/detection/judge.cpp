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

}  // namespace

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
