// Validation of compiled pattern databases (.rules.v2, see validate.h).
// Every record is read through memcpy from the mapped file; every offset is
// checked against the file's size before a byte is read there, and every
// record, database and table element is checked and charged once however
// many records point at it.
#include <hs/hs.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "database/pd_database.h"
#include "database/validate.h"
#include "database/validate_checksum.h"
#include "database/validate_seen.h"
#include "shared-storage/storage_bytes.h"

namespace vrex {

namespace {

using storage::load;

// Fixed header of an in-memory Hyperscan 5.x database, read by
// hs_database_size() before it knows the database's length: magic (0),
// version (4), length (8), platform (16), crc32 (24), two reserved words,
// the offset of the bytecode from the database's start (36), padding. The
// bytecode (length bytes) lies inside the database: Hyperscan places it at
// the first 64-byte boundary at or after the header's end minus 63.
constexpr uint64_t kHsDbHeaderBytes = 104;
constexpr uint64_t kHsLengthAt = 8;
constexpr uint64_t kHsCrcAt = 24;
constexpr uint64_t kHsBytecodeAt = 36;

// ------------------------------------------------ compiled pattern database

class pd_checker {
  public:
    pd_checker(const unsigned char *base, uint64_t size, bool bytes_verified)
        : base_(base),
          size_(size),
          budget_(size / 8 + 64),
          sum_databases_(!bytes_verified),
          texts_(size, seen_) {}

    db_check run() {
        check();
        return result_;
    }

  private:
    bool check() {
        if (size_ < sizeof(pd_header)) return fail(db_fault::pd_header, 0);
        pd_header h;
        std::memcpy(&h, base_, sizeof h);
        if (h.magic != kPdMagic || h.version != kPdVersion) return fail(db_fault::pd_header, 0);
        gates_ = (h.flags & kPdScanGates) != 0;
        if (h.bitset_words > 0 && uint64_t(h.bitset_words) * 8 > size_)
            return fail(db_fault::pd_header, offsetof(pd_header, bitset_words));
        // The bit set is made for a function's scan: a file without function
        // records needs none.
        const bool has_functions =
            !pd_is_none(h.rinit_func) || !pd_is_none(h.open_func) ||
            (fits(size_, sizeof(pd_header), 8) && !pd_is_none(u64(sizeof(pd_header))));
        if (has_functions) {
            if (h.bitset_words < 1)
                return fail(db_fault::pd_header, offsetof(pd_header, bitset_words));
            words_ = static_cast<uint64_t>(h.bitset_words);
            if (pd_is_none(h.bitset_template) || !fits(size_, h.bitset_template, words_ * 8))
                return fail(db_fault::bitset, offsetof(pd_header, bitset_template));
        }
        // The confirmation table has no stored length (it is indexed by the
        // ids the databases report); the scan checks each record it uses.
        if (!pd_is_none(h.confirm_table) && !fits(size_, h.confirm_table, 8))
            return fail(db_fault::offset, offsetof(pd_header, confirm_table));
        return table(h.hs_db_table, [this](uint64_t off) { return hs_database(off); }) &&
               optional_database(h.exclude_db) && optional_database(h.domain_db) &&
               optional_function(h.rinit_func) && optional_function(h.open_func) &&
               table(offsetof(pd_header, funcs), [this](uint64_t off) { return function(off); });
    }

    bool fail(db_fault fault, uint64_t at) {
        if (result_.fault == db_fault::none) result_ = {fault, at};
        return false;
    }

    bool need(uint64_t off, uint64_t len) {
        return (!pd_is_none(off) && fits(size_, off, len)) || fail(db_fault::offset, off);
    }

    uint64_t u64(uint64_t off) const { return load<uint64_t>(base_ + off); }

    // A none-terminated table of u64 offsets at off (none: an empty table).
    template <class Fn>
    bool table(uint64_t off, Fn fn) {
        if (pd_is_none(off)) return true;
        for (uint64_t pos = off;; pos += 8) {
            if (!fits(size_, pos, 8)) return fail(db_fault::offset, pos);
            if (budget_ == 0) return fail(db_fault::offset, pos);
            --budget_;
            const uint64_t element = u64(pos);
            if (pd_is_none(element)) return true;
            if (!fn(element)) return false;
        }
    }

    bool text(uint64_t off) {
        if (pd_is_none(off)) return true;
        if (off >= size_ ||
            !texts_.ends(storage::addr_of(base_ + off), storage::addr_of(base_ + size_)))
            return fail(db_fault::offset, off);
        return true;
    }

    bool hs_database(uint64_t off) {
        if (off % 8 != 0 || !fits(size_, off, kHsDbHeaderBytes))
            return fail(db_fault::hs_database, off);
        if (!seen_.add(seen_table::kind::hs_db, off).second) return true;
        size_t db_size = 0;
        if (hs_database_size(reinterpret_cast<const hs_database_t *>(base_ + off), &db_size) !=
                HS_SUCCESS ||
            !fits(size_, off, db_size))
            return fail(db_fault::hs_database, off);
        const uint64_t length = load<uint32_t>(base_ + off + kHsLengthAt);
        const uint64_t bytecode = load<uint32_t>(base_ + off + kHsBytecodeAt);
        if (bytecode > kHsDbHeaderBytes || !fits(db_size, bytecode, length) ||
            (sum_databases_ &&
             hs_crc32c(base_ + off + bytecode, length) != load<uint32_t>(base_ + off + kHsCrcAt)))
            return fail(db_fault::hs_database, off);
        return true;
    }

