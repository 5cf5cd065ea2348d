// The hooked functions of the loaded database, found by name.
#pragma once

#include "database/records.h"

namespace vrex {

// A hooked function as the enumeration reports it: its three info bytes
// (mnemonic letter, two info bytes; all zero for a function without a
// letter) and its compiled pattern database record (null in the region
// form).
struct HookedFunction {
    unsigned char info[3] = {0, 0, 0};
    const pd_func_record *record = nullptr;
};

// Looks name up in the loaded database: the compiled pattern database's
// function records, else the region form's function dictionaries. False
// when the database does not hook name (or nothing is loaded).
bool find_hooked_function(const char *name, HookedFunction &out);

}  // namespace vrex
