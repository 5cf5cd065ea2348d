// The call path: a hooked function's name, up to ten parameters of any bytes
// and the current script name, handed to the engine as the extension hands
// them over, then judged.
//
// Input: one control byte (bits 0-3: number of parameters, taken modulo 11;
// bit 4: force the script update; bits 5-6: how the parameters are
// appended), the function name up to a NUL, the script name up to a NUL,
// then per parameter a little-endian u16 length (modulo 2048) and its bytes.
#include <cstring>
#include <string>

#include "context/params.h"
#include "context/script.h"
#include "fuzz_support.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

// A whitelist map on the heap with one script in it, so that the script
// update performs a real lookup.
vrex_typed_map &test_whitelist() {
    static vrex_typed_map map = [] {
        vrex_typed_map m{};
        static const unsigned char entry[4] = {1, 0, 0, 0};
        const void *value = entry;
        map_set_(&m.map, "/var/www/html/index.php", &value, sizeof value);
        return m;
    }();
    return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vrex::fuzz::byte_reader in(data, size);
    const uint8_t control = in.u8();
    const std::string function = in.piece(0);
    // The engine keeps the script name by address: it lives until the next
    // input replaces it.
    static std::string script;
    script = in.piece(0);

    vrex_free_func_params_new();
    const int count = (control & 0x0F) % 11;
    for (int i = 0; i < count; ++i) {
        const uint32_t len = (uint32_t{in.u8()} | uint32_t{in.u8()} << 8) % 2048;
        const auto bytes = in.bytes(len);
        const char *p = reinterpret_cast<const char *>(bytes.data());
        switch ((control >> 5) & 3) {
        case 0: vrex_add_func_param_new(p, bytes.size()); break;
        case 1: vrex_add_func_param_value_new(p, bytes.size()); break;
        default: vrex_add_func_param_value_add_new(p, bytes.size()); break;
        }
    }
    vrex_set_cur_php_fname(script.c_str(), &test_whitelist(), (control >> 4) & 1);

    // The slots must read back within their recorded lengths.
    int index = 0;
    uint32_t length = 0;
    while (const char *value = vrex_get_params_new(&index, &length)) {
        if (length > VREX_PARAM_VALUE_MAX) __builtin_trap();
        if (value[length] != '\0') __builtin_trap();
    }
    if (std::strlen(vrex_get_cur_php_fname()) >= VREX_PATH_MAX) __builtin_trap();

    unsigned char info[3] = {};
    (void)vrex_is_function_hooked(function.c_str(), info);
    (void)vrex_check_open_read(function.c_str(), nullptr, 4, 80000);
    (void)vrex_check_open_read(function.c_str(), nullptr, 4, 119999);

    vrex_free_func_params_new();
    return 0;
}
