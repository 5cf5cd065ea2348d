// The verdict call: one hooked call judged by the whole sequence that the
// extension runs, so that every caller of the engine judges alike.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "database/functions.h"
#include "database/pd_database.h"
#include "detection/opened_paths.h"
#include "vrex.h"

namespace {

// The fields every vrex_call has had since the record was introduced.
constexpr std::size_t kCallSizeV1 = offsetof(vrex_call, group_id) + sizeof(int32_t);

// A NUL-terminated copy of a subject that the check may change: in place
// when it fits, else on the heap.
class SubjectCopy {
  public:
    bool assign(const char *text, std::size_t len) {
        if (text == nullptr) len = 0;
        data_ = small_.data();
        if (len >= small_.size()) {
            large_.reset(new (std::nothrow) char[len + 1]);
            if (!large_) return false;
            data_ = large_.get();
        }
        if (len) std::memcpy(data_, text, len);
        data_[len] = '\0';
        len_ = len;
        return true;
    }
    char *data() { return data_; }
    std::size_t size() const { return len_; }

  private:
    std::array<char, VREX_PATH_MAX> small_;
    std::unique_ptr<char[]> large_;
    char *data_ = nullptr;
    std::size_t len_ = 0;
};

void fill_slots(const vrex_call &call) {
    vrex_free_func_params_new();
    const uint32_t n = std::min<uint32_t>(call.param_count, VREX_PARAM_MAX);
    for (uint32_t i = 0; i < n; ++i) vrex_add_func_param_new(call.params[i], call.param_lens[i]);
}

// The parameter check marks the call's letter; the letter (or, for a
// function without one, a step of the any-operation count) goes into the
// queue buffer.
void queue_step(const unsigned char info[3]) {
    char mark = static_cast<char>(info[0]);
    if (mark == '\0') {
        vrex_queue_buffer_anyop();
        return;
    }
    const int flags = vrex_get_params_flags(info);
    if (flags > 0) vrex_param_check(&mark, nullptr, static_cast<uint32_t>(flags));
    vrex_queue_buffer_add(mark);
}

int judge(const vrex_call &call, vrex_check_result &result) {
    const int log_mode = (call.options & VREX_CALL_LOG_MODE) != 0 ? 1 : 0;
    SubjectCopy subject;
    if (call.options & VREX_CALL_REQUEST_START) {
        if (!subject.assign(call.subject, call.subject_len)) return VREX_NO_MEMORY;
        vrex_check_chain_rinit(&result, log_mode, call.min_level, call.group_id, subject.data());
        return VREX_JUDGED;
    }
    if (call.param_count > 0 && (call.params == nullptr || call.param_lens == nullptr))
        return VREX_BAD_CALL;

    vrex::HookedFunction function;
    if (call.function_info != nullptr) {
        std::memcpy(function.info, call.function_info, sizeof function.info);
        function.record = call.function_record;
    } else if (call.function_record != nullptr) {
        function.record = call.function_record;
        vrex_pd_database_make_info(function.record, function.info);
    } else if (!vrex::find_hooked_function(call.function_name, function)) {
        return VREX_NOT_HOOKED;
    }

    fill_slots(call);
    // The paths the call opens, as PHP will open them, beside their spelling.
    const char *cwd = call.size >= offsetof(vrex_call, cwd) + sizeof call.cwd ? call.cwd : nullptr;
    const char *name = call.function_name;
    if (name == nullptr && function.record != nullptr) name = pd_string(function.record->name);
    vrex::detect::add_opened_paths(name, cwd);
    queue_step(function.info);
    if (vrex_get_database_version() == 1) {
        // The pattern database's check copies the subject itself when a
        // per-script rule needs a changeable one.
        if (function.record != nullptr)
            vrex_pd_database_check(&result, function.record, call.subject,
                                   call.subject ? call.subject_len : 0, log_mode, call.min_level,
                                   call.group_id);
        return VREX_JUDGED;
    }
    // The check chain may upper-case the subject's first byte.
    if (!subject.assign(call.subject, call.subject_len)) return VREX_NO_MEMORY;
    vrex_check_chain(nullptr, &result, log_mode, call.function_name, subject.data(), subject.size(),
                     call.min_level, call.group_id);
    return VREX_JUDGED;
}

}  // namespace

extern "C" int vrex_judge_call(const vrex_call *call, vrex_check_result *result) {
    if (result == nullptr) return VREX_BAD_CALL;
    *result = vrex_check_result{};
    if (call == nullptr || call->size < kCallSizeV1) return VREX_BAD_CALL;
    try {
        return judge(*call, *result);
    } catch (...) {
        *result = vrex_check_result{};
        return VREX_NO_MEMORY;
    }
}
