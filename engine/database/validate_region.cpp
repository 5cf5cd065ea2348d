// Validation of region databases (see validate.h): the main image, the
// script list and per-script rule images. Every record is read through
// memcpy from the image: nothing is dereferenced before its bytes are known
// to lie inside.
//
// Work stays linear in the image size whatever the image holds: every chain
// node, map, set item array, list array and rule is checked once however
// many records share it (shared tails are joined, not walked again), long
// texts are scanned once and short ones at most once per pointer read, and
// the elements of distinct arrays (bucket arrays, item arrays, list arrays)
// together may not outnumber the 8-byte words of the image, which only
// arrays that overlap one another could do.
#include <pcre.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "database/records.h"
#include "database/validate.h"
#include "database/validate_seen.h"
#include "shared-storage/region.h"
#include "shared-storage/rev_ordered_set.h"
#include "shared-storage/storage_bytes.h"
#include "shared-storage/string_map.h"
#include "util/regex.h"

namespace vrex {

namespace {

using storage::load;

// ------------------------------------------------------------ PCRE layout
// (util/regex.h): the fixed 64-byte header of a compiled pattern, whose
// name-table fields place the code, and the stored study and extra records.
constexpr uint32_t kPcreMagic = regex::kMagic;
constexpr uint32_t kPcreMagicSwapped = regex::kMagicSwapped;
constexpr uint64_t kPcreHeaderBytes = regex::kHeaderBytes;
constexpr uint64_t kPcreNameTableOffsetAt = regex::kNameTableOffsetAt;
constexpr uint64_t kPcreNameEntrySizeAt = regex::kNameEntrySizeAt;
constexpr uint64_t kPcreNameCountAt = regex::kNameCountAt;
constexpr uint64_t kPcreTablesAt = regex::kTablesAt;
constexpr uint64_t kPcreStudyBytes = regex::kStudyBytes;
constexpr uint64_t kPcreExtraBytes = regex::kExtraBytes;

// Whether the pattern at p (room bytes readable) is a compiled pattern that
// fits; *host is set when it is in this machine's byte order.
bool pcre_fits(const unsigned char *p, uint64_t room, bool *host, uint64_t *tables) {
    if (room < kPcreHeaderBytes) return false;
    uint32_t magic = load<uint32_t>(p);
    uint32_t size = load<uint32_t>(p + regex::kSizeAt);
    uint16_t name_table = load<uint16_t>(p + kPcreNameTableOffsetAt);
    uint16_t entry_size = load<uint16_t>(p + kPcreNameEntrySizeAt);
    uint16_t name_count = load<uint16_t>(p + kPcreNameCountAt);
    if (magic == kPcreMagicSwapped) {
        size = __builtin_bswap32(size);
        name_table = __builtin_bswap16(name_table);
        entry_size = __builtin_bswap16(entry_size);
        name_count = __builtin_bswap16(name_count);
        *host = false;
    } else if (magic == kPcreMagic) {
        *host = true;
    } else {
        return false;
    }
    if (size < kPcreHeaderBytes || size > room) return false;
    // The code must begin after the header and inside the pattern.
    const uint64_t code_start = uint64_t{name_table} + uint64_t{name_count} * entry_size;
    if (name_table < kPcreHeaderBytes || code_start >= size) return false;
    *tables = load<uint64_t>(p + kPcreTablesAt);
    return true;
}

// ------------------------------------------------------------ region walk

class region_checker {
  public:
    region_checker(const unsigned char *base, uint64_t size)
        : base_(storage::addr_of(base)), size_(size), budget_(size / 8 + 64), texts_(size, seen_) {
        // About one read per 100 bytes of a built image; a sparse image
        // (mostly free space) needs fewer, and the vector grows when needed:
        // the first guess stays small, since even untouched, a reservation of
        // megabytes costs the load a fresh mapping and its first huge page.
        reads_.reserve(static_cast<std::size_t>(std::min<uint64_t>(size / 100, 1u << 20)));
    }

