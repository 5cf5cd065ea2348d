// Per-script rules: the script list image, the rule images restored on the
// first request for their script, the cache of restored images and the two
// memo slots that answer repeated requests for one script setting.
#include "database/script_rules.h"

#include "database/layout.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/image_files.h"
#include "database/region_span.h"
#include "database/validate.h"
#include "shared-storage/string_map.h"
#include "util/data_root.h"
#include "util/db_file.h"
#include "vrex.h"

namespace {

using namespace vrex::layout;

// The cache value of a script known to have no rules.
vrex_script_rules *const kNoRules = reinterpret_cast<vrex_script_rules *>(~std::uintptr_t{0});

using Memo = vrex::ScriptRuleCache;

vrex::ScriptList &scripts() { return vrex::loaded_database().scripts; }

// Both the load and the reset raise this before they touch other state. It starts at 1, so a
// caller that starts from 0 sees a change.
uint64_t g_generation = 1;

// kNoRules is kept in the cache and the memo slots so that a script already looked up without
// result differs from one not looked up yet. Callers must get null for it, since it points at no
// record.
vrex_script_rules *visible(vrex_script_rules *answer) {
    return answer == kNoRules ? nullptr : answer;
}

void release(void *region, brp_release_fn fn) {
    if (region != nullptr && fn != nullptr) fn(region);
}

// Slot 0 of a restored list image, when the whole typed map lies inside it.
vrex_typed_map *list_root(void *region) {
    if (!vrex::validate_script_list(region)) {
        vrex::note_db_error("the script list", "its image is damaged");
        return nullptr;
    }
    auto *root = static_cast<vrex_typed_map *>(brp_get_pointer_with_number(region, 0));
    if (root != nullptr && !vrex::region_span(region).contains(root, sizeof *root)) return nullptr;
    return root;
}

// Joins the rules directory, base and suffix into out; false when the path
// does not fit.
bool rule_path(char (&out)[VREX_PATH_MAX], const char *base, std::string_view suffix) {
    char dir[VREX_PATH_MAX];
    vrex::data_path(dir, sizeof dir, kScriptRulesDir);
    std::memset(out, 0, sizeof out);
    // snprintf returns the length the whole path needs, so n equal to or above the size of out
    // means the path was cut and could name another file. The suffix is passed with its length
    // because a string_view need not end in a null byte.
    const int n = std::snprintf(out, sizeof out, "%s%s%.*s", dir, base,
                                static_cast<int>(suffix.size()), suffix.data());
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// The base name stored for name in the script list, or null. The text must
// end inside the list image.
const char *base_name_of(const char *name) {
    void *value = vrex::typed_map_find(slist_root, name);
    if (value == nullptr) return nullptr;
    const char *base;
    std::memcpy(&base, value, sizeof base);
    if (base == nullptr) return nullptr;
    const vrex::RegionSpan span = vrex::region_span(slist_region);
    if (span.bounded()) {
        if (!span.contains(base, 1)) return nullptr;
        // The search for the end of the text stops at the end of the image: a base 90 bytes into a
        // 100-byte region leaves 10 bytes to look at.
        const auto left = span.base + span.size - reinterpret_cast<std::uintptr_t>(base);
        if (std::memchr(base, '\0', left) == nullptr) return nullptr;
    }
    return base;
}

// Takes over region only when it returns a record. On null the region still belongs to the caller,
// which releases it, as restore_rules does in both branches.
vrex_script_rules *make_record(void *region, brp_release_fn fn) {
    if (!vrex::validate_script_rules(region)) {
        vrex::note_db_error("a per-script rule image", "it is damaged");
        return nullptr;
    }
    auto *first = static_cast<vrex_rule *>(brp_get_pointer_with_number(region, 0));
    if (first == nullptr || !vrex::region_span(region).contains(first, sizeof *first))
        return nullptr;
    auto *rec = static_cast<vrex_script_rules *>(std::malloc(sizeof(vrex_script_rules)));
    if (rec == nullptr) return nullptr;
    *rec = {first, region, fn};
    vrex::derived_data_hooks.rules_restored(first);
    return rec;
}

// Restores the rule image of base: the mmap dump first, then the plain dump.
vrex_script_rules *restore_rules(const char *base) {
    char path[VREX_PATH_MAX];
    if (rule_path(path, base, kScriptRuleMmap)) {
        brp_release_fn fn = nullptr;
        if (void *region = vrex::restore_mmap_image(path, &fn)) {
            if (vrex_script_rules *rec = make_record(region, fn)) return rec;
            release(region, fn);
        }
    }
    if (rule_path(path, base, kScriptRulePlain)) {
        if (void *region = vrex::restore_plain_image(path)) {
            if (vrex_script_rules *rec = make_record(region, free)) return rec;
            free(region);
        }
    }
    return nullptr;
}

void free_record(vrex_script_rules *rec) {
    // The hook is handed a rule that lies inside the region, so it must run before the region is
    // released.
    vrex::derived_data_hooks.rules_releasing(rec->first_rule);
    release(rec->region, rec->release);
    std::free(rec);
}

}  // namespace

void vrex_release_script_rules() {
    vrex_reset_script_rules();
    if (slist_region != nullptr && slist_release != nullptr) slist_release(slist_region);
    slist_region = nullptr;
    slist_release = free;
    slist_root = nullptr;
}

uint64_t vrex_script_rules_generation() { return g_generation; }

void vrex_load_script_rules() {
    ++g_generation;
    char path[VREX_PATH_MAX];
    vrex::data_path(path, sizeof path, kScriptListMmap);
    void *region = vrex::restore_mmap_image(path, &slist_release);
    if (region != nullptr) {
        slist_region = region;
        slist_root = list_root(region);
        if (slist_root != nullptr) return;
        // An image without a usable root is dropped, and control goes on to the plain dump as if
        // nothing had been mapped.
        release(slist_region, slist_release);
        slist_region = nullptr;
    } else if (slist_root != nullptr) {
        return;  // an earlier list is still loaded
    }
    vrex::data_path(path, sizeof path, kScriptListPlain);
    slist_region = vrex::restore_plain_image(path);
    slist_release = free;
    if (slist_region == nullptr) return;
    slist_root = list_root(slist_region);
    if (slist_root == nullptr) {
        free(slist_region);
        slist_region = nullptr;
    }
}

// Tries the memo slot, then the cache, then the files, and stores what it finds in the faster two.
// Token 0 is refused because it marks an empty slot. Equal tokens must mean the same script: once
// token 10 was answered for /s.php, token 10 with another name than "*" gets that same answer. The
// record returned stays owned by the cache and is gone after a reset.
vrex_script_rules *vrex_get_script_rules(const char *name, uint64_t token) {
    if (slist_root == nullptr || token == 0 || name == nullptr) return nullptr;
    vrex::ScriptList &list = scripts();
    Memo &memo = std::strcmp(name, "*") == 0 ? list.any_memo : list.cur_memo;
    if (memo.token != 0 && memo.token == token) return visible(memo.answer);
    memo.token = token;

    vrex_typed_map &cache = list.cache;
    void *cached = vrex::typed_map_find(&cache, name);
    if (cached != nullptr) {
        vrex_script_rules *value;
        std::memcpy(&value, cached, sizeof value);
        if (value != nullptr) {
            memo.answer = value;
            return visible(value);
        }
    }
    memo.answer = nullptr;

    vrex_script_rules *rec = nullptr;
    if (const char *base = base_name_of(name)) rec = restore_rules(base);
    vrex_script_rules *value = rec != nullptr ? rec : kNoRules;
    std::memcpy(cache.staged, &value, sizeof value);
    if (map_set_(&cache.map, name, cache.staged, sizeof value) != 0) {
        // Not cached, so nothing would ever release it.
        if (rec != nullptr) free_record(rec);
        // The memo must not keep the record just freed. This token now gets null, while another
        // token goes through the restore again.
        value = kNoRules;
    }
    memo.answer = value;
    return visible(value);
}

void vrex_reset_script_rules() {
    ++g_generation;
    vrex::ScriptList &list = scripts();
    vrex_typed_map &cache = list.cache;
    map_iter it = map_iter_();
    while (map_next_(&cache.map, &it) != nullptr) {
        vrex_script_rules *value;
        std::memcpy(&value, map_value_(&it), sizeof value);
        // kNoRules is not the address of a record, and free_record would read through it.
        if (value != kNoRules && value != nullptr) free_record(value);
    }
    map_deinit_(&cache.map);
    std::memset(static_cast<void *>(&cache), 0, sizeof cache);
    // The slots may still point at records freed above. Clearing them also empties their tokens,
    // so a token used before the reset is looked up anew.
    list.any_memo = {};
    list.cur_memo = {};
}

namespace vrex {

// The script list stays loaded, so later requests can restore their rule images again.
void free_queue() { vrex_reset_script_rules(); }

}  // namespace vrex
