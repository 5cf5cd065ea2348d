// Per-script rules: the script list image and lazily restored rule images.
// Owned by script_rules.cpp.
#pragma once

#include <cstdint>

#include "database/records.h"
#include "shared-storage/region.h"

struct vrex_script_rules {
    vrex_rule *first_rule;
    void *region;
    brp_release_fn release;
};

extern void *slist_region;
extern brp_release_fn slist_release;
extern vrex_typed_map *slist_root;

void vrex_load_script_rules();
vrex_script_rules *vrex_get_script_rules(const char *name, uint64_t token);
void vrex_reset_script_rules();
// Forgets the restored rule images and releases the script list.
void vrex_release_script_rules();
