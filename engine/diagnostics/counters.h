// Internal parts of the counters and statistics. Owned by counters.cpp.
#pragma once

namespace vrex {

// Returns the counter saver (flags, totals, both tables and item lists), the
// packet statistics and the connection statistics to their state at
// process start.
void counters_reset_for_tests();

}  // namespace vrex
