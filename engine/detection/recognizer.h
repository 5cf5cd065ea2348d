// Region-database recognizers.
#pragma once

#include <cstdint>

#include "database/records.h"
#include "detection/trace.h"
#include "vrex.h"

int vrex_default_recognizer_rule_match(const vrex_rule *rule, char *subject, uint64_t length,
                                       const char *function_name);
const vrex_rule *vrex_script_default_recognizer(const char *function_name, char *subject,
                                                uint64_t length);

namespace vrex::detect {

// The subject the per-script rules read. A rule may upper-case its first
// byte, so they read a changeable buffer: the caller's own, or a copy of
// read-only bytes made when the first rule reads it (most calls meet no
// per-script rule that can answer them, and then nothing is copied).
class ScriptSubject {
  public:
    // A changeable subject, changed in place.
    ScriptSubject(char *text, uint64_t length) : text_(text), length_(text ? length : 0) {}
    // Read-only bytes, copied at the first get(). No rule matches a subject
    // longer than an int can count: such a subject is neither copied nor
    // read, and the rules see none.
    static ScriptSubject copy_of(const char *text, uint64_t length);
    ~ScriptSubject();
    ScriptSubject(const ScriptSubject &) = delete;
    ScriptSubject &operator=(const ScriptSubject &) = delete;
    ScriptSubject(ScriptSubject &&) = default;

    // The changeable subject (null, with length 0, when there is none);
    // false when there is no memory for the copy.
    bool get(char *&text, uint64_t &length);

  private:
    ScriptSubject() = default;
    char *text_ = nullptr;
    uint64_t length_ = 0;
    const char *source_ = nullptr;  // bytes still to copy, when not null
    bool copied_ = false;
};

// The per-script rules of the current script, then of "*".
template <typename T>
const vrex_rule *script_recognizer(const char *function_name, ScriptSubject &subject, T &trace);

// The checks with a trace: the same verdicts as vrex_check_chain,
// vrex_check_chain_rinit and vrex_pd_database_check, every rule considered
// reported to trace.
void check_chain_traced(vrex_check_result *result, int log_mode, const char *function_name,
                        char *subject, uint64_t length, int min_level, int group_id, Trace &trace);
void check_chain_rinit_traced(vrex_check_result *result, int log_mode, int min_level, int group_id,
                              const char *script_path, Trace &trace);
void pd_check_traced(vrex_check_result *result, const pd_func_record *function, const char *subject,
                     uint64_t length, int log_mode, int min_level, int group_id, Trace &trace);
// vrex_pd_database_check_rinit's part of the request-start check, traced.
int pd_check_rinit_traced(vrex_check_result *result, int min_level, int group_id, Trace &trace);

}  // namespace vrex::detect
