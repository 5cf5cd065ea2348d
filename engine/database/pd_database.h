// The compiled pattern database (.rules.v2): its mapping and its one
// Hyperscan scratch, fields of the loaded database written only by
// pd_database.cpp.
//
// Everything the engine follows inside the mapping goes through the bounded
// accessors below: an offset that is none, or whose bytes do not lie wholly
// inside the mapping, yields null.
#pragma once

#include <hs/hs.h>

#include <cstdint>
#include <cstring>

#include "database/loaded_database.h"
#include "database/records.h"
#include "shared-storage/storage_bytes.h"

// Fields of the loaded database's mapping (database/loaded_database.h).
inline const char *&pd_primary_path =
    vrex::loaded_database().pd.primary_path;  // null: <data root>sigs/PA_RULES_VERSION/.rules.v2
inline const char *&pd_secondary_path =
    vrex::loaded_database().pd.secondary_path;  // null: <data root>.rules.v2
inline const unsigned char *&pd_base = vrex::loaded_database().pd.base;  // mapping, or null
inline uint64_t &pd_size = vrex::loaded_database().pd.size;
inline int &pd_fd = vrex::loaded_database().pd.fd;
inline hs_scratch_t *&pd_scratch = vrex::loaded_database().pd.scratch;

// Match bit sets of up to this many words (4096 bits, 512 bytes) live on the
// scan's stack; a wider one, which a database asks for with more patterns,
// uses the per-process bit set that init sizes from the file.
inline constexpr int kPdStackBitsetWords = 64;

// The per-process bit set of the mapped database, or null when its bit set
// fits the stack (or nothing is mapped). It holds the header's bitset_words
// words, and serves one scan at a time, as the scratch does.
uint64_t *pd_wide_bitset();

// Changes whenever a database is mapped or released: data that a process
// derives from the mapping is good while the generation stays.
uint64_t pd_generation();

// The mapped header, or null when nothing is mapped.
inline const pd_header *pd_get_header() { return reinterpret_cast<const pd_header *>(pd_base); }

// The len bytes at file offset off, or null when off is none or the bytes do
// not lie inside the mapping.
inline const unsigned char *pd_at(uint64_t off, uint64_t len) {
    if (pd_is_none(off) || off > pd_size || len > pd_size - off) return nullptr;
    return pd_base + off;
}

// File offset of p when the len bytes at p lie inside the mapping, else none.
inline uint64_t pd_offset_of(const void *p, uint64_t len) {
    if (pd_base == nullptr || p == nullptr) return kPdNone;
    const auto a = reinterpret_cast<uintptr_t>(p);
    const auto b = reinterpret_cast<uintptr_t>(pd_base);
    if (a < b || a - b > pd_size || len > pd_size - (a - b)) return kPdNone;
    return a - b;
}

// Unaligned little-endian load of a u64 inside the mapping.
inline uint64_t pd_load_u64(const unsigned char *p) { return vrex::storage::load<uint64_t>(p); }

// Element i of the u64 array at file offset table; none when the element
// does not lie inside the mapping.
inline uint64_t pd_table_entry(uint64_t table, uint64_t i) {
    if (pd_is_none(table) || table > pd_size || i > (pd_size - table) / 8) return kPdNone;
    const unsigned char *p = pd_at(table + i * 8, 8);
    return p ? pd_load_u64(p) : kPdNone;
}

// The NUL-terminated text at file offset off, or null when off is none or
// the text is not terminated inside the mapping.
const char *pd_string(uint64_t off);

// The Hyperscan database at file offset off when it is one of the databases
// of hs_db_table checked at init, else null.
const hs_database_t *pd_hs_database(uint64_t off);

// The database that a scan of the len bytes at data runs for the function's
// scan database at file offset off. In a file with scan gates
// (kPdScanGates): when the bytes hold none of the gate's bytes, its rest (null
// when nothing else can match); otherwise, and for a gate or rest that does
// not lie inside the mapping, the database itself. Null when off names no
// database checked at init. Either choice reports the same matches.
const hs_database_t *pd_scan_database(uint64_t off, const char *data, uint64_t len);

// Calls visit with the open function's record, then with each record of the
// function table, until visit returns true; returns whether it did. Records
// that do not lie inside the mapping are passed over.
template <typename Visit>
bool pd_visit_functions(const pd_header *h, Visit &&visit) {
    auto record = [](uint64_t off) {
        return reinterpret_cast<const pd_func_record *>(pd_at(off, sizeof(pd_func_record)));
    };
    if (!pd_is_none(h->open_func))
        if (const pd_func_record *rec = record(h->open_func); rec != nullptr && visit(rec))
            return true;
    for (uint64_t i = 0;; ++i) {
        const uint64_t off = pd_table_entry(offsetof(pd_header, funcs), i);
        if (pd_is_none(off)) return false;
        if (const pd_func_record *rec = record(off); rec != nullptr && visit(rec)) return true;
    }
}

// The two candidate files in force: the paths set by
// vrex_pd_set_v2_database_paths, else their defaults under the data root.
struct pd_candidate_paths {
    char primary_buf[VREX_PATH_MAX];
    char secondary_buf[VREX_PATH_MAX];
    const char *primary;
    const char *secondary;
};
void pd_resolve_candidates(pd_candidate_paths &c);

// The candidate files (vrex_pd_set_v2_database_paths): a null path keeps
// the one in force.
void pd_database_set_paths(const char *primary, const char *secondary);
// Chooses the newer candidate, maps and checks it and makes its scratch, as
// vrex_pd_database_init documents: 1 when a database is mapped, else 0.
int pd_database_map();
// Frees the scratch, unmaps, closes (vrex_pd_database_deinit).
void pd_database_release();

// Tests: closes the database and restores the default paths.
void pd_database_reset_for_tests();
