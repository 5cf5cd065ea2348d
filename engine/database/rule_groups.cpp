// vrex_get_rule_group: the group that holds a rule of the loaded database, for
// reports of a match (the extension's match line). Walks the records; meant
// for the rare matched call.
#include <cstddef>
#include <cstdint>

#include "database/loader.h"
#include "database/pd_database.h"
#include "database/records.h"
#include "database/rule_groups.h"
#include "vrex.h"

namespace {

struct GroupOf {
    int32_t id = 0;
    const char *name = nullptr;
};

// Region image: the first group of the chain that holds the rule.
bool region_group(uint32_t rule_id, GroupOf &out) {
    if (global_data == nullptr) return false;
    for (const vrex_rule_group *g = global_data->groups; g != nullptr; g = g->next)
        for (const vrex_rule_ref *ref = g->rules; ref != nullptr; ref = ref->next)
            if (ref->rule != nullptr && static_cast<uint32_t>(ref->rule->id) == rule_id) {
                out.id = g->id;
                out.name = g->name;
                return true;
            }
    return false;
}

// The group of the pattern database's rule at file offset off, when the rule
// has id rule_id.
bool pd_rule_group(uint64_t off, uint32_t rule_id, GroupOf &out) {
    const auto *rule = reinterpret_cast<const pd_rule *>(pd_at(off, sizeof(pd_rule)));
    if (rule == nullptr || rule->id != rule_id) return false;
    const auto *group = reinterpret_cast<const pd_group *>(pd_at(rule->group, sizeof(pd_group)));
    if (group == nullptr) return false;
    out.id = static_cast<int32_t>(group->id);
    out.name = nullptr;
    if ((group->flags & kPdGroupNamed) != 0)
        if (const unsigned char *named = pd_at(rule->group, sizeof(pd_group_name)))
            out.name = pd_string(pd_load_u64(named + offsetof(pd_group_name, name)));
    return true;
}

// The rules of a function record: its list of exclusions, then its rules.
bool pd_function_group(const pd_func_record *rec, uint32_t rule_id, GroupOf &out) {
    const uint64_t lists = pd_offset_of(rec, sizeof *rec);
    if (pd_is_none(lists)) return false;
    const uint64_t table = lists + offsetof(pd_func_record, lists);
    uint64_t j = 0;
    while (!pd_is_none(pd_table_entry(table, j))) ++j;  // exclusions
    for (++j;; ++j) {
        const uint64_t off = pd_table_entry(table, j);
        if (pd_is_none(off)) return false;
        if (pd_rule_group(off, rule_id, out)) return true;
    }
}

bool pd_group_of(uint32_t rule_id, GroupOf &out) {
    const pd_header *h = pd_get_header();
    if (h == nullptr) return false;
    if (pd_visit_functions(
            h, [&](const pd_func_record *rec) { return pd_function_group(rec, rule_id, out); }))
        return true;
    const auto *rinit =
        reinterpret_cast<const pd_func_record *>(pd_at(h->rinit_func, sizeof(pd_func_record)));
    return rinit != nullptr && pd_function_group(rinit, rule_id, out);
}

}  // namespace

namespace vrex {

int get_rule_group(uint32_t rule_id, int32_t *group_id, const char **group_name) {
    GroupOf found;
    const bool ok = rule_id != 0 &&
                    (db_version == 1 ? pd_group_of(rule_id, found) : region_group(rule_id, found));
    if (group_id != nullptr) *group_id = ok ? found.id : 0;
    if (group_name != nullptr) *group_name = ok ? found.name : nullptr;
    return ok ? 1 : 0;
}

}  // namespace vrex
