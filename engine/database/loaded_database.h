// The loaded database: one object that owns everything a load binds (the
// restored region and its root, the pointers derived from it, the compiled
// pattern database's mapping and scratch, the script list and its restored
// rule images). Releasing it releases all of them, each piece through its
// own type. The process has one, vrex::loaded_database(); the names the
// rest of the engine reads (global_data, pd_base, slist_root ...) are
// references to its fields, declared beside their modules' functions in
// loader.h, pd_database.h and script_rules.h, and cost nothing over plain
// variables: the compiler resolves them to the fields' addresses.
//
// Only the module that owns a piece writes it: the loader the region, root
// and references (loader.cpp), the pattern database its mapping
// (pd_database.cpp), the script rules their list and cache
// (script_rules.cpp). The object is set up by a load and stays as it is
// until it is released (tests may bind a root of their own).
#pragma once

#include <hs/hs.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "database/records.h"
#include "shared-storage/region.h"
#include "vrex.h"

struct vrex_script_rules;

namespace vrex {

// A restored region image and the function that releases it (free for a
// plain dump, the unmapping of an mmap dump).
struct RegionImage {
    void *region = nullptr;
    brp_release_fn release = free;

    // Releases the region, if any; the release function keeps its value.
    void reset() noexcept {
        if (region != nullptr && release != nullptr) release(region);
        region = nullptr;
    }
};

// The compiled pattern database (.rules.v2) as mapped, with what init
// derived from it.
struct PdMapping {
    const char *primary_path = nullptr;    // null: the default under the data root
    const char *secondary_path = nullptr;  // null: the default under the data root
    const unsigned char *base = nullptr;   // mapping, or null
    uint64_t size = 0;
    int fd = -1;
    hs_scratch_t *scratch = nullptr;
    // Offsets of the Hyperscan databases checked at init, sorted, and the
    // mapping they were checked in.
    std::vector<uint64_t> checked_dbs;
    const unsigned char *checked_base = nullptr;
    std::vector<uint64_t> wide_bitset;  // a bit set too wide for the stack
    uint64_t generation = 1;            // changes with every map and release

    // Frees the scratch, unmaps, closes; the candidate paths stay.
    void release() noexcept;
};

// Per-script rules: the script list image and the rule images restored on
// first use, cached by script name, with the two memo slots.
struct ScriptRuleCache {
    uint64_t token = 0;
    vrex_script_rules *answer = nullptr;  // or the no-rules mark
};
struct ScriptList {
    RegionImage image;
    vrex_typed_map *root = nullptr;  // slot 0 of the image: script -> base name
    vrex_typed_map cache = {};       // script name -> vrex_script_rules* or the no-rules mark
    ScriptRuleCache any_memo;        // answers for "*"
    ScriptRuleCache cur_memo;        // answers for any other name
};

// The bound root object and the pointers derived from it.
struct BoundRoot {
    vrex_global_data *root = nullptr;
    vrex_global_data static_root = {};  // the empty root bound with the compiled database
    vrex_typed_map *func_dict = nullptr;
    vrex_typed_map *domain_map = nullptr;
    vrex_typed_map *aux_func_dict = nullptr;
    vrex_fp_set *fp_index = nullptr;
    rev_ordered_set *target_set = nullptr;

    void clear_refs() noexcept {
        func_dict = domain_map = aux_func_dict = nullptr;
        fp_index = nullptr;
        target_set = nullptr;
    }
};

// What the checks derive from a loaded database for this process (the rule
// index by function, the quick forms of the stored patterns). The database
// layer knows nothing of it: it calls these at the moments named, and the
// checks define them (detection/derived_data.cpp), so that the loader calls
// no detection code by name.
struct DerivedDataHooks {
    // A region database's root was bound, its records in host byte order.
    void (*loaded)(const vrex_global_data *root) noexcept;
    // The database is about to be released (also after a failed load).
    void (*unloading)() noexcept;
    // A per-script rule list (linked by next) was restored while the
    // database is loaded; it is about to be released.
    void (*rules_restored)(const vrex_rule *first) noexcept;
    void (*rules_releasing)(const vrex_rule *first) noexcept;
};
extern const DerivedDataHooks derived_data_hooks;

// The process has one (loaded_database()); load and unload work on it.
struct LoadedDatabase {
    int version = 0;  // 0 region image, 1 compiled pattern database
    RegionImage region;
    BoundRoot bound;
    char path[VREX_PATH_MAX] = {};  // the file the last load chose (choose_path)
    PdMapping pd;
    ScriptList scripts;

    // Notes the file a load chose (a region plain dump, a compiled
    // database), cut to the buffer; the one writer of path.
    void choose_path(const char *file) noexcept;

    // Chooses, restores and binds the database ctx asks for, as
    // vrex_make_global_copy documents; a VREX_LOAD_* code. A failed load
    // leaves nothing bound. (loader.cpp)
    int load(const vrex_load_ctx *ctx);
    // The signature of the database in force (the compiled database's, else
    // the bound root's), 0 for none. (loader.cpp)
    int64_t signature() const;
    // Lets the checks forget what they derived from the database
    // (derived_data_hooks), then releases it. (loader.cpp)
    void unload() noexcept;
    // Releases everything the load bound: the root's whitelist, the root,
    // the region, the script rules and the compiled database. The version,
    // the chosen path and the release function stay.
    void release() noexcept;

  private:
    // The steps of load (loader.cpp).
    int load_compiled(const vrex_load_ctx *ctx, unsigned refusals);
    int bind_region(const vrex_load_ctx *ctx, unsigned refusals);
    bool restore_region_image();
    int failed_load(int code, unsigned refusals) noexcept;
};

namespace detail {
// Storage for the process's database: constant-initialised, never destroyed
// (the extension releases it when it unloads; at exit nothing is left to
// do, and a destructor running after other statics would be a hazard).
union LoadedDatabaseStorage {
    LoadedDatabase value;
    constexpr LoadedDatabaseStorage() : value() {}
    ~LoadedDatabaseStorage() {}
};
extern LoadedDatabaseStorage g_loaded_database;
}  // namespace detail

// The database of this process.
constexpr LoadedDatabase &loaded_database() { return detail::g_loaded_database.value; }

}  // namespace vrex
