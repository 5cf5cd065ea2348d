// The compiled pattern database (.rules.v2): choosing, mapping and checking
// the file, its Hyperscan scratch, and the enumeration of hooked functions.
#include "database/pd_database.h"

#include "database/layout.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "database/loader.h"
#include "database/pd_checksum.h"
#include "database/validate.h"
#include "util/data_root.h"
#include "util/db_file.h"
#include "util/unique_fd.h"
#include "vrex.h"

namespace {

vrex::PdMapping &mapping() { return vrex::loaded_database().pd; }

// Fixed header of an in-memory Hyperscan 5.x database (magic, version,
// length, platform, CRC, bytecode offset, padding); hs_database_size()
// reads inside it before it knows the database's length.
constexpr uint64_t kHsDbHeaderBytes = 104;

// Hyperscan sizes a scratch from the database's own bytecode, which it
// trusts: a damaged database that still passes its checks can ask for any
// amount (one asked for 124 GB). While init grows the scratch, allocations
// above this are refused, and so is the file. The scratch of the public rule
// set's PHP rules, over every PHP function, is 52 KB.
constexpr std::size_t kMaxScratchBytes = std::size_t{256} << 20;
bool g_scratch_refused = false;

void *capped_scratch_alloc(std::size_t n) {
    if (n > kMaxScratchBytes) {
        g_scratch_refused = true;
        return nullptr;
    }
    return std::malloc(n);
}

// The capped allocator for the lifetime of the object; Hyperscan's default
// (malloc and free) again afterwards, so that a scratch made here is freed
// by hs_free_scratch as usual.
class capped_scratch_allocation {
  public:
    capped_scratch_allocation() {
        g_scratch_refused = false;
        hs_set_scratch_allocator(capped_scratch_alloc, std::free);
    }
    ~capped_scratch_allocation() { hs_set_scratch_allocator(nullptr, nullptr); }
    capped_scratch_allocation(const capped_scratch_allocation &) = delete;
    capped_scratch_allocation &operator=(const capped_scratch_allocation &) = delete;
    bool refused() const { return g_scratch_refused; }
};

class unique_mapping {
  public:
    unique_mapping(void *p, size_t n) : p_(p), n_(n) {}
    unique_mapping(const unique_mapping &) = delete;
    unique_mapping &operator=(const unique_mapping &) = delete;
    ~unique_mapping() {
        if (p_ != MAP_FAILED && p_ != nullptr) ::munmap(p_, n_);
    }
    bool ok() const { return p_ != MAP_FAILED && p_ != nullptr; }
    const unsigned char *get() const { return static_cast<const unsigned char *>(p_); }
    void release() { p_ = nullptr; }

