// Internal operations on vrex_func_params lists, shared by the parameter
// lists and the captured request environment (param_list.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vrex.h"

namespace vrex {

// Appends a node holding the copy_len bytes at value and a NUL, with the
// recorded length recorded_len and, when value_add is not null, a copy of it.
// On allocation failure the list is unchanged except error = 1; result -1.
int param_list_append(vrex_func_params *list, const char *value, std::size_t copy_len,
                      int32_t recorded_len, const char *value_add);

// The list append of the exported functions: a null value is the empty text,
// the copy stops at the value's NUL and at min(len, VREX_PARAM_VALUE_MAX)
// bytes, the recorded length is that cap. A negative len is refused (-1,
// error = 1).
int param_list_append_text(vrex_func_params *list, const char *value, int32_t len,
                           const char *value_add);

// Frees every node; first/last null, count 0; error keeps its value.
void param_list_clear(vrex_func_params *list);

}  // namespace vrex
