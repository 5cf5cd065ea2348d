// Internal operations on vrex_func_params lists, shared by the parameter
// lists and the captured request environment (param_list.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vrex.h"

namespace vrex {

// Nodes kept for reuse: a list that is emptied and filled again on every
// request (the captured request environment) gives its nodes and their value
// buffers back here instead of to the heap, and takes them again when it
// grows, so that it allocates only when it grows beyond any earlier request.
struct param_node_pool {
    vrex_func_param *spare = nullptr;
};

// Appends a node holding the copy_len bytes at value and a NUL, with the
// recorded length recorded_len and, when value_add is not null, a copy of it.
// On allocation failure the list is unchanged except error = 1; result -1.
// With a pool, the node comes from it when it holds one.
int param_list_append(vrex_func_params *list, const char *value, std::size_t copy_len,
                      int32_t recorded_len, const char *value_add, param_node_pool *pool = nullptr);

// The list append of the exported functions: a null value is the empty text,
// the copy stops at the value's NUL and at min(len, VREX_PARAM_VALUE_MAX)
// bytes, the recorded length is that cap. A negative len is refused (-1,
// error = 1).
int param_list_append_text(vrex_func_params *list, const char *value, int32_t len,
                           const char *value_add, param_node_pool *pool = nullptr);

// Frees every node; first/last null, count 0; error keeps its value.
void param_list_clear(vrex_func_params *list);

// As param_list_clear, but the nodes and their value buffers go to the pool
// (the additional texts are freed).
void param_list_recycle(vrex_func_params *list, param_node_pool *pool);

// Frees the pool's nodes.
void param_node_pool_free(param_node_pool *pool);

}  // namespace vrex
