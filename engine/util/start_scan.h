// The first byte of a subject that belongs to a set of bytes, found with
// Hyperscan's vectorised class scan: a quick run starts its JIT code there
// instead of stepping over every byte before it (util/regex.h).
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>

struct hs_database;

namespace vrex::regex {

class StartScan {
  public:
    // A scan for the bytes of set, or null where Hyperscan cannot make one
    // (an empty or full set needs none).
    static StartScan *make(const std::bitset<256> &set) noexcept;
    static void free(StartScan *scan) noexcept;

    // The offset of the first byte of subject in the set, subject.size()
    // where there is none, or no answer where the scan cannot run (memory).
    std::optional<std::size_t> first(std::string_view subject) const noexcept;

  private:
    explicit StartScan(hs_database *db) : db_(db) {}
    hs_database *db_;
};

}  // namespace vrex::regex
