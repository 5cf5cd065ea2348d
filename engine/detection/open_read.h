// Whether a matched file rule's call only opens its file for reading.
#pragma once

#include "vrex.h"

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
int check_open_read(const char *function_name, int32_t action, int32_t rule_id);

}  // namespace vrex
