// The fixed parameter slots of the current call and the RCE logger flag.
// Owned by params.cpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "vrex.h"

inline constexpr int kParamEntrySize = 1035;
inline constexpr int kParamPrefixSize = 8;  // "PHPFP_A=" ... "PHPFP_J="

// 11 entries: "PHPFP_A=" + value storage ... "PHPFP_J=" + value, "PHPFP_NAM=".
extern char vrex_params_new[11][kParamEntrySize];
extern int32_t vrex_params_new_len[VREX_PARAM_MAX];
extern int32_t vrex_params_new_numb;
extern thread_local int32_t vrex_logger_rce;

// Value storage of slot i (0..9).
inline char *vrex_param_value(int i) { return vrex_params_new[i] + kParamPrefixSize; }
// Number of slots a check may read: min(count, 10), never negative.
inline int vrex_param_count() {
    int n = vrex_params_new_numb;
    return n < 0 ? 0 : (n > VREX_PARAM_MAX ? VREX_PARAM_MAX : n);
}

// The whole value of slot i as the caller gave it (empty for a slot not in
// use). The slot itself
// holds its first VREX_PARAM_VALUE_MAX bytes, which the slot accessors and
// the debug log show; a longer value is kept whole beside the slots, and the
// checks judge this text. It is NUL-terminated after its length.
std::string_view vrex_param_text(int i);

namespace vrex {

// Empties the fixed slots (values zeroed, count 0) and the calling thread's
// RCE logger flag.
void params_reset_for_tests();

}  // namespace vrex
