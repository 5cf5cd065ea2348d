// Parameter lists (vrex_func_params): caller-owned linked lists of copied
// values, used by the exported list functions and by the captured request
// environment.
#include "context/param_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vrex {

int param_list_append(vrex_func_params *list, const char *value, std::size_t copy_len,
                      int32_t recorded_len, const char *value_add) {
    if (!list) return -1;
    struct node_deleter {
        void operator()(vrex_func_param *n) const {
            std::free(n->value);
            std::free(n->value_add);
            std::free(n);
        }
    };
    std::unique_ptr<vrex_func_param, node_deleter> node(
        static_cast<vrex_func_param *>(std::calloc(1, sizeof(vrex_func_param))));
    if (!node) {
        list->error = 1;
        return -1;
    }
    node->value = static_cast<char *>(std::malloc(copy_len + 1));
    if (!node->value) {
        list->error = 1;
        return -1;
    }
    if (copy_len) std::memcpy(node->value, value, copy_len);
    node->value[copy_len] = '\0';
    if (value_add) {
        node->value_add = strdup(value_add);
        if (!node->value_add) {
            list->error = 1;
            return -1;
        }
    }
    node->len = recorded_len;
    vrex_func_param *const n = node.release();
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
                           const char *value_add) {
    if (!list) return -1;
    if (len < 0) {
        // A negative length is no length at all: refuse it instead of
        // letting it turn into a huge copy.
        list->error = 1;
        return -1;
    }
    const int32_t cap = std::min<int32_t>(len, VREX_PARAM_VALUE_MAX);
    const std::size_t copy = value ? strnlen(value, static_cast<std::size_t>(cap)) : 0;
    return param_list_append(list, value, copy, cap, value_add);
}

void param_list_clear(vrex_func_params *list) {
    if (!list) return;
    vrex_func_param *n = list->first;
    while (n) {
        vrex_func_param *const next = n->next;
        std::free(n->value);
        std::free(n->value_add);
        std::free(n);
        n = next;
    }
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
}

}  // namespace vrex
