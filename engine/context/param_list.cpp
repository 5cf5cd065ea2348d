// Parameter lists (vrex_func_params): caller-owned linked lists of copied
// values, used by the exported list functions and by the captured request
// environment.
#include "context/param_list.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vrex {

namespace {

// A node with room for copy_len bytes and a NUL in its value: from the pool
// when it holds one (its buffer grown if need be), else a new one.
vrex_func_param *new_node(std::size_t copy_len, param_node_pool *pool) {
    if (pool && pool->spare) {
        vrex_func_param *n = pool->spare;
        if (!n->value || malloc_usable_size(n->value) < copy_len + 1) {
            char *grown = static_cast<char *>(std::realloc(n->value, copy_len + 1));
            if (!grown) return nullptr;
            n->value = grown;
        }
        pool->spare = n->next;
        n->next = nullptr;
        return n;
    }
    auto *n = static_cast<vrex_func_param *>(std::calloc(1, sizeof(vrex_func_param)));
    if (!n) return nullptr;
    n->value = static_cast<char *>(std::malloc(copy_len + 1));
    if (!n->value) {
        std::free(n);
        return nullptr;
    }
    return n;
}

// Gives a node that is in no list back to the pool, or frees it.
void drop_node(vrex_func_param *n, param_node_pool *pool) {
    std::free(n->value_add);
    n->value_add = nullptr;
    if (pool) {
        n->next = pool->spare;
        pool->spare = n;
        return;
    }
    std::free(n->value);
    std::free(n);
}

}  // namespace

int param_list_append(vrex_func_params *list, const char *value, std::size_t copy_len,
                      int32_t recorded_len, const char *value_add, param_node_pool *pool) {
    if (!list) return -1;
    vrex_func_param *const n = new_node(copy_len, pool);
    if (!n) {
        list->error = 1;
        return -1;
    }
    if (copy_len) std::memcpy(n->value, value, copy_len);
    n->value[copy_len] = '\0';
    if (value_add) {
        n->value_add = strdup(value_add);
        if (!n->value_add) {
            drop_node(n, pool);
            list->error = 1;
            return -1;
        }
    }
    n->len = recorded_len;
    if (!list->first) {
        n->index = 1;
        list->first = list->last = n;
        list->count = 1;
    } else {
        n->index = list->last->index + 1;
        list->last->next = n;
        list->last = n;
        ++list->count;
    }
    return 0;
}

int param_list_append_text(vrex_func_params *list, const char *value, int32_t len,
                           const char *value_add, param_node_pool *pool) {
    if (!list) return -1;
    if (len < 0) {
        // A negative length is no length at all: refuse it instead of
        // letting it turn into a huge copy.
        list->error = 1;
        return -1;
    }
    const int32_t cap = std::min<int32_t>(len, VREX_PARAM_VALUE_MAX);
    const std::size_t copy = value ? strnlen(value, static_cast<std::size_t>(cap)) : 0;
    return param_list_append(list, value, copy, cap, value_add, pool);
}

void param_list_recycle(vrex_func_params *list, param_node_pool *pool) {
    if (!list) return;
    vrex_func_param *n = list->first;
    while (n) {
        vrex_func_param *const next = n->next;
        drop_node(n, pool);
        n = next;
    }
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
}

void param_list_clear(vrex_func_params *list) { param_list_recycle(list, nullptr); }

void param_node_pool_free(param_node_pool *pool) {
    while (vrex_func_param *n = pool->spare) {
        pool->spare = n->next;
        std::free(n->value);
        std::free(n);
    }
}

}  // namespace vrex
