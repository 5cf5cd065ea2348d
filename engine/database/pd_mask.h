// The mask of a pattern-database rule or exclusion, read in place: either
// bitset_words u64 words after the record, or a pd_sparse_mask (the record's
// flags have kPdSparseMask). Both forms answer the same questions, so every
// reader of a mask goes through this view.
#pragma once

#include <cstdint>

#include "database/records.h"
#include "shared-storage/storage_bytes.h"

namespace vrex {

class PdMask {
  public:
    PdMask() = default;

    // The mask after the record of header_bytes at file offset off (flags:
    // the record's), inside the size bytes at base, for a bit set of words
    // words; invalid when its bytes do not all lie inside them or a sparse
    // mask has more entries than the bit set has words after word 0.
    static PdMask at(const unsigned char *base, uint64_t size, uint64_t off, uint64_t header_bytes,
                     uint32_t flags, uint32_t words) {
        PdMask m;
        if (off == 0 || off > size || header_bytes > size - off || words < 1) return m;
        const uint64_t at = off + header_bytes;
        const uint64_t room = size - at;
        if ((flags & kPdSparseMask) == 0) {
            if (room / 8 < words) return m;
            m.p_ = base + at;
            m.words_ = words;
            m.count_ = words;
            return m;
        }
        if (room < sizeof(pd_sparse_mask)) return m;
        const uint32_t count = load<uint32_t>(base + at + offsetof(pd_sparse_mask, count));
        if (count > words - 1 || (room - sizeof(pd_sparse_mask)) / sizeof(pd_mask_word) < count)
            return m;
        m.p_ = base + at;
        m.words_ = words;
        m.count_ = count;
        m.sparse_ = true;
        return m;
    }

    // The dense mask of words words at p, known to lie inside the mapping.
    static PdMask dense(const unsigned char *p, uint32_t words) {
        PdMask m;
        m.p_ = p;
        m.words_ = words;
        m.count_ = words;
        return m;
    }

    bool valid() const { return p_ != nullptr; }
    bool sparse() const { return sparse_; }

    // Bytes of the mask after its record.
    uint64_t bytes() const {
        return sparse_ ? sizeof(pd_sparse_mask) + uint64_t{count_} * sizeof(pd_mask_word)
                       : uint64_t{words_} * 8;
    }

    uint64_t word0() const { return load<uint64_t>(p_); }

    // f(word, bits) for word 0 and then every other word that may have bits,
    // ascending in a file the compiler wrote; a sparse entry naming a word
    // outside the bit set gives word ~0u (no bit set holds it).
    template <typename F>
    void each(F &&f) const {
        f(uint32_t{0}, word0());
        if (!sparse_) {
            for (uint32_t w = 1; w < words_; ++w) f(w, load<uint64_t>(p_ + 8 * uint64_t{w}));
            return;
        }
        const unsigned char *e = p_ + sizeof(pd_sparse_mask);
        for (uint32_t i = 0; i < count_; ++i, e += sizeof(pd_mask_word)) {
            const uint32_t w = load<uint32_t>(e);
            f(w < words_ ? w : ~0u, load<uint64_t>(e + offsetof(pd_mask_word, bits)));
        }
    }

    // Every bit of the mask is set in bits (words_ words). A sparse entry
    // outside the bit set is never covered.
    bool covered_by(const uint64_t *bits) const {
        if (!sparse_) {
            for (uint32_t i = 0; i < words_; ++i) {
                const uint64_t m = load<uint64_t>(p_ + 8 * uint64_t{i});
                if ((bits[i] & m) != m) return false;
            }
            return true;
        }
        const uint64_t m0 = word0();
        if ((bits[0] & m0) != m0) return false;
        const unsigned char *e = p_ + sizeof(pd_sparse_mask);
        for (uint32_t i = 0; i < count_; ++i, e += sizeof(pd_mask_word)) {
            const uint32_t w = load<uint32_t>(e);
            const uint64_t m = load<uint64_t>(e + offsetof(pd_mask_word, bits));
            if (w >= words_ || (bits[w] & m) != m) return false;
        }
        return true;
    }

    // The first bit of the mask that bits lacks, or -1 (a sparse entry
    // outside the bit set: its word's first bit).
    int64_t first_missing(const uint64_t *bits) const {
        int64_t found = -1;
        each([&](uint32_t w, uint64_t m) {
            if (found >= 0) return;
            const uint64_t missing = w == ~0u ? m | 1 : m & ~bits[w];
            if (missing) found = int64_t{w} * 64 + __builtin_ctzll(missing);
        });
        return found;
    }

    // Bit `bit` of the bit set is one of the mask's.
    bool has(uint64_t bit) const {
        if (!sparse_)
            return bit / 64 < words_ &&
                   (load<uint64_t>(p_ + 8 * (bit / 64)) & (uint64_t{1} << (bit % 64))) != 0;
        bool found = false;
        each([&](uint32_t w, uint64_t m) {
            if (w == bit / 64 && (m & (uint64_t{1} << (bit % 64)))) found = true;
        });
        return found;
    }

  private:
    template <typename T>
    static T load(const unsigned char *p) {
        return storage::load<T>(p);
    }

    const unsigned char *p_ = nullptr;
    uint32_t words_ = 0;  // of the bit set
    uint32_t count_ = 0;  // dense: words_; sparse: entries
    bool sparse_ = false;
};

}  // namespace vrex
