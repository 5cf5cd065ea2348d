// One call held as strings, judged through the engine's verdict call (the
// public API only). Used by vrex-check, vrex-rulec's rule tests, the fuzz
// targets and the tests that compare verdicts.
#pragma once

#include <string>
#include <vector>

#include "vrex.h"

namespace vrex::tool {

struct JudgeSettings {
    uint32_t options = 0;  // VREX_CALL_*
    int32_t min_level = 0;
    int32_t group_id = 0;
    const char *cwd = nullptr;      // the working directory of the call, or null
    vrex_trace_fn trace = nullptr;  // told every rule the check considers, or null
    void *trace_user = nullptr;
};

// Starts a request of its own: RCE logging off, an empty queue buffer.
inline void start_request() {
    vrex_reset_logger_rce();
    vrex_queue_buffer_init(0);
}

// Returns vrex_judge_call's result; r holds the verdict.
inline int judge_call(const std::string &function, const std::vector<std::string> &params,
                      const std::string &subject, vrex_check_result &r,
                      const JudgeSettings &settings = {}) {
    std::vector<const char *> values;
    std::vector<size_t> lens;
    for (const std::string &p : params) {
        values.push_back(p.data());
        lens.push_back(p.size());
    }
    vrex_call call{};
    call.size = sizeof call;
    call.options = settings.options;
    call.function_name = function.c_str();
    call.params = values.data();
    call.param_lens = lens.data();
    call.param_count = static_cast<uint32_t>(values.size());
    call.subject = subject.data();
    call.subject_len = subject.size();
    call.min_level = settings.min_level;
    call.group_id = settings.group_id;
    call.cwd = settings.cwd;
    call.trace = settings.trace;
    call.trace_user = settings.trace_user;
    return vrex_judge_call(&call, &r);
}

}  // namespace vrex::tool
