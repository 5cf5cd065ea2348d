// The parameter check: marks a call whose parameters match the database's
// parameter patterns or domains.
#pragma once

#include "vrex.h"

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
void param_check(char *mark, uint32_t mask);

}  // namespace vrex
