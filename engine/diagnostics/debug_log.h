// Internal parts of the debug log. Owned by debug_log.cpp.
#pragma once

#include "vrex.h"

#include <sys/time.h>

#include <cstdarg>

namespace vrex {

// Reads the wall clock into tv.
using wall_clock_fn = void (*)(timeval *tv);

// Replaces the wall clock the time stamps are taken from; null restores
// gettimeofday.
void debug_log_set_clock(wall_clock_fn clock);

}  // namespace vrex

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
// Appends one message to the debug log prefix.<pid> (mode: VREX_LOG_*).
int write_debug_log_v(const char *prefix, int mode, const char *format, va_list args);
int write_debug_log(const char *prefix, int mode, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void print_params(const vrex_func_params *list, const char *function_name, const char *prefix);
void print_params_new(const char *function_name, const char *prefix);

}  // namespace vrex
