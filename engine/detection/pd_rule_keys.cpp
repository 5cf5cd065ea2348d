// Rule keys of the pattern database's functions: made once per function and
// database, kept per process.
#include "detection/pd_rule_keys.h"

#include <unordered_map>
#include <utility>

#include "database/pd_database.h"

namespace vrex::detect {

PdRuleKeys::PdRuleKeys(std::span<const PdRuleRecord> records, uint32_t words)
    : words_(words), start_(static_cast<size_t>(words) + 1, 0) {
    keys_.reserve(records.size());
    for (const PdRuleRecord &r : records) {
        // The last word beyond word 0 that has bits, else word 0. A sparse
        // entry outside the bit set can never be covered: the rule gets no
        // key at all.
        PdRuleKey key{r.rec, 0, r.mask.word0()};
        bool never = false;
        r.mask.each([&](uint32_t w, uint64_t m) {
            if (w == ~0u) never = true;
            if (w != 0 && w != ~0u && m != 0) {
                key.word = w;
                key.mask = m;
            }
        });
        if (never) continue;
        keys_.push_back(key);
        ++start_[key.word + 1];
    }
    for (uint32_t w = 0; w < words; ++w) start_[w + 1] += start_[w];
    by_word_.resize(keys_.size());
    std::vector<uint32_t> next(start_.begin(), start_.end() - 1);
    for (uint32_t i = 0; i < keys_.size(); ++i) by_word_[next[keys_[i].word]++] = i;
    bucketed_.reserve(keys_.size());
    for (const uint32_t i : by_word_) bucketed_.push_back(keys_[i]);
    scratch_.resize(keys_.size());
}

namespace {

struct KeyCache {
    uint64_t generation = 0;
    std::unordered_map<uint64_t, PdRuleKeys> by_function;
    // The function asked for last and its keys (calls of one function
    // follow each other): no hash lookup for them. Elements of the map keep
    // their address until it is cleared.
    uint64_t last_off = 0;
    const PdRuleKeys *last = nullptr;

    void refresh() {
        if (generation != pd_generation()) {
            by_function.clear();
            last = nullptr;
            generation = pd_generation();
        }
    }
};

KeyCache &key_cache() {
    static KeyCache &cache = *new KeyCache;  // may be used until the process ends
    return cache;
}

bool g_enabled = true;

}  // namespace

const PdRuleKeys *pd_cached_rule_keys(uint64_t func_off) noexcept {
    if (!g_enabled) return nullptr;
    KeyCache &cache = key_cache();
    cache.refresh();
    if (cache.last != nullptr && cache.last_off == func_off) return cache.last;
    const auto found = cache.by_function.find(func_off);
    if (found == cache.by_function.end()) return nullptr;
    cache.last_off = func_off;
    cache.last = &found->second;
    return cache.last;
}

const PdRuleKeys *pd_make_rule_keys(uint64_t func_off, std::span<const PdRuleRecord> records,
                                    uint32_t words) noexcept {
    if (!g_enabled) return nullptr;
    try {
        KeyCache &cache = key_cache();
        cache.refresh();
        return &cache.by_function.insert_or_assign(func_off, PdRuleKeys(records, words))
                    .first->second;
    } catch (...) {
        return nullptr;
    }
}

void set_pd_rule_keys_enabled(bool on) { g_enabled = on; }
bool pd_rule_keys_enabled() { return g_enabled; }

}  // namespace vrex::detect