    bool optional_database(uint64_t off) { return pd_is_none(off) || hs_database(off); }

    // A function's scan database and, in a file with scan gates, the gate
    // that ends where it starts and the database the gate's rest_db names
    // (none, the database itself or another one).
    bool scan_database(uint64_t off) {
        if (pd_is_none(off)) return true;
        if (!hs_database(off)) return false;
        if (!gates_) return true;
        if (off < sizeof(pd_scan_gate)) return fail(db_fault::offset, off);
        const uint64_t gate = off - sizeof(pd_scan_gate);
        if (!need(gate, sizeof(pd_scan_gate))) return false;
        const uint64_t rest = load<uint64_t>(base_ + gate + offsetof(pd_scan_gate, rest_db));
        return pd_is_none(rest) || rest == off || hs_database(rest);
    }
    bool optional_function(uint64_t off) { return pd_is_none(off) || function(off); }

    bool function(uint64_t off) {
        if (!need(off, sizeof(pd_func_record))) return false;
        if (!seen_.add(seen_table::kind::pd_func, off).second) return true;
        pd_func_record f;
        std::memcpy(&f, base_ + off, sizeof f);
        if (!text(f.name)) return false;
        for (uint64_t db : {f.data_db, f.param_db, f.script_db, f.param0_db, f.param1_db})
            if (!scan_database(db)) return false;
        // Exclusion offsets up to a none, then rule offsets up to a none.
        uint64_t pos = off + offsetof(pd_func_record, lists);
        for (int list = 0; list < 2; ++list) {
            for (;; pos += 8) {
                if (!fits(size_, pos, 8)) return fail(db_fault::offset, pos);
                if (budget_ == 0) return fail(db_fault::offset, pos);
                --budget_;
                const uint64_t element = u64(pos);
                if (pd_is_none(element)) break;
                if (!(list == 0 ? exclusion(element) : rule(element))) return false;
            }
            pos += 8;
        }
        return true;
    }

    // The mask after the record of header bytes at off: bitset_words words,
    // or with kPdSparseMask in flags a pd_sparse_mask whose entries name
    // words 1 to bitset_words - 1 in ascending order, each with bits.
    bool mask(uint64_t off, uint64_t header, uint32_t flags) {
        if ((flags & kPdSparseMask) == 0) return need(off, header + words_ * 8);
        if (!need(off, header + sizeof(pd_sparse_mask))) return false;
        const uint64_t at = off + header;
        const uint32_t count = load<uint32_t>(base_ + at + offsetof(pd_sparse_mask, count));
        if (count > words_ - 1) return fail(db_fault::bitset, at);
        if (!need(off, header + sizeof(pd_sparse_mask) + uint64_t{count} * sizeof(pd_mask_word)))
            return false;
        uint64_t after = 0;  // the word an entry must come after
        for (uint64_t e = at + sizeof(pd_sparse_mask), i = 0; i < count;
             ++i, e += sizeof(pd_mask_word)) {
            const uint32_t word = load<uint32_t>(base_ + e);
            if (word <= after || word >= words_ ||
                load<uint64_t>(base_ + e + offsetof(pd_mask_word, bits)) == 0)
                return fail(db_fault::bitset, e);
            after = word;
        }
        return true;
    }

    bool exclusion(uint64_t off) {
        if (!need(off, sizeof(pd_exclusion))) return false;
        if (!exclusions_.add(off, seen_)) return true;
        if (!mask(off, sizeof(pd_exclusion),
                  load<uint32_t>(base_ + off + offsetof(pd_exclusion, flags))))
            return false;
        // The bit is split into a word and a bit index as a signed number.
        const auto bit = static_cast<int32_t>(load<uint32_t>(base_ + off));
        if (bit < 0 || static_cast<uint64_t>(bit) >= words_ * 64)
            return fail(db_fault::bitset, off);
        return true;
    }

    bool rule(uint64_t off) {
        if (!need(off, sizeof(pd_rule))) return false;
        if (!rules_.add(off, seen_)) return true;
        pd_rule r;
        std::memcpy(&r, base_ + off, sizeof r);
        if (!mask(off, sizeof(pd_rule), r.flags)) return false;
        if (!pd_is_none(r.group) && !group(r.group)) return false;
        return text(r.name);
    }

    bool group(uint64_t off) {
        if (!need(off, sizeof(pd_group))) return false;
        pd_group g;
        std::memcpy(&g, base_ + off, sizeof g);
        if ((g.flags & kPdGroupNamed) == 0) return true;
        if (!need(off, sizeof(pd_group_name))) return false;
        return text(load<uint64_t>(base_ + off + offsetof(pd_group_name, name)));
    }

    const unsigned char *base_;
    uint64_t size_;
    uint64_t budget_;
    uint64_t words_ = 1;
    bool gates_ = false;  // kPdScanGates
    db_check result_;
    // Hyperscan databases, function records, exclusions and rules met, under
    // kinds of their own.
    seen_table seen_;
    // Rules and exclusions, which the compiler writes and lists in ascending
    // order: most are met in that order.
    ascending_seen rules_{seen_table::kind::pd_rule};
    ascending_seen exclusions_{seen_table::kind::pd_exclusion};
    bool sum_databases_;
    text_checker texts_;
};

}  // namespace

db_check validate_pd_database(const unsigned char *base, uint64_t size, bool bytes_verified) {
    if (base == nullptr) return {db_fault::pd_header, 0};
    try {
        return pd_checker(base, size, bytes_verified).run();
    } catch (const std::bad_alloc &) {
        return {db_fault::offset, 0};
    }
}

}  // namespace vrex
