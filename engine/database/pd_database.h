// Process-wide state of the compiled pattern database (.rules.v2): the
// mapping and its one Hyperscan scratch. Owned by pd_database.cpp.
#pragma once

#include <hs/hs.h>

#include <cstdint>

#include "database/records.h"

extern const char *pd_primary_path;    // null: <data root>sigs/PA_RULES_VERSION/.rules.v2
extern const char *pd_secondary_path;  // null: <data root>.rules.v2
extern const unsigned char *pd_base;   // mapping, or null
extern uint64_t pd_size;
extern int pd_fd;
extern hs_scratch_t *pd_scratch;

// The mapped header, or null when nothing is mapped.
inline const pd_header *pd_get_header() {
    return reinterpret_cast<const pd_header *>(pd_base);
}
