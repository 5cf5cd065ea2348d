// The internal configuration file: key=value lines of any bytes.
//
// The file is read into the configuration map, every entry is looked up
// again by its key and must come back NUL-terminated, then the map is freed.
#include <cstring>

#include "context/settings.h"
#include "fuzz_support.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &dir = vrex::fuzz::scratch_dir::get();
    const std::string path = dir.write("config", {data, size});

    vrex_read_internal_config(path.c_str());
    map_iter it = map_iter_();
    while (const char *key = map_next_(&vrex_internal_config.map, &it)) {
        const char *value = vrex_get_config_key(key);
        if (!value) __builtin_trap();  // every key read must be found again
        (void)std::strlen(value);
    }
    (void)vrex_get_config_key("");
    vrex_free_internal_config();
    return 0;
}
