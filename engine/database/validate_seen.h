// The memory of the validation walks: which records of an image have been
// checked already, so that records shared by many others (rules, maps, item
// arrays, list arrays, texts, and in a .rules.v2 file its databases and
// records) are checked, and charged to the walk's budgets, once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vrex {

// Whether len bytes at off lie inside size bytes.
inline bool fits(uint64_t size, uint64_t off, uint64_t len) {
    return off <= size && len <= size - off;
}

// (kind, address or offset) pairs met by a walk, each with a 32-bit value,
// in an open-addressing hash table (one allocation per growth, none per
// entry). Addresses and offsets are known to lie inside the image before
// they are added, so they fit in 56 bits and the kind is kept in the top
// byte of the key.
class seen_table {
  public:
    enum class kind : uint8_t {
        rule = 1,
        map,
        list,
        items,
        text,
        hs_db,
        pd_func,
        pd_exclusion,
        pd_rule,
    };

    // The value of (k, key), and whether the pair was added now (value 0).
    std::pair<uint32_t *, bool> add(kind k, uint64_t key);
    // The value of (k, key), or null when it was never added.
    uint32_t *find(kind k, uint64_t key);

  private:
    static uint64_t tag(kind k, uint64_t key) {
        return (key & 0x00FFFFFFFFFFFFFFull) | (uint64_t{static_cast<uint8_t>(k)} << 56);
    }
    std::size_t slot(uint64_t tagged) const;
    void grow();

    std::vector<uint64_t> keys_;  // 0: empty slot
    std::vector<uint32_t> vals_;
    std::size_t count_ = 0;
};

// Keys of one kind met by a walk that meets most of them in ascending order
// (records a compiler writes and lists in file order): those go to a sorted
// array, found again by a binary search, and only the others to the hash
// table. Adding in ascending order costs an append, not a random probe.
class ascending_seen {
  public:
    explicit ascending_seen(seen_table::kind k) : kind_(k) {}

    // Whether key was added now (false: met before).
    bool add(uint64_t key, seen_table &others) {
        if (sorted_.empty() || key > sorted_.back()) {
            sorted_.push_back(key);
            return true;
        }
        if (std::binary_search(sorted_.begin(), sorted_.end(), key)) return false;
        return others.add(kind_, key).second;
    }

  private:
    seen_table::kind kind_;
    std::vector<uint64_t> sorted_;
};

// Whether a NUL follows a text's first byte before the image's end. Each
// distinct text of more than kRemembered bytes is scanned once and its length
// remembered, however many records point at it; shorter texts are scanned
// at every reference (cheaper than remembering them), which costs at most
// kRemembered bytes per 8-byte pointer read. All scans together may read at
// most eight times the image (plus a little): more than any image needs
// whose pointers are each read once, and a bound on hostile ones whose
// texts start inside one another.
class text_checker {
  public:
    static constexpr uint64_t kRemembered = 32;

    text_checker(uint64_t image_size, seen_table &seen)
        : budget_(8 * image_size + (1u << 20)), seen_(seen) {}

    // addr < end. *nul_at: the address of the NUL; *first: whether this is
    // the text's first scan (a remembered text is scanned only once).
    bool ends(uint64_t addr, uint64_t end, uint64_t *nul_at = nullptr, bool *first = nullptr);

  private:
    uint64_t budget_;
    seen_table &seen_;
};

}  // namespace vrex
