// Per-process index of a pattern-database function's rules by the bits they
// need, for wide bit sets (many patterns). Derived from the mapping at a
// function's first call and kept until the database is released.
//
// Each rule gets a key: the last non-zero word of its mask beyond word 0 (or
// word 0), with its value. A rule whose key word is not covered by the call's
// bit set cannot match. The rules are also bucketed by key word: a call only
// looks at the rules of word 0 and of the words its bit set has bits in, so a
// benign call that sets no pattern bit tests next to no rule, however many
// the function has.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "database/pd_mask.h"

namespace vrex::detect {

// A rule record inside the mapping, with its mask.
struct PdRuleRecord {
    const unsigned char *rec;
    PdMask mask;
};

struct PdRuleKey {
    const unsigned char *rec;  // the pd_rule record, inside the mapping
    uint32_t word;
    uint64_t mask;
};

class PdRuleKeys {
  public:
    // Keys of the rules of `records` (stored order, each inside the
    // mapping, for a bit set of `words` words).
    PdRuleKeys(std::span<const PdRuleRecord> records, uint32_t words);

    // Calls test(key) for the rules that may match a call with bit set bits
    // (the index's `words` words), in stored order, until test returns
    // true; returns that rule's key, or null. A rule left out has a key word
    // with no bit of its key mask set in bits. Allocates nothing.
    template <typename Test>
    const PdRuleKey *first(const uint64_t *bits, Test &&test) const {
        // The buckets the call looks at; with one alone (a narrow bit set,
        // or a call whose patterns set no bit beyond word 0) its positions
        // are already in stored order and are read in place.
        uint32_t only = 0;
        int buckets = 0;
        for (uint32_t w = 0; w < words_; ++w) {
            if (w != 0 && bits[w] == 0) continue;
            if (start_[w] == start_[w + 1]) continue;
            only = w;
            if (++buckets > 1) break;
        }
        if (buckets == 0) return nullptr;
        if (buckets == 1) {
            const PdRuleKey *end = bucketed_.data() + start_[only + 1];
            for (const PdRuleKey *k = bucketed_.data() + start_[only]; k != end; ++k) {
                if ((bits[k->word] & k->mask) != k->mask) continue;
                if (test(*k)) return k;
            }
            return nullptr;
        }
        uint32_t *out = scratch_.data();
        for (uint32_t w = 0; w < words_; ++w) {
            if (w != 0 && bits[w] == 0) continue;
            for (uint32_t i = start_[w]; i < start_[w + 1]; ++i) *out++ = by_word_[i];
        }
        std::sort(scratch_.data(), out);
        const PdRuleKey *keys = keys_.data();
        for (const uint32_t *p = scratch_.data(); p != out; ++p) {
            const PdRuleKey &k = keys[*p];
            if ((bits[k.word] & k.mask) != k.mask) continue;
            if (test(k)) return &k;
        }
        return nullptr;
    }

    // Every key, in stored order.
    std::span<const PdRuleKey> keys() const { return keys_; }

  private:
    uint32_t words_;
    std::vector<PdRuleKey> keys_;
    std::vector<uint32_t> start_;            // words_ + 1 bucket starts into by_word_
    std::vector<uint32_t> by_word_;          // key positions, by key word, ascending within a word
    std::vector<PdRuleKey> bucketed_;        // the keys in by_word_'s order
    mutable std::vector<uint32_t> scratch_;  // one call at a time per process
};

// The keys of the mapped database's function at func_off, or null when they
// are not made yet. Forgotten when the database's generation changes.
const PdRuleKeys *pd_cached_rule_keys(uint64_t func_off) noexcept;

// Makes and keeps the keys of the function at func_off from its rule
// records (stored order) for a bit set of `words` words; null when there is
// no memory for them (the caller then walks the masks).
const PdRuleKeys *pd_make_rule_keys(uint64_t func_off, std::span<const PdRuleRecord> records,
                                    uint32_t words) noexcept;

// Tests: false makes every call walk the masks as stored (the comparison
// of the index with the plain walk).
void set_pd_rule_keys_enabled(bool on);
bool pd_rule_keys_enabled();

}  // namespace vrex::detect
