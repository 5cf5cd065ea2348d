// Internal parts of the debug log. Owned by debug_log.cpp.
#pragma once

#include <sys/time.h>

namespace vrex {

// Reads the wall clock into tv.
using wall_clock_fn = void (*)(timeval *tv);

// Replaces the wall clock the time stamps are taken from; null restores
// gettimeofday.
void debug_log_set_clock(wall_clock_fn clock);

}  // namespace vrex
