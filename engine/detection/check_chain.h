// The region form's check chain: a call's rules, then the default recognizer;
// the request-start rules.
#pragma once

#include "vrex.h"

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
void check_chain(vrex_check_result *result, int log_mode, const char *function_name, char *subject,
                 uint64_t length, int min_level, int group_id);
void check_chain_rinit(vrex_check_result *result, int log_mode, int min_level, int group_id,
                       const char *script_path);

}  // namespace vrex

namespace vrex::detect {

// The region form's check of one call over the caller's subject, which it
// leaves unchanged (a copy is made where a rule may change it); the answer of
// vrex_check_chain on a copy of it. A call that no rule of the chain can
// answer (the rule index tells) goes straight to the per-script rules, which
// copy the subject only when one reads it. VREX_JUDGED, or VREX_NO_MEMORY
// when the copy could not be made.
int check_call_chain(vrex_check_result &result, int log_mode, const char *function_name,
                     const char *subject, uint64_t length, int min_level, int group_id);

}  // namespace vrex::detect
