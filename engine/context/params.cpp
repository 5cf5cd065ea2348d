// The parameters of the current call: the ten fixed slots that every check
// reads, the caller-owned parameter lists, the per-thread RCE logger flag
// and the hooked-function lookup.
#include "context/params.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "context/param_list.h"
#include "database/loader.h"
#include "database/records.h"
#include "shared-storage/string_map.h"
#include "util/regex.h"

// Each entry starts with its environment-style name; the value storage
// right behind it starts zero-filled.
char vrex_params_new[11][kParamEntrySize] = {
    "PHPFP_A=", "PHPFP_B=", "PHPFP_C=", "PHPFP_D=", "PHPFP_E=",   "PHPFP_F=",
    "PHPFP_G=", "PHPFP_H=", "PHPFP_I=", "PHPFP_J=", "PHPFP_NAM=",
};
int32_t vrex_params_new_len[VREX_PARAM_MAX] = {};
int32_t vrex_params_new_numb = 0;
thread_local int32_t vrex_logger_rce = 0;

namespace {

// Value storage of a slot: the value, up to VREX_PARAM_VALUE_MAX bytes, and
// its NUL always fit.
constexpr int kValueStorage = kParamEntrySize - kParamPrefixSize;
static_assert(kValueStorage == 1027);
static_assert(VREX_PARAM_VALUE_MAX + 1 <= kValueStorage);

// Values longer than a slot, kept whole for the checks (one per slot, used
// while long_value_kept is set). Their buffers are reused from call to call
// up to kKeptLongBytes each.
std::string g_long_values[VREX_PARAM_MAX];
bool g_long_value_kept[VREX_PARAM_MAX] = {};
constexpr std::size_t kKeptLongBytes = 64 * 1024;

// Copies the parameter bytes as they are, NULs included, so that the
// recorded length always describes the bytes actually stored; a value longer
// than the slot is also kept whole. When it cannot be kept (no memory) the
// checks see the slot's bytes alone, and the verdict reports the call as not
// judged in full (as a regex limit).
int append_fixed(const char *src, uint64_t len) {
    if (vrex_params_new_numb >= VREX_PARAM_MAX) return -1;
    const int i = vrex_params_new_numb < 0 ? 0 : vrex_params_new_numb;
    const std::size_t n =
        src ? static_cast<std::size_t>(std::min<uint64_t>(len, VREX_PARAM_VALUE_MAX)) : 0;
    char *dst = vrex_param_value(i);
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
    vrex_params_new_len[i] = static_cast<int32_t>(n);
    g_long_value_kept[i] = false;
    if (src && len > VREX_PARAM_VALUE_MAX) {
        try {
            g_long_values[i].assign(src, static_cast<std::size_t>(len));
            g_long_value_kept[i] = true;
        } catch (const std::exception &) {
            vrex::regex::note_not_judged_in_full();
        }
    }
    vrex_params_new_numb = i + 1;
    return 0;
}

bool slot_in_use(int i) { return i >= 0 && i < vrex_param_count(); }

}  // namespace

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

void params_reset_for_tests() {
    vrex_params_new_numb = 0;
    for (int i = 0; i < VREX_PARAM_MAX; ++i) {
        std::memset(vrex_param_value(i), 0, kValueStorage);
        vrex_params_new_len[i] = 0;
        g_long_value_kept[i] = false;
        std::string().swap(g_long_values[i]);
    }
    vrex_logger_rce = 0;
}

}  // namespace vrex

std::string_view vrex_param_text(int i) {
    if (i < 0 || i >= vrex_param_count()) return {};  // (a slot not in use holds stale text)
    if (g_long_value_kept[i]) return g_long_values[i];
    // The recorded length, within the slot's storage (it is an exported
    // variable: it is not trusted to fit).
    const int32_t n = vrex_params_new_len[i];
    const std::size_t len = n <= 0 ? 0 : std::min<std::size_t>(n, kValueStorage - 1);
    return {vrex_param_value(i), len};
}

extern "C" {

// ------------------------------------------------------------ fixed slots

int vrex_add_func_param_new(const char *src, uint64_t len) { return append_fixed(src, len); }

int vrex_add_func_param_value_new(const char *src, uint64_t len) { return append_fixed(src, len); }

int vrex_add_func_param_value_add_new(const char *src, uint64_t len) {
    return append_fixed(src, len);
}

// A new call is described from here on: no regex has reached a limit on it.
void vrex_free_func_params_new(void) {
    vrex_params_new_numb = 0;
    vrex::regex::clear_limit_reached();
    for (std::string &v : g_long_values) {
        if (v.capacity() > kKeptLongBytes) std::string().swap(v);
    }
}

const char *vrex_get_params_index_new(int *index, uint32_t *length) {
    if (index && slot_in_use(*index)) {
        const int i = *index;
        if (length) *length = static_cast<uint32_t>(vrex_params_new_len[i]);
        return vrex_param_value(i);
    }
    if (index) *index = -1;
    if (length) *length = 0;
    return nullptr;
}

const char *vrex_get_params_new(int *index, uint32_t *length) {
    const char *value = vrex_get_params_index_new(index, length);
    if (value) ++*index;
    return value;
}

int vrex_get_params_new_numb(void) { return vrex_params_new_numb; }

const char *vrex_get_params_new_raw(int i) { return slot_in_use(i) ? vrex_params_new[i] : nullptr; }

// ------------------------------------------------------------ parameter lists

int vrex_add_func_param(vrex_func_params *list, const char *value, int32_t len) {
    return vrex::param_list_append_text(list, value, len, nullptr);
}

int vrex_add_func_param_value(vrex_func_params *list, const char *value, void * /*context*/,
                              int32_t len) {
    return vrex::param_list_append_text(list, value, len, nullptr);
}

int vrex_add_func_param_value_add(vrex_func_params *list, const char *value, const char *value_add,
                                  int32_t len) {
    return vrex::param_list_append_text(list, value, len, value_add);
}

void vrex_free_func_params(vrex_func_params *list) { vrex::param_list_clear(list); }

// ------------------------------------------------------------ RCE logger flag

void vrex_set_logger_rce(void) { vrex_logger_rce = 1; }

void vrex_reset_logger_rce(void) { vrex_logger_rce = 0; }

int vrex_is_rce_logger_log_mode(void) { return vrex_logger_rce == 1 ? 1 : 0; }

// ------------------------------------------------- hooked functions and check

unsigned char *vrex_is_function_hooked(const char *name, unsigned char *info) {
    vrex_typed_map *const dict = func_dict_ref;
    if (!name || !info || !dict) return nullptr;
    void *found = vrex::typed_map_find(dict, name);
    if (!found) return nullptr;
    std::memcpy(info, found, 3);
    return info;
}

int vrex_get_params_flags(const unsigned char *info) { return info ? info[2] - '0' : 0; }

}  // extern "C"
