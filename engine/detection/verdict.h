// The verdict core: the loaded Database (its two forms behind one
// interface), the Request a call belongs to, the Call itself, and judge(),
// which runs the whole sequence the extension runs for a call. The exported
// vrex_judge_call (vrex_api.cpp) is a thin C wrapper over judge_call().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "database/functions.h"
#include "detection/trace.h"
#include "vrex.h"

namespace vrex {

// A NUL-terminated copy of a subject that a check may change: in place when
// it fits, else on the heap.
class SubjectCopy {
  public:
    // False when the heap copy could not be made.
    bool assign(const char *text, std::size_t len);
    char *data() { return data_; }
    std::size_t size() const { return len_; }

  private:
    std::array<char, VREX_PATH_MAX> small_;
    std::unique_ptr<char[]> large_;
    char *data_ = nullptr;
    std::size_t len_ = 0;
};

// One hooked call.
struct Call {
    const char *function_name = nullptr;
    HookedFunction function;              // as the database hooks it
    std::span<const char *const> params;  // at most VREX_PARAM_MAX are taken
    std::span<const size_t> param_lens;   // one length per parameter
    const char *subject = nullptr;        // the subject's bytes, unchanged by the checks
    std::size_t subject_len = 0;
    int32_t min_level = 0;
    int32_t group_id = 0;
    bool log_mode = false;  // a logged result when nothing matches
    // Each parameter has a NUL after its bytes and stays as it is until the
    // judgment returns: long values are then read in place, not copied.
    bool params_terminated = false;
    const char *cwd = nullptr;       // the caller's working directory, or null
    detect::Trace *trace = nullptr;  // told every rule the check considers, or null
};

// The request a call belongs to: its current script and the request state
// (RCE logging, the queue buffer), as the step-by-step calls set them.
class Request {
  public:
    static const Request &current();
    // The current script's name, "" when there is none.
    const char *script() const;
};

// The loaded database. Both forms answer the same questions; the loader
// binds the one in force.
class Database {
  public:
    virtual ~Database() = default;
    // The function name as the database hooks it; false when it does not.
    virtual bool find_function(const char *name, HookedFunction &out) const = 0;
    // The form's check of a call whose parameter slots are filled; returns a
    // VREX_JUDGED / VREX_NO_MEMORY result code.
    virtual int check_call(const Request &request, const Call &call,
                           vrex_check_result &result) const = 0;
    // The request-start check of the script named script.
    void check_request_start(const char *script, int min_level, int group_id, bool log_mode,
                             vrex_check_result &result, detect::Trace *trace = nullptr) const;

    // The database in force in this process (a region form with nothing
    // bound when none is loaded).
    static const Database &loaded();
};

// Judges call as the first step of nothing else: fills the parameter slots,
// adds the paths the call opens, runs the parameter check and the queue
// step, then the database's check. Returns a VREX_* result code.
int judge(const Database &database, const Request &request, Call &call, vrex_check_result &result);

// The call record of vrex_judge_call judged against the loaded database;
// result is cleared first. A VREX_* result code. May throw std::bad_alloc.
int judge_call(const vrex_call &call, vrex_check_result &result);
// vrex_judge_call_match_detail: what made result's verdict, into detail
// (its size set by the caller; null call or result: VREX_BAD_CALL). A
// VREX_* result code; never throws.
int judge_call_match_detail(const vrex_call *call, const vrex_check_result *result,
                            vrex_match_detail &detail);

}  // namespace vrex
