// Internal access to the page cache behind vrex_is_valid_ptr.
#pragma once

#include "vrex.h"

namespace vrex {

// Forgets the page size and the range of pages found mapped, as at process
// start. For tests.
void reset_valid_ptr_cache();

}  // namespace vrex

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
int is_valid_ptr(const void *p);

}  // namespace vrex