    const db_check &result() const { return result_; }

    // Header, table and slot 0; 0 when there is no slot 0.
    bool header(uint64_t *slot0) {
        *slot0 = 0;
        const unsigned char *h = at(base_);
        const uint64_t next_elem = load<uint64_t>(h + offsetof(brp_region_header, next_elem));
        if (next_elem != 0 && !inside(next_elem, BRP_BLOCK_HEADER_SIZE))
            return fail(db_fault::region_header, next_elem);
        const uint64_t table = load<uint64_t>(h + offsetof(brp_region_header, pointers_table));
        const uint64_t count = load<uint64_t>(h + offsetof(brp_region_header, pointers_count));
        if (table == 0 || count == 0) return true;
        if (count > size_ / 8 || !inside(table, count * 8))
            return fail(db_fault::pointer_table, table);
        read(table, count * 8);
        *slot0 = load<uint64_t>(at(table));
        return true;
    }

    bool root(uint64_t addr) {
        if (!need(addr, sizeof(vrex_global_data))) return false;
        // The loader writes into the root object (the whitelist map, the
        // maps' last_found, and the whole object when it frees it): no other
        // record may lie in it.
        wrote(addr, sizeof(vrex_global_data), addr, sizeof(vrex_global_data));
        const unsigned char *r = at(addr);
        const uint64_t params = load<uint64_t>(r + offsetof(vrex_global_data, param_patterns));
        if (!param_patterns(params)) return false;
        if (!typed_map(addr + offsetof(vrex_global_data, func_dict), value_kind::info))
            return false;
        if (!typed_map(addr + offsetof(vrex_global_data, domain_map), value_kind::any))
            return false;
        if (!typed_map(addr + offsetof(vrex_global_data, mnemo_dict), value_kind::text))
            return false;
        if (!typed_map(addr + offsetof(vrex_global_data, aux_func_dict), value_kind::any))
            return false;
        // The whitelist's 32 bytes are replaced at load: not read.
        if (!rule_chain(load<uint64_t>(r + offsetof(vrex_global_data, rules)))) return false;
        if (!groups(load<uint64_t>(r + offsetof(vrex_global_data, groups)))) return false;
        if (!fp_set(addr + offsetof(vrex_global_data, fp_index))) return false;
        if (!set(addr + offsetof(vrex_global_data, target_set))) return false;
        return drain() && writes_clear();
    }

    bool script_list(uint64_t addr) {
        if (!need(addr, sizeof(vrex_typed_map))) return false;
        wrote(addr + offsetof(vrex_typed_map, last_found), 8, addr, sizeof(vrex_typed_map));
        return typed_map(addr, value_kind::text_pointer) && drain() && writes_clear();
    }

    bool script_rules(uint64_t addr) { return rule_chain(addr) && drain() && writes_clear(); }

  private:
    enum class value_kind {
        any,           // only tested for presence
        info,          // the three function info bytes
        text,          // an inline NUL-terminated text
        text_pointer,  // an 8-byte pointer to a text, or null
    };

    // Walk state of a rule (its value in the seen table): on the walk in
    // progress, or checked.
    static constexpr uint32_t kOnPath = 1, kDone = 2;
    using kind = seen_table::kind;

    const unsigned char *at(uint64_t addr) const {
        return storage::ptr_at<const unsigned char>(addr);
    }

    bool inside(uint64_t addr, uint64_t len) const {
        return addr >= base_ && fits(size_, addr - base_, len);
    }

    bool fail(db_fault fault, uint64_t addr) {
        if (result_.fault == db_fault::none) {
            result_.fault = fault;
            result_.at = addr >= base_ ? addr - base_ : addr;
        }
        return false;
    }

