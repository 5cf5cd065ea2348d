/*
 * Finds the first byte of a subject that belongs to a set, by compiling the set into a single
 * Hyperscan character class and stopping the scan at its first report. A scan takes the object's
 * database, compiled once, and the calling thread's scratch, then turns the reported end into an
 * offset. Failure gives nullopt, distinct from subject.size() for no such byte.
 */
#include "util/start_scan.h"

#include <hs/hs.h>

#include <cstdio>
#include <new>
#include <string>

namespace vrex::regex {
namespace {

// The calling thread's scratch, grown for every scan it runs (freed when the
// thread ends).
struct ThreadScratch {
    hs_scratch_t *scratch = nullptr;
    ~ThreadScratch() {
        if (scratch != nullptr) hs_free_scratch(scratch);
    }
};

hs_scratch_t *scratch_for(const hs_database_t *db) {
    static thread_local ThreadScratch own;
    if (hs_alloc_scratch(db, &own.scratch) != HS_SUCCESS) return nullptr;
    return own.scratch;
}

int stop_at_first(unsigned int, unsigned long long, unsigned long long to, unsigned int,
                  void *context) {
    *static_cast<unsigned long long *>(context) = to;
    return 1;  // stop the scan
}

}  // namespace

StartScan *StartScan::make(const std::bitset<256> &set) noexcept {
    if (set.none() || set.all()) return nullptr;
    return new (std::nothrow) StartScan(set);
}

void StartScan::free(StartScan *scan) noexcept { delete scan; }

StartScan::~StartScan() {
    if (db_ != nullptr) hs_free_database(db_);
}

const hs_database *StartScan::database() const noexcept {
    try {
        std::call_once(compiled_, [this] {
            std::string cls = "[";
            for (std::size_t b = 0; b < 256; ++b) {
                if (!set_.test(b)) continue;
                char hex[8];
                // Hex escapes keep bytes such as ']' or '^' from acting as class syntax: 0x5d
                // becomes \x5d.
                std::snprintf(hex, sizeof hex, "\\x%02zx", b);
                cls += hex;
            }
            cls += "]";
            hs_compile_error_t *error = nullptr;
            if (hs_compile(cls.c_str(), HS_FLAG_SINGLEMATCH, HS_MODE_BLOCK, nullptr, &db_,
                           &error) != HS_SUCCESS) {
                hs_free_compile_error(error);
                // A refused compile still completes the once_flag, so it is not retried and later
                // calls get null; an exception leaves the flag open for another try.
                db_ = nullptr;
            }
        });
    } catch (...) {
        return nullptr;  // the flag could not be taken, or no memory: no scan
    }
    return db_;
}

std::optional<std::size_t> StartScan::first(std::string_view subject) const noexcept {
    // hs_scan takes its length as an unsigned int.
    if (subject.size() > 0xffffffffu) return std::nullopt;
    const hs_database_t *db = database();
    if (db == nullptr) return std::nullopt;
    hs_scratch_t *scratch = scratch_for(db);
    if (scratch == nullptr) return std::nullopt;
    unsigned long long to = 0;
    const hs_error_t rc = hs_scan(db, subject.data(), static_cast<unsigned>(subject.size()), 0,
                                  scratch, stop_at_first, &to);
    if (rc == HS_SUCCESS) return subject.size();  // no byte of the set
    // Hyperscan reports the offset after the match: a byte at offset 4 gives to = 5.
    if (rc == HS_SCAN_TERMINATED && to >= 1 && to <= subject.size()) return to - 1;
    return std::nullopt;
}

}  // namespace vrex::regex