  private:
    void *p_;
    size_t n_;
};

void release_database() { mapping().release(); }

// Walks the none-terminated u64 table at table_off of the mapping [base,
// base + size), calling fn(element) for each element before the terminator.
// False when the table (terminator included) does not lie inside the
// mapping or fn refuses an element.
template <class Fn>
bool walk_table(const unsigned char *base, uint64_t size, uint64_t table_off, Fn fn) {
    if (pd_is_none(table_off)) return true;
    for (uint64_t pos = table_off;; pos += 8) {
        if (pos > size || size - pos < 8) return false;
        const uint64_t element = pd_load_u64(base + pos);
        if (pd_is_none(element)) return true;
        if (!fn(element)) return false;
    }
}

bool fits(uint64_t size, uint64_t off, uint64_t len) { return off <= size && len <= size - off; }

// Structural check of a mapped file: the header, the bitset template, the
// tables of databases and functions, the function records they name and
// every Hyperscan database of hs_db_table must lie inside the mapping.
// Fills dbs with the offsets of the Hyperscan databases.
bool check_file(const unsigned char *base, uint64_t size, std::vector<uint64_t> &dbs) {
    if (size < sizeof(pd_header)) return false;
    pd_header h;
    std::memcpy(&h, base, sizeof h);
    if (h.magic != kPdMagic || h.version != kPdVersion) return false;
    // A bit set is at most as large as the file, which holds its template.
    if (h.bitset_words > 0 && uint64_t(h.bitset_words) * 8 > size) return false;
    if (h.bitset_words >= 1 && !pd_is_none(h.bitset_template) &&
        !fits(size, h.bitset_template, uint64_t(h.bitset_words) * 8))
        return false;

    const bool dbs_ok = walk_table(base, size, h.hs_db_table, [&](uint64_t off) {
        if (off % 8 != 0 || !fits(size, off, kHsDbHeaderBytes)) return false;
        size_t db_size = 0;
        auto *db = reinterpret_cast<const hs_database_t *>(base + off);
        if (hs_database_size(db, &db_size) != HS_SUCCESS) return false;
        if (!fits(size, off, db_size)) return false;
        dbs.push_back(off);
        return true;
    });
    if (!dbs_ok) return false;

    auto record_fits = [&](uint64_t off) { return fits(size, off, sizeof(pd_func_record)); };
    if (!pd_is_none(h.open_func) && !record_fits(h.open_func)) return false;
    if (!pd_is_none(h.rinit_func) && !record_fits(h.rinit_func)) return false;
    if (!walk_table(base, size, offsetof(pd_header, funcs), record_fits)) return false;

    std::sort(dbs.begin(), dbs.end());
    dbs.erase(std::unique(dbs.begin(), dbs.end()), dbs.end());
    return true;
}

int init_database() {
    pd_candidate_paths paths;
    pd_resolve_candidates(paths);
    struct stat st_primary {
    }, st_secondary{};
    const bool has_primary = ::stat(paths.primary, &st_primary) == 0;
    const bool has_secondary = ::stat(paths.secondary, &st_secondary) == 0;
    if (!has_primary && !has_secondary) return 0;
    const char *chosen = paths.primary;
    if (!has_primary || (has_secondary && st_primary.st_mtim.tv_sec < st_secondary.st_mtim.tv_sec))
        chosen = paths.secondary;
    vrex::loaded_database().choose_path(chosen);

    if (hs_valid_platform() != HS_SUCCESS) return 0;
    release_database();

    vrex::unique_fd fd = vrex::open_db_file(chosen);
    if (fd.get() < 0) return 0;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < sizeof(pd_header)) return 0;
    unique_mapping map(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0), size);
    if (!map.ok()) return 0;
    // The file is used as it is mapped: it is checked against the manifest
    // and its own checksum in the mapping, before anything else reads it.
    // A file the manifest verified is the compiler's, checksum and all: its
    // own checksum is not summed a second time.
    const vrex::db_file_check checked = vrex::verify_db_file(
        chosen, fd.get(), {reinterpret_cast<const std::byte *>(map.get()), size});
    if (checked == vrex::db_file_check::refused) return 0;
    if (checked != vrex::db_file_check::verified && !pd_checksum_matches(map.get(), size)) {
        vrex::note_db_error(chosen, "its checksum does not match its contents");
        return 0;
    }

    std::vector<uint64_t> dbs;
    // Every byte was summed above (the manifest's checksum or the file's).
    if (!check_file(map.get(), size, dbs) ||
        !vrex::validate_pd_database(map.get(), size, /*bytes_verified=*/true))
        return 0;

    // Every database of hs_db_table, in table order, grows the one scratch.
    // Hyperscan checks each database's alignment and CRC here: a damaged
    // database refuses the whole file, and so does one that asks for an
    // absurd scratch; only a real lack of memory leaves the database in use
    // without scratch.
    hs_scratch_t *scratch = nullptr;
    hs_error_t err = HS_SUCCESS;
    bool absurd_scratch = false;
    const pd_header *h = reinterpret_cast<const pd_header *>(map.get());
    {
        const capped_scratch_allocation capped;
        walk_table(map.get(), size, h->hs_db_table, [&](uint64_t off) {
            err = hs_alloc_scratch(reinterpret_cast<const hs_database_t *>(map.get() + off),
                                   &scratch);
            return err == HS_SUCCESS;
        });
        absurd_scratch = capped.refused();
    }
    if (err != HS_SUCCESS) {
        if (scratch != nullptr) hs_free_scratch(scratch);
        scratch = nullptr;
        if (err != HS_NOMEM || absurd_scratch) return 0;
    }

    // A wide bit set is made once here: a scan never allocates.
    if (h->bitset_words > kPdStackBitsetWords) {
        try {
            mapping().wide_bitset.assign(static_cast<size_t>(h->bitset_words), 0);
        } catch (const std::bad_alloc &) {
            if (scratch != nullptr) hs_free_scratch(scratch);
            return 0;
        }
    }

    vrex::PdMapping &pd = mapping();
    pd.checked_dbs = std::move(dbs);
    pd.checked_base = map.get();
    pd.base = map.get();
    pd.size = size;
    pd.fd = fd.release();
    pd.scratch = scratch;
    map.release();
    return 1;
}

}  // namespace

