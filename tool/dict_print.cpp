// Listings of the loaded function and mnemonic dictionaries and of the
// enabled rule groups, and two small dictionary queries.
#include <cstdio>
#include <cstring>

#include "tool/dict_print.h"

#include "database/loader.h"
#include "database/region_span.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

// Null as long as no database is loaded, so both listings test the result before they use it.
vrex_typed_map *mnemo_dict() { return global_data != nullptr ? &global_data->mnemo_dict : nullptr; }

}  // namespace

namespace vrex {

void print_func_dict() {
    vrex_typed_map *funcs = func_dict_ref;
    if (funcs == nullptr) return;
    vrex_typed_map *mnemos = mnemo_dict();
    // One flag per possible byte value. The index is read as unsigned char, so a letter of 0x80 or
    // above stays within the 256 entries instead of turning negative.
    bool seen[256] = {};
    map_iter it = map_iter_();
    while (const char *name = map_next_(&funcs->map, &it)) {
        const auto *info = static_cast<const unsigned char *>(vrex::typed_map_find(funcs, name));
        if (info == nullptr) continue;
        const unsigned char c = info[0];
        if (seen[c]) continue;
        // The mnemonic dictionary is keyed by strings, so the single letter is given a terminating
        // NUL before the lookup.
        const char letter[2] = {static_cast<char>(c), '\0'};
        const char *mnemo = mnemos != nullptr
                                ? static_cast<const char *>(vrex::typed_map_find(mnemos, letter))
                                : nullptr;
        // A letter without a mnemonic shows the name met first in map order; later names with that
        // letter are skipped through seen.
        std::printf("%c\t%s\n", static_cast<char>(c), mnemo != nullptr ? mnemo : name);
        seen[c] = true;
    }
}

void print_func_dict_letter() {
    vrex_typed_map *funcs = func_dict_ref;
    if (funcs != nullptr) {
        map_iter it = map_iter_();
        while (const char *name = map_next_(&funcs->map, &it)) {
            const auto *info =
                static_cast<const unsigned char *>(vrex::typed_map_find(funcs, name));
            if (info != nullptr) std::printf("%c\t%s\n", static_cast<char>(info[0]), name);
        }
    }
    vrex_typed_map *mnemos = mnemo_dict();
    if (mnemos == nullptr) return;
    map_iter it = map_iter_();
    while (const char *key = map_next_(&mnemos->map, &it)) {
        const auto *mnemo = static_cast<const char *>(vrex::typed_map_find(mnemos, key));
        if (mnemo == nullptr) continue;
        // A mnemonic that is itself a function name was already listed by the first loop. With
        // functions eval and system, the entry X to "system" is dropped here while E to "EVAL" is
        // printed.
        if (funcs != nullptr && vrex::typed_map_find(funcs, mnemo) != nullptr) continue;
        std::printf("%c\t%s\n", key[0], mnemo);
    }
}

void print_groups_dict() {
    if (global_data == nullptr) return;
    // Within the loaded region a chain of distinct groups is bounded by its
    // size; a longer one runs in a cycle.
    vrex::RegionSpan span = vrex::region_span(db_region);
    if (db_region == nullptr || !span.contains(global_data, sizeof *global_data))
        span = vrex::RegionSpan{};
    uint64_t budget = span.max_chain(sizeof(vrex_rule_group));
    for (const vrex_rule_group *g = global_data->groups; g != nullptr && budget-- > 0;
         g = g->next) {
        if (!span.contains(g, sizeof *g)) break;
        // Any nonzero enabled value counts. A null name prints as empty text, because passing null
        // to %s is undefined.
        if (g->enabled != 0) std::printf("%d\t%s\n", g->id, g->name != nullptr ? g->name : "");
    }
}

// Without a dictionary the answer is 1, so 0 means that a dictionary is loaded and lacks eval.
int is_eval_in_func_list() {
    if (func_dict_ref == nullptr) return 1;
    return vrex::typed_map_find(func_dict_ref, "eval") != nullptr ? 1 : 0;
}

// Only the low byte of each argument survives: b loses its upper 24 bits in the shift and a is
// masked. For a = 0x1FF and b = 0x102 the parts are 0x02000000, 0x00FF0000 and 1, together
// 0x02FF0001.
uint32_t make_anyop_old(uint32_t a, uint32_t b) { return (b << 24) | ((a & 0xFFu) << 16) | 1u; }

}  // namespace vrex