    // A record read: [addr, addr + len) inside the region.
    bool need(uint64_t addr, uint64_t len, db_fault fault = db_fault::record) {
        if (!inside(addr, len)) return fail(fault, addr);
        read(addr, len);
        return true;
    }

    // Every range read, and every range the engine writes while the image
    // is loaded together with the record it belongs to: a write may only
    // touch its own record, never one that is read as something else.
    struct range {
        uint64_t begin, end;
        bool operator<(const range &o) const {
            return begin != o.begin ? begin < o.begin : end < o.end;
        }
        bool operator==(const range &o) const { return begin == o.begin && end == o.end; }
    };
    struct write_range {
        range bytes, owner;
    };

    void read(uint64_t addr, uint64_t len) {
        if (len != 0) reads_.push_back({addr, addr + len});
    }
    void wrote(uint64_t addr, uint64_t len, uint64_t owner, uint64_t owner_len) {
        writes_.push_back({{addr, addr + len}, {owner, owner + owner_len}});
    }

    // Sorts v, which the walk fills in a few runs of ascending or descending
    // records (the root, then the rules of a work list taken from its end):
    // such runs are turned ascending and merged; anything else is sorted.
    template <class T, class Less>
    static void sort_runs(std::vector<T> &v, Less less) {
        constexpr std::size_t kMaxRuns = 8;
        std::size_t starts[kMaxRuns + 1], runs = 0;
        for (std::size_t i = 0; i < v.size();) {
            if (runs == kMaxRuns) return std::sort(v.begin(), v.end(), less);
            std::size_t j = i + 1;
            if (j < v.size() && less(v[j], v[i])) {
                while (j < v.size() && less(v[j], v[j - 1])) ++j;
                std::reverse(v.begin() + static_cast<std::ptrdiff_t>(i),
                             v.begin() + static_cast<std::ptrdiff_t>(j));
            } else {
                while (j < v.size() && !less(v[j], v[j - 1])) ++j;
            }
            starts[runs++] = i;
            i = j;
        }
        starts[runs] = v.size();
        for (std::size_t r = 1; r < runs; ++r)
            std::inplace_merge(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(starts[r]),
                               v.begin() + static_cast<std::ptrdiff_t>(starts[r + 1]), less);
    }

