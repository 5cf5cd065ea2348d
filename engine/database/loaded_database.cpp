// The process's loaded database and the release of everything it binds.
#include "database/loaded_database.h"

#include <cstdio>
#include <cstring>

#include "database/script_rules.h"
#include "database/whitelist.h"
#include "vrex.h"

namespace vrex {

namespace detail {
constinit LoadedDatabaseStorage g_loaded_database;
}  // namespace detail

void LoadedDatabase::choose_path(const char *file) noexcept {
    std::memset(path, 0, sizeof path);
    std::snprintf(path, sizeof path, "%s", file);
}

void LoadedDatabase::release() noexcept {
    if (bound.root != nullptr) {
        vrex::free_rules_whitelist(&bound.root->whitelist);
        // In an mmap-restored region this writes only to the private mapping.
        std::memset(static_cast<void *>(bound.root), 0, sizeof *bound.root);
        bound.root = nullptr;
    }
    bound.clear_refs();
    region.reset();
    vrex_release_script_rules();
    pd.release();
}

}  // namespace vrex
