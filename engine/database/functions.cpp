#include "database/functions.h"

#include <cstddef>
#include <cstring>

#include "database/loader.h"
#include "database/pd_database.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace vrex {

namespace {

const pd_func_record *pd_record_at(uint64_t off) {
    return reinterpret_cast<const pd_func_record *>(pd_at(off, sizeof(pd_func_record)));
}

bool find_pd_function(const pd_header *h, const char *name, HookedFunction &out) {
    auto named = [&](uint64_t off) {
        const pd_func_record *rec = pd_record_at(off);
        const char *rec_name = rec != nullptr ? pd_string(rec->name) : nullptr;
        if (rec_name == nullptr || std::strcmp(rec_name, name) != 0) return false;
        out.record = rec;
        vrex_pd_database_make_info(rec, out.info);
        return true;
    };
    if (!pd_is_none(h->open_func) && named(h->open_func)) return true;
    for (uint64_t i = 0;; ++i) {
        const uint64_t off = pd_table_entry(offsetof(pd_header, funcs), i);
        if (pd_is_none(off)) return false;
        if (named(off)) return true;
    }
}

void *find_in(vrex_typed_map *map, const char *name) {
    return map != nullptr ? vrex::typed_map_find(map, name) : nullptr;
}

}  // namespace

bool find_hooked_function(const char *name, HookedFunction &out) {
    out = HookedFunction{};
    if (name == nullptr) return false;
    if (const pd_header *h = pd_get_header(); h != nullptr) return find_pd_function(h, name, out);
    if (const void *info = find_in(func_dict_ref, name); info != nullptr) {
        std::memcpy(out.info, info, sizeof out.info);
        return true;
    }
    return find_in(aux_func_dict_ref, name) != nullptr;
}

}  // namespace vrex
