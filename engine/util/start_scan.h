// The first byte of a subject that belongs to a set of bytes, found with
// Hyperscan's vectorised class scan: a quick run starts its JIT code there
// instead of stepping over every byte before it (util/regex.h).
#pragma once

#include <bitset>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

struct hs_database;

namespace vrex::regex {

class StartScan {
  public:
    // A scan for the bytes of set, or null (an empty or full set needs none).
    // Its Hyperscan database is compiled at its first scan, so that forms
    // that never see a long subject cost no compile.
    static StartScan *make(const std::bitset<256> &set) noexcept;
    static void free(StartScan *scan) noexcept;

    // The offset of the first byte of subject in the set, subject.size()
    // where there is none, or no answer where the scan cannot run (memory,
    // a database Hyperscan refused).
    std::optional<std::size_t> first(std::string_view subject) const noexcept;

  private:
    explicit StartScan(const std::bitset<256> &set) : set_(set) {}
    ~StartScan();
    const hs_database *database() const noexcept;

    const std::bitset<256> set_;
    mutable std::once_flag compiled_;
    mutable hs_database *db_ = nullptr;
};

}  // namespace vrex::regex
