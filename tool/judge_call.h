// One call held as strings, judged through the engine's verdict call (the
// public API only). Used by vrex-check, vrex-rulec's rule tests, the fuzz
// targets and the tests that compare verdicts.
#pragma once

#include <string>
#include <string_view>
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
    const char *caller = nullptr;  // the file whose code makes the call, or null
};

// Starts a request of its own: RCE logging off, an empty queue buffer.
inline void start_request() {
    vrex_reset_logger_rce();
    vrex_queue_buffer_init(0);
}

// One call as the engine's record, pointing into the strings it was made
// from (keep them alive while the record is used).
class CallRecord {
  public:
    CallRecord(const std::string &function, const std::vector<std::string> &params,
               std::string_view subject, const JudgeSettings &settings) {
        for (const std::string &p : params) {
            values_.push_back(p.data());
            lens_.push_back(p.size());
        }
        call_.size = sizeof call_;
        // The strings are NUL-terminated and outlive the record: long values
        // are read in place, as the extension's are.
        call_.options = settings.options | VREX_CALL_TERMINATED_PARAMS;
        call_.function_name = function.c_str();
        call_.params = values_.data();
        call_.param_lens = lens_.data();
        call_.param_count = static_cast<uint32_t>(values_.size());
        call_.subject = subject.data();
        call_.subject_len = subject.size();
        call_.min_level = settings.min_level;
        call_.group_id = settings.group_id;
        call_.cwd = settings.cwd;
        call_.trace = settings.trace;
        call_.trace_user = settings.trace_user;
        call_.caller = settings.caller;
    }
    const vrex_call *get() const { return &call_; }

  private:
    std::vector<const char *> values_;
    std::vector<size_t> lens_;
    vrex_call call_{};
};

// Returns vrex_judge_call's result; r holds the verdict.
inline int judge_call(const std::string &function, const std::vector<std::string> &params,
                      std::string_view subject, vrex_check_result &r,
                      const JudgeSettings &settings = {}) {
    const CallRecord call(function, params, subject, settings);
    return vrex_judge_call(call.get(), &r);
}

// What the rule of verdict r matched in the call (vrex_judge_call_match_detail).
inline vrex_match_detail match_detail(const std::string &function,
                                      const std::vector<std::string> &params,
                                      std::string_view subject, const vrex_check_result &r,
                                      const JudgeSettings &settings = {}) {
    const CallRecord call(function, params, subject, settings);
    vrex_match_detail detail{};
    detail.size = sizeof detail;
    detail.arg = -1;
    vrex_judge_call_match_detail(call.get(), &r, &detail);
    return detail;
}

}  // namespace vrex::tool
