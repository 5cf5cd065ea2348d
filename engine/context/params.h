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

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
int append_param(const char *src, uint64_t len);
// The same for a judged call whose parameters stay valid and unchanged until
// end_borrowed_params: a value longer than its slot is read where the caller
// holds it instead of being copied. After end_borrowed_params such a value is
// gone: a later check of the same slots sees its first VREX_PARAM_VALUE_MAX
// bytes and reports the call as not judged in full (describe the call again
// to judge it whole).
int append_param_borrowed(const char *src, uint64_t len);
void end_borrowed_params();
void free_func_params_new();
const char *get_params_index_new(int *index, uint32_t *length);
const char *get_params_new(int *index, uint32_t *length);
int get_params_new_numb();
const char *get_params_new_raw(int i);
void set_logger_rce();
void reset_logger_rce();
int is_rce_logger_log_mode();

}  // namespace vrex
