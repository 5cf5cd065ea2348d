// Bounds of a restored region image, for walks over records that must not
// leave the image (a corrupt image may hold pointers that lead anywhere).
#pragma once

#include <cstdint>

namespace vrex {

struct RegionSpan {
    std::uintptr_t base = 0;
    std::uint64_t size = 0;  // 0: unbounded (the records' origin is not known)

    bool bounded() const { return size != 0; }

    // True when [p, p + n) lies inside the region (always true when unbounded).
    bool contains(const void *p, std::uint64_t n) const {
        if (!bounded()) return true;
        auto a = reinterpret_cast<std::uintptr_t>(p);
        return a >= base && n <= size && a - base <= size - n;
    }

    // Upper bound on the length of a chain of distinct records of rec_size
    // bytes inside the region: a longer chain must run in a cycle.
    std::uint64_t max_chain(std::uint64_t rec_size) const {
        return bounded() ? size / (rec_size ? rec_size : 1) : UINT64_MAX;
    }
};

// The span of an initialised region (its header's size); unbounded for null.
RegionSpan region_span(const void *region);

}  // namespace vrex
