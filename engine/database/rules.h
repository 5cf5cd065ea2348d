// The region database's rule records in host byte order.
#pragma once

#include "vrex.h"

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
void rules_to_host_byte_order(vrex_global_data *root);

}  // namespace vrex