    // No range read intersects a write but the write's own record. The
    // writes are small (the root object, the maps of rules, some pattern
    // headers): the 8-byte words they touch are marked in a bitmap, and only
    // a read that touches a marked word is looked up among the sorted
    // writes. (With a map of names for every rule, a coarser mark would send
    // nearly every read of a large image to the lookup.)
    bool writes_clear() {
        if (writes_.empty()) return true;
        const auto before = [](const write_range &a, const write_range &b) {
            return a.bytes < b.bytes || (a.bytes == b.bytes && a.owner < b.owner);
        };
        sort_runs(writes_, before);
        writes_.erase(std::unique(writes_.begin(), writes_.end(),
                                  [](const write_range &a, const write_range &b) {
                                      return a.bytes == b.bytes && a.owner == b.owner;
                                  }),
                      writes_.end());
        std::vector<uint64_t> max_end(writes_.size());
        uint64_t m = 0;
        for (std::size_t i = 0; i < writes_.size(); ++i)
            max_end[i] = m = std::max(m, writes_[i].bytes.end);

        // The map covers only the words from the first write to the end of
        // the furthest one: a read outside them meets no write. (Over the
        // whole region it would cost a large image a large zeroed map, the
        // same for every load whatever the image holds; calloc leaves the
        // pages no write touches unmade.)
        constexpr unsigned kWord = 3;                     // 8-byte words
        const uint64_t lo = writes_.front().bytes.begin;  // writes are sorted by begin
        const uint64_t hi = max_end.back();
        if (hi <= lo) return true;  // only empty writes
        const uint64_t first_word = (lo - base_) >> kWord;
        const uint64_t words = ((hi - 1 - base_) >> kWord) - first_word + 1;
        std::unique_ptr<uint64_t, decltype(&std::free)> marked(
            static_cast<uint64_t *>(std::calloc(words / 64 + 1, sizeof(uint64_t))), &std::free);
        if (!marked) throw std::bad_alloc();
        uint64_t *const bits = marked.get();
        auto word = [&](uint64_t addr) { return ((addr - base_) >> kWord) - first_word; };
        for (const write_range &w : writes_)
            for (uint64_t l = word(w.bytes.begin); l <= word(w.bytes.end - 1); ++l)
                bits[l / 64] |= uint64_t{1} << (l % 64);
        // Some word of [from, to] is marked.
        auto any_marked = [bits](uint64_t from, uint64_t to) {
            for (uint64_t i = from / 64; i <= to / 64; ++i) {
                uint64_t m = bits[i];
                if (i == from / 64) m &= ~uint64_t{0} << (from % 64);
                if (i == to / 64 && to % 64 != 63) m &= (uint64_t{1} << (to % 64 + 1)) - 1;
                if (m != 0) return true;
            }
            return false;
        };

        for (const range &r : reads_) {
            if (r.end <= lo || r.begin >= hi) continue;
            if (!any_marked(word(std::max(r.begin, lo)), word(std::min(r.end, hi) - 1))) continue;
            // The writes that begin before the read ends, latest first, as
            // long as one of them may still reach into it.
            std::size_t i = static_cast<std::size_t>(
                std::partition_point(writes_.begin(), writes_.end(),
                                     [&](const write_range &w) { return w.bytes.begin < r.end; }) -
                writes_.begin());
            while (i > 0 && max_end[i - 1] > r.begin) {
                --i;
                if (writes_[i].bytes.end > r.begin && !(r == writes_[i].owner))
                    return fail(db_fault::overlap, r.begin);
            }
        }
        return true;
    }

    // Spends n array elements of the budget.
    bool spend(uint64_t n, uint64_t addr) {
        if (n > budget_) return fail(db_fault::record, addr);
        budget_ -= n;
        return true;
    }

    // A NUL-terminated text inside the region.
    bool is_text(uint64_t addr) {
        uint64_t nul = 0;
        bool first = true;
        if (!inside(addr, 1) || !texts_.ends(addr, base_ + size_, &nul, &first)) return false;
        if (first) read(addr, nul + 1 - addr);
        return true;
    }
    bool text(uint64_t addr) { return is_text(addr) || fail(db_fault::text, addr); }

    bool optional_text(uint64_t addr) { return addr == 0 || text(addr); }

    // len bytes at addr compared or copied by the engine; a length of 0
    // needs nothing.
    bool counted_bytes(uint64_t addr, uint64_t len) {
        if (len == 0) return true;
        if (addr == 0) return fail(db_fault::text, addr);
        return need(addr, len, db_fault::text);
    }

    // The same for a text the engine tests only when its pointer is set (a
    // rule's prefix and parameter suffix): a null pointer beside a length is
    // a test that fails or is skipped, not a fault of the image.
    bool optional_counted_bytes(uint64_t addr, uint64_t len) {
        return addr == 0 || counted_bytes(addr, len);
    }

    bool pcre_code(uint64_t addr) {
        if (addr == 0) return true;  // PCRE refuses a null pattern by itself
        if (!inside(addr, kPcreHeaderBytes)) return fail(db_fault::pattern, addr);
        // The pattern's character table pointer is an address of the
        // process that compiled it: the readers never use it (they run every
        // stored pattern with PCRE's built-in tables), so it is not checked.
        bool host = false;
        uint64_t tables = 0;
        if (!pcre_fits(at(addr), base_ + size_ - addr, &host, &tables))
            return fail(db_fault::pattern, addr);
        const uint32_t stored = load<uint32_t>(at(addr) + regex::kSizeAt);
        const uint32_t size = host ? stored : __builtin_bswap32(stored);
        read(addr, size);
        // The load's conversion rewrites the header of a pattern in the other
        // byte order, and the table pointer of one in host order.
        if (!host || tables != 0) wrote(addr, kPcreHeaderBytes, addr, size);
        last_pattern_swapped_ = !host;
        return true;
    }

