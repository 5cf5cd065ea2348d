// Numbers written as text in a given base, and in hexadecimal.
#pragma once

#include "vrex.h"

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
int itoa(int32_t value, char *buf, int32_t base);
int ltoa(int64_t value, char *buf, int64_t base);
int lltoa(long long value, char *buf, long long base);
int hex(uint64_t value, char *buf);

}  // namespace vrex
