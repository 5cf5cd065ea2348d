// The internal configuration: key=value lines read into a map on request,
// and the test flag.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "context/settings.h"
#include "util/strings.h"
#include "util/unique_fd.h"
#include "vrex.h"

// The all-zero state stands for no configuration loaded; the release below relies on it.
vrex_typed_map vrex_internal_config = {};
int vrex_test_env = 0;

namespace {

// One fgets call yields at most 29999 characters plus the NUL; a longer line comes back in further
// pieces, each parsed as a line.
constexpr int kLineBuffer = 30000;

struct heap_deleter {
    void operator()(char *p) const { std::free(p); }
};
using heap_text = std::unique_ptr<char, heap_deleter>;

bool config_is_zero() {
    static constexpr vrex_typed_map kZero = {};
    return std::memcmp(&vrex_internal_config, &kZero, sizeof kZero) == 0;
}

// One line (or one piece of a longer line): key '=' value.
void read_setting(char *line) {
    // fgets keeps the line end, so a blank line arrives as "\n".
    if (line[0] == '\0' || line[0] == '\n') return;
    // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c".
    char *eq = std::strchr(line, '=');
    if (!eq) return;
    *eq = '\0';
    heap_text key(vrex::my_strtrim(line));
    heap_text value(vrex::my_strtrim(eq + 1));
    if (!key || !value) return;
    string_map *map = &vrex_internal_config.map;
    // An existing entry is removed first, so the last line for a key wins.
    if (map_get_(map, key.get())) map_remove_(map, key.get());
    // The size includes the NUL, so an empty value is stored with size 1.
    const std::size_t size = std::strlen(value.get()) + 1;
    map_set_(map, key.get(), value.get(), static_cast<int>(size));
}

}  // namespace

namespace vrex {

void free_internal_config() {
    if (config_is_zero()) return;
    map_deinit_(&vrex_internal_config.map);
    // Back to zero, which makes a second release return at the check above.
    vrex_internal_config = {};
}

void read_internal_config(const char *path) {
    // A map read earlier is released rather than dropped.
    vrex::free_internal_config();
    if (!path) return;
    vrex::unique_file file = vrex::open_file(path, "r");
    if (!file) return;
    std::unique_ptr<char[]> line(new (std::nothrow) char[kLineBuffer]());
    if (!line) return;
    while (std::fgets(line.get(), kLineBuffer, file.get())) {
        read_setting(line.get());
        std::memset(line.get(), 0, kLineBuffer);
    }
}

const char *get_config_key(const char *key) {
    if (!key) return nullptr;
    return static_cast<const char *>(vrex::typed_map_find(&vrex_internal_config, key));
}

void check_test_enabled() { vrex_test_env = 0; }

int is_test_env_enabled() { return vrex_test_env; }

}  // namespace vrex
