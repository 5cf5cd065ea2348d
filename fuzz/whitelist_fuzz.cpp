// Rules whitelist files of any bytes (versions 3 and 4 and any other), read
// with the listing written to /dev/null; then every script of the map is
// made the current script and a few rule ids, some taken from the file, are
// tested against its entry and the global entry.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/whitelist.h"
#include "fuzz_support.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

int dev_null() {
    static const int fd = ::open("/dev/null", O_WRONLY);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &dir = vrex::fuzz::scratch_dir::get();
    const std::string path = dir.write("rules_whitelist", {data, size});

    vrex_typed_map map{};
    vrex_read_whitelist_from_file2(&map, path.c_str(), dev_null());

    std::vector<uint32_t> ids = {0, 1, 1001, 80001, 0xFFFFFFFFu};
    for (size_t off = 4; off + 4 <= size && ids.size() < 16; off += 97) {
        uint32_t v;
        std::memcpy(&v, data + off, 4);
        ids.push_back(v);
    }
    // Keys are copied out first: the current script is kept by address.
    std::vector<std::string> keys;
    map_iter it = map_iter_();
    while (const char *key = map_next_(&map.map, &it)) keys.emplace_back(key);
    keys.emplace_back("/not/in/the/file.php");
    for (const std::string &key : keys) {
        vrex_set_cur_php_fname(key.c_str(), &map, 1);
        for (uint32_t id : ids) (void)vrex_is_file_white_listed(id);
    }
    vrex_set_cur_php_fname(nullptr, &map, 1);
    for (uint32_t id : ids) (void)vrex_is_file_white_listed(id);

    // The same file read again into the same map after a free, and without
    // the listing.
    vrex_free_rules_whitelist(&map);
    vrex_read_whitelist_from_file(&map, path.c_str());
    vrex_free_rules_whitelist(&map);
    if (size % 2 == 0) vrex_free_wl_buffer();
    return 0;
}
