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

// The per-script rules of the current script, then of "*".
template <typename T>
const vrex_rule *script_recognizer(const char *function_name, char *subject, uint64_t length,
                                   T &trace);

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
