#include "detection/rule_index.h"

#include <cstring>

#include "detection/checks.h"

namespace vrex::detect {
namespace {

// Request-start rules never take part in a per-call walk.
constexpr int32_t kFlagRequestStart = 0x8;

bool g_enabled = true;

}  // namespace

void RuleIndex::clear() noexcept {
    root_ = nullptr;
    always_.clear();
    always_.shrink_to_fit();
    always_but_mail_.clear();
    always_but_mail_.shrink_to_fit();
    named_.clear();
    named_.shrink_to_fit();
    by_name_.clear();
}

void RuleIndex::build(const vrex_global_data *root) noexcept {
    clear();
    if (root == nullptr) return;
    // Without memory for the index every call walks the whole chain, which
    // gives the same answers.
    try {
        fill(root);
    } catch (...) {
        clear();
    }
}

void RuleIndex::fill(const vrex_global_data *root) {
    // Keyed by the names in the image, which outlive the fill; a pack's
    // rules often name the same function one after another, so the list
    // of the last name is kept at hand.
    std::unordered_map<std::string_view, std::vector<Entry>, Hash, std::equal_to<>> lists;
    std::string_view last_key;
    std::vector<Entry> *last_list = nullptr;
    uint32_t position = 0;
    for (const vrex_rule_group *group = root->groups; group != nullptr; group = group->next) {
        for (const vrex_rule_ref *ref = group->rules; ref != nullptr; ref = ref->next) {
            const vrex_rule *rule = ref->rule;
            if (rule == nullptr || (rule->flags & kFlagRequestStart) != 0) continue;
            const Entry entry{position++, group, rule};
            if (answers_any_function(rule)) {
                always_.push_back(entry);
                if (!answers_only_mail(rule)) always_but_mail_.push_back(entry);
                continue;
            }
            // A limited rule without a name map rejects every call.
            vrex_typed_map *names = rule->function_names;
            if (names == nullptr) continue;
            map_iter it = map_iter_();
            while (const char *key = map_next_(&names->map, &it)) {
                // Kept only when the call's own lookup finds the key, so that
                // the index answers exactly as the function-name test does.
                if (map_get_(&names->map, key) == nullptr) continue;
                const std::string_view name(key);
                if (last_list == nullptr || name != last_key) {
                    last_list = &lists[name];
                    last_key = name;
                }
                std::vector<Entry> &list = *last_list;
                if (list.empty() || list.back().position != entry.position) list.push_back(entry);
            }
        }
    }
    by_name_.reserve(lists.size());
    for (auto &[name, list] : lists) {
        by_name_.emplace(std::string(name), Range{static_cast<uint32_t>(named_.size()),
                                                  static_cast<uint32_t>(list.size())});
        named_.insert(named_.end(), list.begin(), list.end());
    }
    root_ = root;
}

RuleIndex::Candidates RuleIndex::lookup(const char *function_name) const {
    if (function_name == nullptr) return {always_but_mail_, {}};
    // (The mail-heuristic rules are the difference of the two lists.)
    const bool mail_rules = always_.size() != always_but_mail_.size();
    Candidates out{mail_rules && may_send_mail(function_name) ? always_ : always_but_mail_, {}};
    const auto found = by_name_.find(std::string_view(function_name));
    if (found != by_name_.end()) {
        out.named =
            std::span<const Entry>(named_).subspan(found->second.begin, found->second.count);
    }
    return out;
}

RuleIndex &rule_index() {
    static RuleIndex index;
    return index;
}

void set_rule_index_enabled(bool enabled) { g_enabled = enabled; }
bool rule_index_enabled() { return g_enabled; }

}  // namespace vrex::detect
