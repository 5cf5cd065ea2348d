// vrex_is_valid_ptr: does the page holding an address exist in this process?
//
// The answer is cached as one range of pages, from the lowest to the highest
// page found mapped so far; any page inside the range is taken as mapped
// without asking the kernel. The bounds only ever widen. They are relaxed
// atomics: each caller reads each bound once, and because both bounds only
// move outwards, the range it sees lies inside a range that really was
// cached at some moment, so concurrent callers get the same answers as
// callers taking turns.
#include "util/valid_ptr.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "vrex.h"

namespace {

constexpr uint64_t kNoLowest = ~uint64_t{0};
constexpr int kMaxRetries = 1000;  // EAGAIN answers before giving up

std::atomic<uint64_t> g_page_size{0};
std::atomic<uint64_t> g_page_mask{0};
std::atomic<uint64_t> g_lowest{kNoLowest};
std::atomic<uint64_t> g_highest{0};

uint64_t page_mask() {
    uint64_t mask = g_page_mask.load(std::memory_order_relaxed);
    if (mask != 0) return mask;
    const long size = sysconf(_SC_PAGESIZE);
    const uint64_t page = size > 0 ? static_cast<uint64_t>(size) : 4096;
    mask = ~page + 1;  // two's complement negation
    g_page_size.store(page, std::memory_order_relaxed);
    g_page_mask.store(mask, std::memory_order_relaxed);
    return mask;
}

void widen(uint64_t page) {
    uint64_t low = g_lowest.load(std::memory_order_relaxed);
    while (page < low && !g_lowest.compare_exchange_weak(low, page, std::memory_order_relaxed)) {
    }
    uint64_t high = g_highest.load(std::memory_order_relaxed);
    while (page > high && !g_highest.compare_exchange_weak(high, page, std::memory_order_relaxed)) {
    }
}

}  // namespace

namespace vrex {

void reset_valid_ptr_cache() {
    g_page_size.store(0, std::memory_order_relaxed);
    g_page_mask.store(0, std::memory_order_relaxed);
    g_lowest.store(kNoLowest, std::memory_order_relaxed);
    g_highest.store(0, std::memory_order_relaxed);
}

}  // namespace vrex

namespace vrex {

int is_valid_ptr(const void *p) {
    const uint64_t mask = page_mask();
    const uint64_t page = reinterpret_cast<uintptr_t>(p) & mask;
    if (page == 0) return 0;
    if (g_lowest.load(std::memory_order_relaxed) <= page &&
        page <= g_highest.load(std::memory_order_relaxed))
        return 1;
    // The page size is taken from the mask this call read, never from a
    // second load that another thread may not have published yet.
    const auto length = static_cast<std::size_t>(~mask + 1);
    unsigned char resident;
    const int saved_errno = errno;
    int mapped = 0;
    for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
        if (mincore(reinterpret_cast<void *>(static_cast<uintptr_t>(page)), length, &resident) ==
            0) {
            mapped = 1;
            break;
        }
        if (errno != EAGAIN) break;
    }
    errno = saved_errno;
    if (mapped) widen(page);
    return mapped;
}

}  // namespace vrex
