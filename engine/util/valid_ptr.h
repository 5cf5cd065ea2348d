// Internal access to the page cache behind vrex_is_valid_ptr.
#pragma once

namespace vrex {

// Forgets the page size and the range of pages found mapped, as at process
// start. For tests.
void reset_valid_ptr_cache();

}  // namespace vrex