    // swapped: the pattern it belongs to is in the other byte order.
    bool pcre_extra_record(uint64_t addr, bool swapped) {
        if (addr == 0) return true;
        if (!inside(addr, kPcreExtraBytes)) return fail(db_fault::study, addr);
        read(addr, kPcreExtraBytes);
        const unsigned char *e = at(addr);
        const auto flags = load<unsigned long>(e + offsetof(pcre_extra, flags));
        if ((flags & PCRE_EXTRA_STUDY_DATA) != 0) {
            const uint64_t study = load<uint64_t>(e + offsetof(pcre_extra, study_data));
            if (!inside(study, kPcreStudyBytes)) return fail(db_fault::study, addr);
            read(study, kPcreStudyBytes);
            // Converting a pattern in the other byte order rewrites its study data.
            if (swapped) wrote(study, kPcreStudyBytes, study, kPcreStudyBytes);
        }
        return true;
    }

    // An embedded vrex_pcre_pattern at addr.
    bool pattern(uint64_t addr) {
        const unsigned char *p = at(addr);
        return optional_text(load<uint64_t>(p + offsetof(vrex_pcre_pattern, text))) &&
               compiled_pattern<vrex_pcre_pattern>(p);
    }

    // The compiled code and stored extra record of a pattern record R (a
    // rule's pattern, a parameter pattern) at p; one without a length is
    // not used and not read.
    template <typename R>
    bool compiled_pattern(const unsigned char *p) {
        if (load<int32_t>(p + offsetof(R, pattern_len)) <= 0) return true;
        const uint64_t code = load<uint64_t>(p + offsetof(R, code));
        last_pattern_swapped_ = false;
        return pcre_code(code) && pcre_extra_record(load<uint64_t>(p + offsetof(R, extra)),
                                                    code != 0 && last_pattern_swapped_);
    }

    // An embedded vrex_pattern_slot at addr.
    bool pattern_slot(uint64_t addr) {
        const unsigned char *s = at(addr);
        const uint32_t kind = load<uint32_t>(s + offsetof(vrex_pattern_slot, kind));
        const uint64_t pat = addr + offsetof(vrex_pattern_slot, pattern);
        if (kind == 1) {
            const int32_t len = load<int32_t>(s + offsetof(vrex_pattern_slot, text_len));
            if (len < 0) return fail(db_fault::text, addr);
            return counted_bytes(load<uint64_t>(at(pat) + offsetof(vrex_pcre_pattern, text)),
                                 static_cast<uint64_t>(len));
        }
        if (kind == 2) return pattern(pat);
        return true;
    }

    // An embedded vrex_script_slot at addr.
    bool script_slot(uint64_t addr) {
        const unsigned char *s = at(addr);
        const uint32_t kind = load<uint32_t>(s + offsetof(vrex_script_slot, kind));
        if (kind == 1) {
            const uint64_t txt = load<uint64_t>(s + offsetof(vrex_script_slot, text));
            const uint64_t len = load<uint64_t>(s + offsetof(vrex_script_slot, text_len));
            return txt == 0 || counted_bytes(txt, len);
        }
        if (kind == 2 && load<int32_t>(s + offsetof(vrex_script_slot, pattern_len)) > 0)
            return pcre_code(load<uint64_t>(s + offsetof(vrex_script_slot, code)));
        return true;
    }

