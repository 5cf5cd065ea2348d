/*
 * Finds hooked functions by name and enumerates them, over two forms of database: the records of a
 * compiled pattern database, and the region database's two dictionaries. The enumeration turns to
 * the dictionaries only when no compiled pattern database is loaded. An unbound dictionary counts
 * as one without a match.
 */
#include "database/functions.h"

#include <cstddef>
#include <cstring>

#include "database/loader.h"
#include "database/pd_database.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace vrex {

namespace {

void *find_in(vrex_typed_map *map, const char *name) {
    return map != nullptr ? vrex::typed_map_find(map, name) : nullptr;
}

}  // namespace

bool find_pd_function(const char *name, HookedFunction &out) {
    // Reset first, so a failed lookup leaves zero info bytes and a null record, not an earlier
    // result.
    out = HookedFunction{};
    const pd_header *h = pd_get_header();
    return name != nullptr && h != nullptr && pd_visit_functions(h, [&](const pd_func_record *rec) {
               const char *rec_name = pd_string(rec->name);
               if (rec_name == nullptr || std::strcmp(rec_name, name) != 0) return false;
               out.record = rec;
               pd_function_info(rec->letter, rec->flags, out.info);
               return true;
           });
}

bool find_region_function(const char *name, HookedFunction &out) {
    out = HookedFunction{};
    if (name == nullptr) return false;
    if (const void *info = find_in(func_dict_ref, name); info != nullptr) {
        std::memcpy(out.info, info, sizeof out.info);
        return true;
    }
    // A hit in the second dictionary alone returns true with the info bytes still zero.
    return find_in(aux_func_dict_ref, name) != nullptr;
}

int for_each_pd_function(vrex_func_callback callback) {
    const pd_header *h = pd_get_header();
    if (h == nullptr) return 0;
    if (callback != nullptr) {
        pd_visit_functions(h, [&](const pd_func_record *rec) {
            callback(pd_string(rec->name), nullptr, rec->letter != 0 ? 1 : 0,
                     static_cast<int>(rec->flags & kPdAux), rec);
            return false;
        });
    }
    // The result says that a database is loaded, even with a null callback or no records;
    // for_each_function relies on it to skip the dictionaries.
    return 1;
}

int for_each_function(vrex_func_callback callback) {
    if (const int done = for_each_pd_function(callback); done != 0) return done;
    if (callback == nullptr) return 0;
    vrex_typed_map *dict = func_dict_ref;
    vrex_typed_map *aux = aux_func_dict_ref;
    if (dict != nullptr) {
        map_iter it = map_iter_();
        while (const char *name = map_next_(&dict->map, &it)) {
            int in_aux = 0;
            if (aux != nullptr) {
                in_aux = vrex::typed_map_find(aux, name) != nullptr ? 1 : 0;
            }
            callback(name, static_cast<const unsigned char *>(map_value_(&it)), 1, in_aux, nullptr);
        }
    }
    if (aux != nullptr) {
        map_iter it = map_iter_();
        while (const char *name = map_next_(&aux->map, &it)) {
            if (dict != nullptr) {
                // The first loop has already reported names held by both dictionaries, with in_aux
                // 1; skipping them here avoids a second report.
                if (vrex::typed_map_find(dict, name) != nullptr) continue;
            }
            callback(name, nullptr, 0, 1, nullptr);
        }
    }
    return 0;
}

bool hooked_info(const char *name, unsigned char *info) {
    vrex_typed_map *const dict = func_dict_ref;
    // On each false return info is left untouched.
    if (!name || !info || !dict) return false;
    void *found = vrex::typed_map_find(dict, name);
    if (!found) return false;
    std::memcpy(info, found, 3);
    return true;
}

}  // namespace vrex
