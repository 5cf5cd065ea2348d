// Per-process index of the region database's group chains by function name,
// built at load (the image itself is only read). A rule limited to some
// hooked functions can only match a call of one of them: every test that
// comes before its function-name test is free of side effects that a verdict,
// a mark or a counter could show, so a call walks only the rules that can
// answer it, in chain order:
//   - the rules without function limits, and the mail-heuristic rules (which
//     answer before their function-name test; for a function the heuristic
//     does not judge they cannot match, and are left out);
//   - the rules whose function-name map holds the called name.
// Both lists hold positions in the walk order of the whole chain (groups in
// order, each group's rules in order) and are merged at the call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/records.h"
#include "shared-storage/string_map.h"

namespace vrex::detect {

// The rule is limited to some hooked functions and function_name is not
// one of them (or cannot be looked up).
[[gnu::always_inline]] inline bool fails_function_names(const vrex_rule *rule,
                                                        const char *function_name) {
    if (rule->use_function_names == 0) return false;
    vrex_typed_map *names = rule->function_names;
    if (function_name == nullptr || names == nullptr) return true;
    return typed_map_find(names, function_name) == nullptr;
}

// The rule can answer a call whatever function it names: it has no function
// limit, or it is a mail-heuristic rule, whose answer comes before its
// function-name test (the danger modes test the name first).
inline bool answers_any_function(const vrex_rule *rule) {
    if (rule->use_function_names == 0) return true;
    return rule->danger_mode != 1 && rule->danger_mode != 2 && rule->mail_heuristic == 1;
}

// The rule answers through the mail heuristic alone: it matches no call of
// a function the heuristic does not judge (may_send_mail).
inline bool answers_only_mail(const vrex_rule *rule) {
    return rule->danger_mode != 1 && rule->danger_mode != 2 && rule->mail_heuristic == 1;
}

// The rule may answer a call of function_name. Every test the recognizer
// makes before the function-name test is free of effects that a verdict, a
// mark or a counter could show, so a walk may pass over a rule that cannot.
inline bool may_answer(const vrex_rule *rule, const char *function_name) {
    return answers_any_function(rule) || !fails_function_names(rule, function_name);
}

class RuleIndex {
  public:
    struct Entry {
        uint32_t position;  // in the walk order of the chain
        const vrex_rule_group *group;
        const vrex_rule *rule;
    };
    struct Candidates {
        std::span<const Entry> always;  // no function limit, or answers before it
        std::span<const Entry> named;   // limited to the called function
    };

    // Indexes the group chain of root (null clears the index). Runs out of
    // memory into an empty index, which makes every call walk the chain.
    void build(const vrex_global_data *root) noexcept;
    void clear() noexcept;

    // The index describes root as it was when built.
    bool covers(const vrex_global_data *root) const { return root != nullptr && root == root_; }

    // Candidates of a call of function_name (null: the rules without limits).
    Candidates lookup(const char *function_name) const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    struct Range {
        uint32_t begin = 0, count = 0;
    };

    void fill(const vrex_global_data *root);

    const vrex_global_data *root_ = nullptr;
    std::vector<Entry> always_;
    std::vector<Entry> always_but_mail_;  // always_ without the mail-heuristic rules
    std::vector<Entry> named_;            // grouped by name, each group in walk order
    std::unordered_map<std::string, Range, Hash, std::equal_to<>> by_name_;
};

// The index of the loaded region database; the loader builds and clears it.
RuleIndex &rule_index();

// Whether the per-call walk may use the index (on by default; the tests that
// compare indexed and full walks switch it).
void set_rule_index_enabled(bool enabled);
bool rule_index_enabled();

}  // namespace vrex::detect
