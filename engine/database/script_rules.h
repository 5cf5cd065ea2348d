// Per-script rules: the script list image and lazily restored rule images.
#pragma once

#include "vrex.h"

#include <cstdint>

#include "database/loaded_database.h"
#include "database/records.h"
#include "shared-storage/region.h"

struct vrex_script_rules {
    vrex_rule *first_rule;
    void *region;
    brp_release_fn release;
};

// Fields of the loaded database's script list (database/loaded_database.h),
// written only by script_rules.cpp.
inline void *&slist_region = vrex::loaded_database().scripts.image.region;
inline brp_release_fn &slist_release = vrex::loaded_database().scripts.image.release;
inline vrex_typed_map *&slist_root = vrex::loaded_database().scripts.root;

void vrex_load_script_rules();
vrex_script_rules *vrex_get_script_rules(const char *name, uint64_t token);
// Changes whenever the lists that vrex_get_script_rules answers with may
// change (a list loaded, the restored images forgotten): an answer derived
// from them holds while it stays the same.
uint64_t vrex_script_rules_generation();
void vrex_reset_script_rules();
// Forgets the restored rule images and releases the script list.
void vrex_release_script_rules();

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
void free_queue();

}  // namespace vrex
