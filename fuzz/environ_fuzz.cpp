// The captured request environment: a NUL-separated environment file of any
// bytes (the format of /proc/self/environ), and single entries handed to the
// name test.
#include <cstring>
#include <string>

#include "context/env.h"
#include "fuzz_support.h"
#include "vrex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &dir = vrex::fuzz::scratch_dir::get();
    const std::string path = dir.write("environ", {data, size});

    vrex::capture_environment_file(path.c_str());
    const vrex_func_params *list = vrex_get_global_server();
    for (const vrex_func_param *p = list->first; p; p = p->next) {
        if (!p->value) __builtin_trap();
        (void)vrex_env_gencrc(p->value);
        (void)std::strlen(p->value);
    }
    vrex::global_server_reset_for_tests();

    // The same bytes as one entry, and as a name.
    const std::string entry(reinterpret_cast<const char *>(data), size);
    (void)vrex_need_save_env_variable(entry.c_str(), static_cast<int32_t>(size));
    (void)vrex_env_filter_check(entry.data(), static_cast<uint32_t>(size));
    (void)vrex_env_gencrc(entry.c_str());
    return 0;
}
