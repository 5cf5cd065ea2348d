// Scan gates of the compiled pattern database (pd_scan_gate in
// engine/database/records.h): which bytes a match of an expression needs, so
// that a scan over bytes holding none of them can leave the expression out.
#pragma once

#include <bitset>
#include <optional>
#include <string>

namespace vrex::build::pd {

using ByteSet = std::bitset<256>;

// A set of bytes of which every string the expression (regex with Hyperscan
// flags hs_flags) matches holds at least one; nullopt when none is known: the
// expression can match the empty string, is confirmed (its prefilter form
// matches more), uses UTF-8 or Unicode properties, or uses syntax the regex
// tree does not model.
std::optional<ByteSet> needed_bytes(const std::string &regex, unsigned hs_flags);

// Whether a gate on set pays: it holds only bytes that ordinary text, names
// and paths seldom hold (no letter, digit, space or any of "_-./"), and few
// of them. Most subjects then pass over the expression.
bool worth_gating(const ByteSet &set);

}  // namespace vrex::build::pd
