#include "detection/verdict.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "context/buffers.h"
#include "context/params.h"
#include "context/script.h"
#include "database/loader.h"
#include "database/pd_database.h"
#include "detection/check_chain.h"
#include "detection/opened_paths.h"
#include "detection/param_check.h"
#include "detection/pd_check.h"
#include "detection/recognizer.h"

namespace vrex {

bool SubjectCopy::assign(const char *text, std::size_t len) {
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

const Request &Request::current() {
    static const Request request;
    return request;
}

const char *Request::script() const { return vrex_cur_php_fname; }

namespace {

// The region image: the check chain over a copy of the subject (it may
// upper-case the subject's first byte).
class RegionDatabase final : public Database {
  public:
    bool find_function(const char *name, HookedFunction &out) const override {
        return find_region_function(name, out);
    }
    int check_call(const Request &, const Call &call, vrex_check_result &result) const override {
        if (call.trace == nullptr)
            return detect::check_call_chain(result, call.log_mode ? 1 : 0, call.function_name,
                                            call.subject, call.subject_len, call.min_level,
                                            call.group_id);
        SubjectCopy subject;
        if (!subject.assign(call.subject, call.subject_len)) return VREX_NO_MEMORY;
        detect::check_chain_traced(&result, call.log_mode ? 1 : 0, call.function_name,
                                   subject.data(), subject.size(), call.min_level, call.group_id,
                                   *call.trace);
        return VREX_JUDGED;
    }
};

// The compiled pattern database: its check copies the subject itself when
// a per-script rule needs a changeable one.
class PatternDatabase final : public Database {
  public:
    bool find_function(const char *name, HookedFunction &out) const override {
        return find_pd_function(name, out);
    }
    int check_call(const Request &, const Call &call, vrex_check_result &result) const override {
        const uint64_t len = call.subject != nullptr ? call.subject_len : 0;
        if (call.function.record != nullptr && call.trace != nullptr)
            detect::pd_check_traced(&result, call.function.record, call.subject, len,
                                    call.log_mode ? 1 : 0, call.min_level, call.group_id,
                                    *call.trace);
        else if (call.function.record != nullptr)
            vrex::pd_database_check(&result, call.function.record, call.subject, len,
                                    call.log_mode ? 1 : 0, call.min_level, call.group_id);
        return VREX_JUDGED;
    }
};

// Parameters that the caller keeps NUL-terminated and unchanged until judge
// returns are read where they are when they are long (a 10 KB serialized
// option is not copied for each check), and are gone from the slots once the
// judgment is over; other callers' long values are copied.
class BorrowedSlots {
  public:
    explicit BorrowedSlots(const Call &call) {
        vrex::free_func_params_new();
        const std::size_t n = std::min<std::size_t>(call.params.size(), VREX_PARAM_MAX);
        for (std::size_t i = 0; i < n; ++i) {
            if (call.params_terminated)
                vrex::append_param_borrowed(call.params[i], call.param_lens[i]);
            else
                vrex::append_param(call.params[i], call.param_lens[i]);
        }
    }
    ~BorrowedSlots() { vrex::end_borrowed_params(); }
    BorrowedSlots(const BorrowedSlots &) = delete;
    BorrowedSlots &operator=(const BorrowedSlots &) = delete;
};

// The parameter check marks the call's letter; the letter (or, for a
// function without one, a step of the any-operation count) goes into the
// queue buffer.
void queue_step(const unsigned char (&info)[3]) {
    char mark = static_cast<char>(info[0]);
    if (mark == '\0') {
        vrex::queue_buffer_anyop();
        return;
    }
    const int flags = vrex::param_check_flags(info);
    if (flags > 0) vrex::param_check(&mark, static_cast<uint32_t>(flags));
    vrex::queue_buffer_add(mark);
}

}  // namespace

void Database::check_request_start(const char *script, int min_level, int group_id, bool log_mode,
                                   vrex_check_result &result, detect::Trace *trace) const {
    // One chain serves both forms: it asks the pattern database first.
    if (trace != nullptr)
        detect::check_chain_rinit_traced(&result, log_mode ? 1 : 0, min_level, group_id, script,
                                         *trace);
    else
        vrex::check_chain_rinit(&result, log_mode ? 1 : 0, min_level, group_id, script);
}

const Database &Database::loaded() {
    static const RegionDatabase region;
    static const PatternDatabase pattern;
    return db_version == 1 ? static_cast<const Database &>(pattern) : region;
}

int judge(const Database &database, const Request &request, Call &call, vrex_check_result &result) {
    const BorrowedSlots slots(call);
    // The paths the call opens, as PHP will open them, beside their spelling.
    const char *name = call.function_name;
    if (name == nullptr && call.function.record != nullptr)
        name = pd_string(call.function.record->name);
    detect::add_opened_paths(name, call.cwd);
    queue_step(call.function.info);
    return database.check_call(request, call, result);
}

}  // namespace vrex
