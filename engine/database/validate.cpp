// Names of the validation faults (see validate.h); the walks are in
// validate_region.cpp and validate_pd.cpp.
#include "database/validate.h"

namespace vrex {

// Returns string literals, so the result is never null, stays valid for the life of the program
// and must not be freed.
const char *db_fault_name(db_fault fault) {
    // The switch has no default on purpose of coverage: a compiler that warns about unhandled
    // enumerators can then point out a fault kind added without a name here.
    switch (fault) {
        case db_fault::none:
            return "none";
        case db_fault::region_header:
            return "region header";
        case db_fault::pointer_table:
            return "pointer table";
        case db_fault::record:
            return "record";
        case db_fault::text:
            return "text";
        case db_fault::chain:
            return "chain";
        case db_fault::pattern:
            return "pattern";
        case db_fault::study:
            return "study data";
        case db_fault::map:
            return "map";
        case db_fault::set:
            return "set";
        case db_fault::fp_set:
            return "false-positive set";
        case db_fault::overlap:
            return "overlap with a written field";
        case db_fault::pd_header:
            return "pattern database header";
        case db_fault::offset:
            return "offset";
        case db_fault::bitset:
            return "bit set";
        case db_fault::hs_database:
            return "Hyperscan database";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from a stray
    // integer.
    return "unknown";
}

}  // namespace vrex
