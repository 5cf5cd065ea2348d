// Process-wide state of the database loader: the restored region, the bound
// root object and the pointers derived from it. Owned by loader.cpp.
#pragma once

#include <cstdint>

#include "database/records.h"
#include "shared-storage/region.h"

extern int db_version;                       // 0 region image, 1 compiled pattern database
extern void *db_region;                      // the restored region, or null
extern brp_release_fn db_region_release;     // its release function (starts as free)
extern vrex_global_data *global_data;        // the bound root object, or null
extern vrex_global_data static_global_data;  // empty root bound with the compiled database
extern vrex_typed_map *func_dict_ref;
extern vrex_typed_map *domain_map_ref;
extern vrex_typed_map *aux_func_dict_ref;
extern vrex_fp_set *fp_index_ref;
extern rev_ordered_set *target_set_ref;
extern char current_db_path[VREX_PATH_MAX];

// Frees everything the loader bound and returns all loader state to its
// process-start values (database version included). For tests.
void vrex_loader_reset();
