// The compiled pattern database's check of a call and of a request start.
#pragma once

#include "vrex.h"

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
void pd_database_check(vrex_check_result *result, const pd_func_record *function,
                       const char *subject, uint64_t length, int log_mode, int min_level,
                       int group_id);
int pd_database_check_rinit(vrex_check_result *result, int min_level, int group_id,
                            const char *subject, uint64_t length);

}  // namespace vrex
