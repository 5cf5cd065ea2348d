// The hooked functions of the loaded database, found by name.
#pragma once

#include "database/records.h"
#include "vrex.h"

namespace vrex {

// A hooked function as the enumeration reports it: its three info bytes
// (mnemonic letter, two info bytes; all zero for a function without a
// letter) and its compiled pattern database record (null in the region
// form).
struct HookedFunction {
    unsigned char info[3] = {0, 0, 0};
    const pd_func_record *record = nullptr;
};

// Looks name up among the loaded compiled pattern database's function
// records. False when it has none of that name (or none is loaded).
bool find_pd_function(const char *name, HookedFunction &out);
// Looks name up in the bound region database's function dictionaries (the
// second set gives no info bytes). False when neither holds name.
bool find_region_function(const char *name, HookedFunction &out);

// The function enumerations of vrex_pd_database_func_foreach and
// vrex_func_foreach, with their results.
int for_each_pd_function(vrex_func_callback callback);
int for_each_function(vrex_func_callback callback);

// Copies the three info bytes of name from the region database's function
// dictionary into info; false when it has no such function (or none is
// bound).
bool hooked_info(const char *name, unsigned char *info);

// The parameter checks asked for by a function's info bytes (the third byte,
// a digit: the mask of vrex_param_check); 0 for none or no info.
inline int param_check_flags(const unsigned char *info) { return info ? info[2] - '0' : 0; }

// The info bytes of a compiled pattern database function record.
inline void pd_record_info(const pd_func_record &record, unsigned char info[3]) {
    pd_function_info(record.letter, record.flags, info);
}

}  // namespace vrex
