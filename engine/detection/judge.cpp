// A vrex_call record judged by vrex::judge, and the search for the argument
// that made a verdict.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>

#include "context/params.h"
#include "database/functions.h"
#include "database/loaded_database.h"
#include "database/pd_database.h"
#include "database/whitelist.h"
#include "detection/match_rules.h"
#include "detection/opened_paths.h"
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
        vrex::pd_record_info(*c.function_record, call.function.info);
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

// The calling file, when the record has the field.
const char *caller_of(const vrex_call &c) {
    return has_field<const char *>(c, offsetof(vrex_call, caller)) ? c.caller : nullptr;
}

int judge_call(const vrex_call &c, vrex_check_result &result) {
    const vrex::Database &database = vrex::Database::loaded();
    const bool log_mode = (c.options & VREX_CALL_LOG_MODE) != 0;
    // A trace of the check, when the caller asks for one.
    std::optional<vrex::detect::Trace> trace;
    if (has_field<void *>(c, offsetof(vrex_call, trace_user)) && c.trace != nullptr)
        trace.emplace(c.trace, c.trace_user, vrex::loaded_database().version);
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
    const CallerWhitelist caller(caller_of(c));
    call.params = std::span(c.params, c.param_count);
    call.param_lens = std::span(c.param_lens, c.param_count);
    call.subject = c.subject;
    call.subject_len = c.subject_len;
    call.min_level = c.min_level;
    call.group_id = c.group_id;
    call.log_mode = log_mode;
    call.params_terminated = (c.options & VREX_CALL_TERMINATED_PARAMS) != 0;
    if (has_field<const char *>(c, offsetof(vrex_call, cwd))) call.cwd = c.cwd;
    call.trace = tracing;
    return vrex::judge(database, vrex::Request::current(), call, result);
}

void fill_slots(const char *const *params, const size_t *lens, uint32_t n) {
    vrex::free_func_params_new();
    for (uint32_t i = 0; i < n; ++i) vrex::append_param(params[i], lens[i]);
}

// The form's check alone, on the slots as they are: no parameter check and
// no queue step, so that asking again leaves the request's state alone.
bool same_rule(const vrex::Database &database, const vrex::Call &call, uint32_t rule_id) {
    vrex_check_result r{};
    if (database.check_call(vrex::Request::current(), call, r) != VREX_JUDGED) return false;
    return r.matched && r.action == VREX_ACTION_MATCH && r.rule_id == rule_id;
}

// Asks again with some of the call's arguments, the others empty.
class Retry {
  public:
    Retry(const vrex::Database &database, const vrex_call &c, vrex::Call &call, uint32_t n,
          const char *cwd)
        : database_(database), c_(c), call_(call), n_(n), cwd_(cwd) {
        values_.fill("");
        call_.params = std::span<const char *const>(values_.data(), n);
        call_.param_lens = std::span<const size_t>(lens_.data(), n);
    }

    // Parameters of mask (bit i: parameter i + 1) as the call gave them, the
    // subject with parameter 1 (bit 0) or with subject_alone; with
    // opened_paths the paths they open follow them, as in the verdict.
    bool matches(uint32_t mask, bool subject_alone, bool opened_paths, uint32_t rule_id) {
        for (uint32_t i = 0; i < n_; ++i) {
            const bool on = (mask >> i) & 1u;
            values_[i] = on ? c_.params[i] : "";
            lens_[i] = on ? c_.param_lens[i] : 0;
        }
        fill_slots(values_.data(), lens_.data(), n_);
        if (opened_paths) vrex::detect::add_opened_paths(call_.function_name, cwd_);
        const bool subject = subject_alone || (mask & 1u) != 0;
        call_.subject = subject ? c_.subject : "";
        call_.subject_len = subject && c_.subject ? c_.subject_len : 0;
        return same_rule(database_, call_, rule_id);
    }

    // The opened path in the slot after the parameters, when there is one.
    void copy_opened_path(vrex_match_detail &out) const {
        if (vrex::get_params_new_numb() <= static_cast<int>(n_)) return;
        const std::string_view path = vrex_param_text(static_cast<int>(n_));
        out.opened_path_len =
            static_cast<uint32_t>(std::min(path.size(), sizeof out.opened_path - 1));
        std::memcpy(out.opened_path, path.data(), out.opened_path_len);
        out.opened_path[out.opened_path_len] = '\0';
    }

