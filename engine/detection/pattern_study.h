// Per-process study data (with JIT code where PCRE can make it) of the region
// database's stored patterns, made at load for the quick runs of
// pcre_matches: a run with start optimisations that rules a subject out
// before the run with the asked options. The image itself is only read.
#pragma once

#include <pcre.h>

#include "database/records.h"

namespace vrex::detect {

// Studies the patterns of every rule of root's groups (null: forgets all).
void study_patterns(const vrex_global_data *root) noexcept;
void forget_studied_patterns() noexcept;

// The study data made for code, or null.
const pcre_extra *studied(const void *code) noexcept;

}  // namespace vrex::detect
