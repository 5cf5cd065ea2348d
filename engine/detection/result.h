// Filling and closing of a check result, shared by every check.
#pragma once

#include "database/records.h"
#include "vrex.h"

// Fills result from a matching region rule (the common recognizer).
void vrex_result_fill_rule(vrex_check_result *result, const vrex_rule *rule);
// Fills result from a matching compiled-database rule; name is the rule's
// name text (null when it has none).
void vrex_result_fill_pd_rule(vrex_check_result *result, const pd_rule *rule, const char *name);
// Internal rules and the RCE logger flag make the answer internal; log_mode
// asks for a logged result when nothing matched.
void vrex_result_close(vrex_check_result *result, int log_mode);

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
int result_action(const vrex_check_result *result, int action);

}  // namespace vrex
