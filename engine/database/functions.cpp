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
    return find_in(aux_func_dict_ref, name) != nullptr;
}

}  // namespace vrex

extern "C" {

unsigned char *vrex_is_function_hooked(const char *name, unsigned char *info) {
    vrex_typed_map *const dict = func_dict_ref;
    if (!name || !info || !dict) return nullptr;
    void *found = vrex::typed_map_find(dict, name);
    if (!found) return nullptr;
    std::memcpy(info, found, 3);
    return info;
}

int vrex_get_params_flags(const unsigned char *info) { return info ? info[2] - '0' : 0; }

}  // extern "C"