    // Follows a chain of rules from head. Rules are shared (the root's chain,
    // groups and false-positive lists reach the same records), so each is
    // checked once: every rule not seen before is bounds-checked and handed
    // to check afterwards; a chain that comes back to a rule of the same walk
    // is a cycle, one that reaches a rule checked before joins its chain.
    template <class Check>
    bool rule_walk(uint64_t head, Check check) {
        path_.clear();
        for (uint64_t a = head; a != 0;) {
            if (!need(a, sizeof(vrex_rule))) return false;
            auto [state, fresh] = seen_.add(kind::rule, a);
            if (!fresh) {
                if (*state == kOnPath) return fail(db_fault::chain, a);
                break;
            }
            *state = kOnPath;
            path_.push_back(a);
            a = load<uint64_t>(at(a + offsetof(vrex_rule, next)));
        }
        for (uint64_t a : path_) *seen_.find(kind::rule, a) = kDone;
        for (uint64_t a : path_)
            if (!check(a)) return false;
        return true;
    }

    // Follows a chain of records of rec bytes (next pointer at next_at) that
    // no other chain shares: groups, rule references, parameter patterns and
    // map nodes. A cycle is found without memory (Brent's method) before any
    // node is handed to check; every node walked is paid from the element
    // budget, so chains made to share their tails cannot multiply the work.
    template <class Check>
    bool chain(uint64_t head, uint64_t rec, uint64_t next_at, Check check) {
        uint64_t length = 0;
        {
            uint64_t tortoise = head, hare = head, power = 1, lam = 0;
            while (hare != 0) {
                if (!need(hare, rec)) return false;
                hare = load<uint64_t>(at(hare + next_at));
                ++length;
                if (hare != 0 && hare == tortoise) return fail(db_fault::chain, hare);
                if (++lam == power) {
                    tortoise = hare;
                    power *= 2;
                    lam = 0;
                }
            }
        }
        if (!spend(length, head)) return false;
        for (uint64_t a = head; a != 0; a = load<uint64_t>(at(a + next_at)))
            if (!check(a)) return false;
        return true;
    }

    // Rules are checked from a work list, so that rules reached through the
    // false-positive lists of rules do not nest calls.
    bool rule_chain(uint64_t head) {
        if (head != 0) pending_rules_.push_back(head);
        return true;
    }

    bool drain() {
        while (!pending_rules_.empty()) {
            const uint64_t head = pending_rules_.back();
            pending_rules_.pop_back();
            if (!rule_walk(head, [this](uint64_t a) { return rule(a); })) return false;
        }
        return true;
    }

    bool rule(uint64_t addr) {
        const unsigned char *r = at(addr);
        if (!optional_text(load<uint64_t>(r + offsetof(vrex_rule, name)))) return false;
        if (!pattern(addr + offsetof(vrex_rule, pattern))) return false;
        if (!pattern_slot(addr + offsetof(vrex_rule, param_slot))) return false;
        if (!pattern_slot(addr + offsetof(vrex_rule, param0_slot))) return false;
        if (!pattern_slot(addr + offsetof(vrex_rule, param1_slot))) return false;
        if (!optional_counted_bytes(load<uint64_t>(r + offsetof(vrex_rule, param_suffix)),
                                    load<uint64_t>(r + offsetof(vrex_rule, param_suffix_length))))
            return false;
        if (!script_slot(addr + offsetof(vrex_rule, script_slot))) return false;
        const uint64_t names = load<uint64_t>(r + offsetof(vrex_rule, function_names));
        if (names != 0) {
            if (!need(names, sizeof(vrex_typed_map), db_fault::map) ||
                !typed_map(names, value_kind::any))
                return false;
            // Every lookup writes the map's last_found.
            wrote(names + offsetof(vrex_typed_map, last_found), 8, names, sizeof(vrex_typed_map));
        }
        if (!set(addr + offsetof(vrex_rule, param_set))) return false;
        if (!fp_set(addr + offsetof(vrex_rule, fp_set))) return false;
        return optional_counted_bytes(load<uint64_t>(r + offsetof(vrex_rule, prefix)),
                                      load<uint64_t>(r + offsetof(vrex_rule, prefix_length)));
    }

