/*
 * Keeps the root in one process-wide buffer. set_root ends it in '/', so data_path joins root and
 * rel by plain concatenation.
 */
#include "util/data_root.h"

#include <cstdio>
#include <cstring>

#include "vrex.h"

namespace {

constexpr std::size_t kRootMax = VREX_PATH_MAX;
char g_root[kRootMax] = VREX_DEFAULT_DATA_ROOT;

void set_root(const char *dir) {
    std::size_t n = std::strlen(dir);
    // Leaves room for an added '/' and the NUL; a longer dir is cut to fit.
    if (n > kRootMax - 2) n = kRootMax - 2;
    std::memcpy(g_root, dir, n);
    if (n == 0 || g_root[n - 1] != '/') g_root[n++] = '/';
    g_root[n] = '\0';
}

}  // namespace

namespace vrex {

const char *data_path(char *out, std::size_t size, std::string_view rel) {
    if (size == 0) return out;
    std::snprintf(out, size, "%s%.*s", g_root, static_cast<int>(rel.size()), rel.data());
    return out;
}

}  // namespace vrex

namespace vrex {

void set_data_root(const char *dir) { set_root(dir ? dir : VREX_DEFAULT_DATA_ROOT); }

const char *get_data_root() { return g_root; }

}  // namespace vrex
