#include "detection/pattern_study.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "util/regex.h"

namespace vrex::detect {
namespace {

// Enough for every pattern of a large rule set; beyond it the quick runs go
// without study data (JIT code costs some KiB of memory per pattern).
constexpr std::size_t kMaxStudied = 8192;

// Sorted by code. Never destroyed: a database can stay loaded until the
// process ends, and its study records with it.
using StudyList = std::vector<std::pair<const void *, pcre_extra *>>;
StudyList &g_studied = *new StudyList;

bool studiable(const void *code) {
    if (code == nullptr) return false;
    // A pattern whose table pointer is set carries an address of the process
    // that compiled it, which study would follow.
    uint64_t tables;
    std::memcpy(&tables, static_cast<const unsigned char *>(code) + regex::kTablesAt,
                sizeof tables);
    return tables == 0;
}

// Image records are packed: a field is copied out before it is handed on, as
// binding a reference to it (push_back's parameter) would assume alignment.
void add_code(std::vector<const void *> &codes, const void *code) { codes.push_back(code); }

void add_slot(std::vector<const void *> &codes, const vrex_pattern_slot &slot) {
    if (slot.kind == 2 && slot.pattern.pattern_len > 0) add_code(codes, slot.pattern.code);
}

}  // namespace

void forget_studied_patterns() noexcept {
    for (auto &entry : g_studied) pcre_free_study(entry.second);
    g_studied.clear();
    g_studied.shrink_to_fit();
}

void study_patterns(const vrex_global_data *root) noexcept {
    forget_studied_patterns();
    if (root == nullptr) return;
    try {
        std::vector<const void *> codes;
        for (const vrex_rule_group *group = root->groups; group != nullptr; group = group->next) {
            for (const vrex_rule_ref *ref = group->rules; ref != nullptr; ref = ref->next) {
                const vrex_rule *rule = ref->rule;
                if (rule == nullptr) continue;
                if (rule->match_mode == 0 && rule->pattern.pattern_len > 0)
                    add_code(codes, rule->pattern.code);
                add_slot(codes, rule->param_slot);
                add_slot(codes, rule->param0_slot);
                add_slot(codes, rule->param1_slot);
            }
        }
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        g_studied.reserve(std::min(codes.size(), kMaxStudied));
        for (const void *code : codes) {
            if (g_studied.size() == kMaxStudied) break;
            if (!studiable(code)) continue;
            const char *error = nullptr;
            pcre_extra *extra =
                pcre_study(static_cast<const pcre *>(code), PCRE_STUDY_JIT_COMPILE, &error);
            if (extra != nullptr) g_studied.emplace_back(code, extra);
        }
    } catch (...) {
        forget_studied_patterns();
    }
}

const pcre_extra *studied(const void *code) noexcept {
    if (g_studied.empty()) return nullptr;
    const auto it = std::lower_bound(
        g_studied.begin(), g_studied.end(), code,
        [](const std::pair<const void *, pcre_extra *> &e, const void *c) { return e.first < c; });
    return it != g_studied.end() && it->first == code ? it->second : nullptr;
}

}  // namespace vrex::detect