    bool param_patterns(uint64_t head) {
        return chain(head, sizeof(vrex_param_pattern), offsetof(vrex_param_pattern, next),
                     [this](uint64_t a) { return compiled_pattern<vrex_param_pattern>(at(a)); });
    }

    bool groups(uint64_t head) {
        return chain(
            head, sizeof(vrex_rule_group), offsetof(vrex_rule_group, next), [this](uint64_t a) {
                const unsigned char *g = at(a);
                if (!optional_text(load<uint64_t>(g + offsetof(vrex_rule_group, name))))
                    return false;
                return chain(
                    load<uint64_t>(g + offsetof(vrex_rule_group, rules)), sizeof(vrex_rule_ref),
                    offsetof(vrex_rule_ref, next), [this](uint64_t ref) {
                        return rule_chain(load<uint64_t>(at(ref + offsetof(vrex_rule_ref, rule))));
                    });
            });
    }

    // A typed map (its string_map at addr, already known to lie inside).
    bool typed_map(uint64_t addr, value_kind kind) {
        if (!seen_.add(kind::map, addr).second) return true;
        const unsigned char *m = at(addr);
        const uint64_t buckets = load<uint64_t>(m + offsetof(string_map, buckets));
        const uint32_t n = load<uint32_t>(m + offsetof(string_map, nbuckets));
        if (n == 0) return true;  // an empty map reads no bucket
        if ((n & (n - 1)) != 0) return fail(db_fault::map, addr);
        if (!inside(buckets, uint64_t{n} * 8)) return fail(db_fault::map, addr);
        read(buckets, uint64_t{n} * 8);
        if (!spend(n, buckets)) return false;
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t head = load<uint64_t>(at(buckets + i * 8));
            if (!chain(head, sizeof(map_node), offsetof(map_node, next),
                       [this, kind](uint64_t node) { return map_entry(node, kind); }))
                return false;
        }
        return true;
    }

    bool map_entry(uint64_t node, value_kind kind) {
        if (!is_text(node + sizeof(map_node))) return fail(db_fault::map, node);
        const uint64_t value = load<uint64_t>(at(node + offsetof(map_node, value)));
        switch (kind) {
            case value_kind::any:
                return inside(value, 0) || fail(db_fault::map, node);
            case value_kind::info:
                if (!inside(value, 3)) return fail(db_fault::map, node);
                read(value, 3);
                return true;
            case value_kind::text:
                return is_text(value) || fail(db_fault::map, node);
            case value_kind::text_pointer: {
                if (!inside(value, 8)) return fail(db_fault::map, node);
                read(value, 8);
                const uint64_t name = load<uint64_t>(at(value));
                return name == 0 || is_text(name) || fail(db_fault::map, node);
            }
        }
        return false;
    }

    // An embedded reverse ordered set at addr.
    bool set(uint64_t addr) {
        const unsigned char *s = at(addr);
        const uint32_t count = load<uint32_t>(s + offsetof(rev_ordered_set, count));
        const uint32_t capacity = load<uint32_t>(s + offsetof(rev_ordered_set, capacity));
        if (count == 0) return true;
        const uint64_t items = load<uint64_t>(s + offsetof(rev_ordered_set, items));
        if (count > capacity || !inside(items, uint64_t{count} * 8))
            return fail(db_fault::set, addr);
        // An item array shared by several sets is checked for the longest.
        auto [checked, fresh] = seen_.add(kind::items, items);
        if (!fresh && *checked >= count) return true;
        *checked = count;
        read(items, uint64_t{count} * 8);
        if (!spend(count, items)) return false;
        for (uint64_t i = 0; i < count; ++i)
            if (!is_text(load<uint64_t>(at(items + i * 8)))) return fail(db_fault::set, addr);
        return true;
    }

