// The database loader: chooses, restores and binds the rules database. It
// writes the region, the root and the references of the loaded database.
#pragma once

#include <cstdint>

#include "database/loaded_database.h"
#include "database/records.h"
#include "shared-storage/region.h"

// Fields of the loaded database (database/loaded_database.h) under the names
// the engine reads them by.
inline int &db_version =
    vrex::loaded_database().version;  // 0 region image, 1 compiled pattern database
inline void *&db_region = vrex::loaded_database().region.region;  // the restored region, or null
inline brp_release_fn &db_region_release =
    vrex::loaded_database().region.release;  // starts as free
inline vrex_global_data *&global_data =
    vrex::loaded_database().bound.root;  // the bound root, or null
inline vrex_global_data &static_global_data = vrex::loaded_database().bound.static_root;
inline vrex_typed_map *&func_dict_ref = vrex::loaded_database().bound.func_dict;
inline vrex_typed_map *&domain_map_ref = vrex::loaded_database().bound.domain_map;
inline vrex_typed_map *&aux_func_dict_ref = vrex::loaded_database().bound.aux_func_dict;
inline vrex_fp_set *&fp_index_ref = vrex::loaded_database().bound.fp_index;
inline rev_ordered_set *&target_set_ref = vrex::loaded_database().bound.target_set;
inline char (&current_db_path)[VREX_PATH_MAX] = vrex::loaded_database().path;

// Frees everything the loader bound and returns all loader state to its
// process-start values (database version included). For tests.
void vrex_loader_reset();
