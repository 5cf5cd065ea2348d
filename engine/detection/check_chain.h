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