    // An embedded vrex_fp_set at addr. The lookup in its set yields an index
    // into its lists, so the list array must hold an element for every entry
    // of the set as well as for every element its count announces.
    bool fp_set(uint64_t addr) {
        if (!set(addr + offsetof(vrex_fp_set, set))) return false;
        const unsigned char *f = at(addr);
        const int32_t count = load<int32_t>(f + offsetof(vrex_fp_set, count));
        const uint64_t lists = load<uint64_t>(f + offsetof(vrex_fp_set, lists));
        const uint32_t entries =
            load<uint32_t>(f + offsetof(vrex_fp_set, set) + offsetof(rev_ordered_set, count));
        uint64_t n = count > 0 ? static_cast<uint64_t>(count) : 0;
        if (lists == 0) return n == 0 || fail(db_fault::fp_set, addr);
        if (entries > n) n = entries;
        if (n == 0) return true;
        if (!inside(lists, n * 8)) return fail(db_fault::fp_set, addr);
        // A list array shared by several sets is checked for the longest.
        auto [checked, fresh] = seen_.add(kind::list, lists);
        if (!fresh && *checked >= n) return true;
        *checked = static_cast<uint32_t>(n);
        read(lists, n * 8);
        if (!spend(n, lists)) return false;
        for (uint64_t i = 0; i < n; ++i) rule_chain(load<uint64_t>(at(lists + i * 8)));
        return true;
    }

    uint64_t base_;
    uint64_t size_;
    uint64_t budget_;
    db_check result_;
    seen_table seen_;
    text_checker texts_;
    std::vector<uint64_t> path_;  // rules of the rule walk in progress
    std::vector<range> reads_;
    std::vector<write_range> writes_;
    bool last_pattern_swapped_ = false;
    std::vector<uint64_t> pending_rules_;
};

// The region's own extent from its header: null when the header is not one
// of an initialised region of algorithm 0.
const unsigned char *region_base(const void *region, uint64_t *size, db_check *out) {
    *out = {};
    if (region == nullptr) {
        out->fault = db_fault::region_header;
        return nullptr;
    }
    const auto *base = static_cast<const unsigned char *>(region);
    const uint32_t alg = load<uint32_t>(base + offsetof(brp_region_header, alloc_alg));
    const uint32_t magic = load<uint32_t>(base + offsetof(brp_region_header, magic));
    *size = load<uint64_t>(base + offsetof(brp_region_header, size));
    if (alg != 0 || magic != BRP_REGION_MAGIC || *size < BRP_HEADER_SIZE ||
        *size > UINT64_MAX - storage::addr_of(base)) {
        out->fault = db_fault::region_header;
        return nullptr;
    }
    return base;
}

template <class Walk>
db_check check_region(const void *region, Walk walk) {
    db_check out;
    uint64_t size = 0;
    const unsigned char *base = region_base(region, &size, &out);
    if (base == nullptr) return out;
    try {
        region_checker checker(base, size);
        uint64_t slot0 = 0;
        if (checker.header(&slot0) && slot0 != 0) walk(checker, slot0);
        return checker.result();
    } catch (const std::bad_alloc &) {
        // Without memory for the walk the image cannot be vouched for.
        return {db_fault::record, 0};
    }
}

}  // namespace

bool pcre_code_fits(const unsigned char *code, uint64_t room) {
    bool host = false;
    uint64_t tables = 0;
    return code != nullptr && pcre_fits(code, room, &host, &tables);
}

db_check validate_region_database(const void *region) {
    return check_region(region, [](region_checker &c, uint64_t root) { return c.root(root); });
}

db_check validate_script_list(const void *region) {
    return check_region(region, [](region_checker &c, uint64_t map) { return c.script_list(map); });
}

db_check validate_script_rules(const void *region) {
    return check_region(region,
                        [](region_checker &c, uint64_t first) { return c.script_rules(first); });
}

}  // namespace vrex