  private:
    const vrex::Database &database_;
    const vrex_call &c_;
    vrex::Call &call_;
    const uint32_t n_;
    const char *cwd_;
    std::array<const char *, VREX_PARAM_MAX> values_{};
    std::array<size_t, VREX_PARAM_MAX> lens_{};
};

// What the rule that matched the call matched: the subject alone, one
// argument alone, one argument through the path it opens, or else a set of
// arguments that matches together and no longer matches when any one of
// them is left out (found by leaving out one argument after the other from
// the whole call).
void match_detail(const vrex_call &c, const vrex_check_result &result, vrex_match_detail &out) {
    if (!result.matched || result.action != VREX_ACTION_MATCH) return;
    // The checks below ask again about the call just judged: a long subject's
    // confirmations keep the verdict's answers.
    const PdConfirmationReuse reuse;
    if (c.param_count > 0 && (c.params == nullptr || c.param_lens == nullptr)) return;
    const vrex::Database &database = vrex::Database::loaded();
    vrex::Call call;
    call.function_name = c.function_name;
    if (!resolve_function(database, c, call)) return;
    const CallerWhitelist caller(caller_of(c));
    if (call.function_name == nullptr && call.function.record != nullptr)
        call.function_name = pd_string(call.function.record->name);
    call.min_level = c.min_level;
    call.group_id = c.group_id;
    const char *cwd = has_field<const char *>(c, offsetof(vrex_call, cwd)) ? c.cwd : nullptr;
    const uint32_t n = std::min<uint32_t>(c.param_count, VREX_PARAM_MAX);
    const uint32_t id = result.rule_id;
    Retry retry(database, c, call, n, cwd);
    auto found = [&](int arg, uint32_t args) {
        out.arg = arg;
        out.args = args;
    };
    if (retry.matches(0, true, false, id)) {
        found(0, 0);
    } else {
        for (uint32_t i = 0; out.arg < 0 && i < n; ++i)
            if (retry.matches(1u << i, false, false, id)) found(static_cast<int>(i) + 1, 1u << i);
        const uint32_t paths = vrex::detect::path_params_of(call.function_name);
        for (uint32_t i = 0; out.arg < 0 && i < n; ++i)
            if (((paths >> i) & 1u) != 0 && retry.matches(1u << i, false, true, id)) {
                found(static_cast<int>(i) + 1, 1u << i);
                out.opened = 1;
                retry.copy_opened_path(out);
            }
        const uint32_t all = n == 0 ? 0 : (n >= 32 ? ~0u : (1u << n) - 1);
        if (out.arg < 0 && n > 1 && retry.matches(all, false, true, id)) {
            uint32_t keep = all;
            for (uint32_t i = 0; i < n; ++i)
                if (retry.matches(keep & ~(1u << i), false, true, id)) keep &= ~(1u << i);
            if (keep != 0) found(std::countr_zero(keep) + 1, keep);
        }
    }
    fill_slots(c.params, c.param_lens, n);  // the slots as the call left them
    vrex::detect::add_opened_paths(call.function_name, cwd);
}

}  // namespace

int vrex::judge_call(const vrex_call &call, vrex_check_result &result) {
    result = vrex_check_result{};
    if (call.size < kCallSizeV1) return VREX_BAD_CALL;
    return ::judge_call(call, result);
}

int vrex::judge_call_match_detail(const vrex_call *call, const vrex_check_result *result,
                                  vrex_match_detail &detail) {
    if (detail.size < sizeof(vrex_match_detail)) return VREX_BAD_CALL;
    const uint32_t size = detail.size;
    std::memset(&detail, 0, sizeof detail);
    detail.size = size;
    detail.arg = -1;
    if (call == nullptr || result == nullptr || call->size < kCallSizeV1) return VREX_BAD_CALL;
    try {
        match_detail(*call, *result, detail);
    } catch (...) {
        detail.arg = -1;
        detail.args = 0;
        detail.opened = 0;
    }
    return VREX_JUDGED;
}
