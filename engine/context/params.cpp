// The parameters of the current call: the ten fixed slots that every check
// reads, and the per-thread RCE logger flag.
#include "context/params.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Values longer than a slot, kept whole for the checks. A value is either a
// copy (its buffer reused from call to call up to kKeptLongBytes) or, while
// a judged call runs, the caller's own bytes, which stay valid and unchanged
// until the call returns (see append_param_borrowed); once that call is over
// a borrowed value is gone.
enum class LongValue : uint8_t {
    none,      // the value fits its slot
    copied,    // g_long_values holds it
    borrowed,  // g_long_borrowed points at the caller's bytes
    gone,      // it was borrowed and the call has returned: only the slot's bytes are left
};
std::string g_long_values[VREX_PARAM_MAX];
std::string_view g_long_borrowed[VREX_PARAM_MAX];
LongValue g_long_value[VREX_PARAM_MAX] = {};
bool g_borrowing = false;  // some slot is borrowed
constexpr std::size_t kKeptLongBytes = 64 * 1024;
// Some buffer of g_long_values may hold more than kKeptLongBytes.
bool g_long_buffer_grown = false;

// Copies the parameter bytes as they are, NULs included, so that the
// recorded length always describes the bytes actually stored; a value longer
// than the slot is also kept whole (or, with borrow, referred to where the
// caller holds it). When it cannot be kept (no memory) the checks see the
// slot's bytes alone, and the verdict reports the call as not judged in full
// (as a regex limit).
int append_fixed(const char *src, uint64_t len, bool borrow) {
    if (vrex_params_new_numb >= VREX_PARAM_MAX) return -1;
    const int i = vrex_params_new_numb < 0 ? 0 : vrex_params_new_numb;
    const std::size_t n =
        src ? static_cast<std::size_t>(std::min<uint64_t>(len, VREX_PARAM_VALUE_MAX)) : 0;
    char *dst = vrex_param_value(i);
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
    vrex_params_new_len[i] = static_cast<int32_t>(n);
    g_long_value[i] = LongValue::none;
    if (src && len > VREX_PARAM_VALUE_MAX) {
        if (borrow && len <= SIZE_MAX) {
            g_long_borrowed[i] = {src, static_cast<std::size_t>(len)};
            g_long_value[i] = LongValue::borrowed;
            g_borrowing = true;
        } else {
            try {
                g_long_values[i].assign(src, static_cast<std::size_t>(len));
                g_long_value[i] = LongValue::copied;
                if (g_long_values[i].capacity() > kKeptLongBytes) g_long_buffer_grown = true;
            } catch (const std::exception &) {
                vrex::regex::note_not_judged_in_full();
            }
        }
    }
    vrex_params_new_numb = i + 1;
    return 0;
}

bool slot_in_use(int i) { return i >= 0 && i < vrex_param_count(); }

}  // namespace

namespace vrex {

void params_reset_for_tests() {
    vrex_params_new_numb = 0;
    for (int i = 0; i < VREX_PARAM_MAX; ++i) {
        std::memset(vrex_param_value(i), 0, kValueStorage);
        vrex_params_new_len[i] = 0;
        g_long_value[i] = LongValue::none;
        g_long_borrowed[i] = {};
        std::string().swap(g_long_values[i]);
    }
    vrex_logger_rce = 0;
}

}  // namespace vrex

std::string_view vrex_param_text(int i) {
    if (i < 0 || i >= vrex_param_count()) return {};  // (a slot not in use holds stale text)
    switch (g_long_value[i]) {
        case LongValue::copied:
            return g_long_values[i];
        case LongValue::borrowed:
            return g_long_borrowed[i];
        case LongValue::gone:
            // A check after the judged call that borrowed the value (a caller
            // asking again on the slots as that call left them) sees the
            // slot's bytes alone, and reports the call as not judged in full.
            vrex::regex::note_not_judged_in_full();
            break;
        case LongValue::none:
            break;
    }
    // The recorded length, within the slot's storage (it is an exported
    // variable: it is not trusted to fit).
    const int32_t n = vrex_params_new_len[i];
    const std::size_t len = n <= 0 ? 0 : std::min<std::size_t>(n, kValueStorage - 1);
    return {vrex_param_value(i), len};
}

namespace vrex {

// ------------------------------------------------------------ fixed slots

// One more parameter of the call being described (the slots' exported
// calls differ only in name).
int append_param(const char *src, uint64_t len) { return append_fixed(src, len, false); }

int append_param_borrowed(const char *src, uint64_t len) { return append_fixed(src, len, true); }

void end_borrowed_params() {
    if (!g_borrowing) return;
    g_borrowing = false;
    for (int i = 0; i < VREX_PARAM_MAX; ++i) {
        if (g_long_value[i] != LongValue::borrowed) continue;
        g_long_value[i] = LongValue::gone;
        g_long_borrowed[i] = {};
    }
}

// A new call is described from here on: no regex has reached a limit on it.
void free_func_params_new() {
    vrex_params_new_numb = 0;
    vrex::regex::clear_limit_reached();
    if (!g_long_buffer_grown) return;
    g_long_buffer_grown = false;
    for (std::string &v : g_long_values) {
        if (v.capacity() > kKeptLongBytes) std::string().swap(v);
    }
}

const char *get_params_index_new(int *index, uint32_t *length) {
    if (index && slot_in_use(*index)) {
        const int i = *index;
        if (length) *length = static_cast<uint32_t>(vrex_params_new_len[i]);
        return vrex_param_value(i);
    }
    if (index) *index = -1;
    if (length) *length = 0;
    return nullptr;
}

const char *get_params_new(int *index, uint32_t *length) {
    const char *value = vrex::get_params_index_new(index, length);
    if (value) ++*index;
    return value;
}

int get_params_new_numb() { return vrex_params_new_numb; }

const char *get_params_new_raw(int i) { return slot_in_use(i) ? vrex_params_new[i] : nullptr; }

// ------------------------------------------------------------ RCE logger flag

void set_logger_rce() { vrex_logger_rce = 1; }

void reset_logger_rce() { vrex_logger_rce = 0; }

int is_rce_logger_log_mode() { return vrex_logger_rce == 1 ? 1 : 0; }

}  // namespace vrex
