// The rule groups: which group a rule of the loaded database belongs to.
#pragma once

#include "vrex.h"

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
int get_rule_group(uint32_t rule_id, int32_t *group_id, const char **group_name);

}  // namespace vrex