const char *pd_string(uint64_t off) {
    if (pd_is_none(off) || off >= pd_size) return nullptr;
    const void *nul = std::memchr(pd_base + off, '\0', pd_size - off);
    return nul != nullptr ? reinterpret_cast<const char *>(pd_base + off) : nullptr;
}

const hs_database_t *pd_hs_database(uint64_t off) {
    const vrex::PdMapping &pd = mapping();
    if (pd.base == nullptr || pd.base != pd.checked_base || pd_is_none(off) ||
        !std::binary_search(pd.checked_dbs.begin(), pd.checked_dbs.end(), off))
        return nullptr;
    return reinterpret_cast<const hs_database_t *>(pd_base + off);
}

namespace {

// Whether any of the len bytes at data is one that needs marks (a gate's bytes).
bool holds_any(const uint8_t *needs, const char *data, uint64_t len) {
    const auto *d = reinterpret_cast<const unsigned char *>(data);
    uint64_t i = 0;
    for (; i + 8 <= len; i += 8) {
        if ((needs[d[i]] | needs[d[i + 1]] | needs[d[i + 2]] | needs[d[i + 3]] | needs[d[i + 4]] |
             needs[d[i + 5]] | needs[d[i + 6]] | needs[d[i + 7]]) != 0)
            return true;
    }
    for (; i < len; ++i)
        if (needs[d[i]] != 0) return true;
    return false;
}

}  // namespace

const hs_database_t *pd_scan_database(uint64_t off, const char *data, uint64_t len) {
    const hs_database_t *db = pd_hs_database(off);
    if (db == nullptr) return nullptr;
    const unsigned char *gate = off >= sizeof(pd_scan_gate)
                                    ? pd_at(off - sizeof(pd_scan_gate), sizeof(pd_scan_gate))
                                    : nullptr;
    if (gate == nullptr ||
        (vrex::storage::load<uint32_t>(pd_base + offsetof(pd_header, flags)) & kPdScanGates) == 0)
        return db;
    const uint64_t rest = vrex::storage::load<uint64_t>(gate + offsetof(pd_scan_gate, rest_db));
    if (rest == off || holds_any(gate + offsetof(pd_scan_gate, needs), data, len)) return db;
    if (pd_is_none(rest)) return nullptr;
    const hs_database_t *rest_db = pd_hs_database(rest);
    return rest_db != nullptr ? rest_db : db;
}

uint64_t pd_generation() { return mapping().generation; }

uint64_t *pd_wide_bitset() {
    std::vector<uint64_t> &bits = mapping().wide_bitset;
    return bits.empty() ? nullptr : bits.data();
}

void vrex::PdMapping::release() noexcept {
    if (scratch != nullptr) hs_free_scratch(scratch);
    if (base != nullptr) ::munmap(const_cast<unsigned char *>(base), size);
    if (fd != -1) ::close(fd);
    scratch = nullptr;
    base = nullptr;
    size = 0;
    fd = -1;
    checked_dbs.clear();
    checked_dbs.shrink_to_fit();
    checked_base = nullptr;
    wide_bitset.clear();
    wide_bitset.shrink_to_fit();
    ++generation;
}

void pd_database_reset_for_tests() {
    release_database();
    pd_primary_path = nullptr;
    pd_secondary_path = nullptr;
}

void pd_resolve_candidates(pd_candidate_paths &c) {
    c.primary = pd_primary_path != nullptr
                    ? pd_primary_path
                    : vrex::data_path(c.primary_buf, sizeof c.primary_buf, vrex::layout::kPdA);
    c.secondary = pd_secondary_path != nullptr
                      ? pd_secondary_path
                      : vrex::data_path(c.secondary_buf, sizeof c.secondary_buf, vrex::layout::kPd);
}

void pd_database_set_paths(const char *primary, const char *secondary) {
    if (primary != nullptr) pd_primary_path = primary;
    if (secondary != nullptr) pd_secondary_path = secondary;
}

int pd_database_map() {
    try {
        return init_database();
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

void pd_database_release() { release_database(); }
