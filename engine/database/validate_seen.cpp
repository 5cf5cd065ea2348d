/*
 * Keeps tagged 64-bit keys with 32-bit values in a linearly probed hash table, and looks for the
 * NUL that ends a text under a shared read budget. add, find and grow meet in slot, which returns
 * either the key's place or the empty one where it belongs, so it needs a table that is allocated
 * and not full. The text search stores length + 1 of long texts in that table and answers later
 * queries from it.
 */
#include "database/validate_seen.h"

#include <cstring>

#include "shared-storage/storage_bytes.h"

namespace vrex {

std::pair<uint32_t *, bool> seen_table::add(kind k, uint64_t key) {
    // Growing before slot runs keeps at least half the slots empty, so its probe ends; the first
    // add turns 0 slots into 4096.
    if ((count_ + 1) * 2 > keys_.size()) grow();
    const uint64_t tagged = tag(k, key);
    const std::size_t i = slot(tagged);
    if (keys_[i] != 0) return {&vals_[i], false};
    keys_[i] = tagged;
    vals_[i] = 0;
    ++count_;
    return {&vals_[i], true};
}

uint32_t *seen_table::find(kind k, uint64_t key) {
    if (keys_.empty()) return nullptr;
    const std::size_t i = slot(tag(k, key));
    return keys_[i] != 0 ? &vals_[i] : nullptr;
}

std::size_t seen_table::slot(uint64_t tagged) const {
    const std::size_t mask = keys_.size() - 1;
    std::size_t i = static_cast<std::size_t>((tagged * 0x9E3779B97F4A7C15ull) >> 24) & mask;
    while (keys_[i] != 0 && keys_[i] != tagged) i = (i + 1) & mask;
    return i;
}

void seen_table::grow() {
    std::vector<uint64_t> keys = std::move(keys_);
    std::vector<uint32_t> vals = std::move(vals_);
    const std::size_t n = keys.empty() ? 4096 : keys.size() * 2;
    keys_.assign(n, 0);
    vals_.assign(n, 0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == 0) continue;
        const std::size_t j = slot(keys[i]);
        keys_[j] = keys[i];
        vals_[j] = vals[i];
    }
}

bool text_checker::ends(uint64_t addr, uint64_t end, uint64_t *nul_at, bool *first) {
    const auto *p = storage::ptr_at<const unsigned char>(addr);
    const uint64_t room = end - addr;
    // A short text is scanned at every reference, before any lookup.
    const uint64_t head = room < kRemembered ? room : kRemembered;
    const void *nul = std::memchr(p, 0, head < budget_ ? head : budget_);
    if (nul == nullptr && head < room) {
        // A remembered text holds its length + 1.
        if (const uint32_t *known = seen_.find(seen_table::kind::text, addr); known != nullptr) {
            if (nul_at != nullptr) *nul_at = addr + *known - 1;
            if (first != nullptr) *first = false;
            return true;
        }
        nul = std::memchr(p, 0, room < budget_ ? room : budget_);
    }
    if (nul == nullptr) return false;  // no NUL, or the budget is spent
    const uint64_t len = storage::addr_of(nul) - addr;
    // Cannot wrap: the search covered at most budget_ bytes, so len + 1 is at most budget_.
    budget_ -= len + 1;
    if (len >= kRemembered && len < UINT32_MAX - 1)
        *seen_.add(seen_table::kind::text, addr).first = static_cast<uint32_t>(len + 1);
    if (nul_at != nullptr) *nul_at = storage::addr_of(nul);
    if (first != nullptr) *first = true;
    return true;
}

}  // namespace vrex
