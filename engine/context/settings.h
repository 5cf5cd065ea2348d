// Internal parts of the settings and the current script. Owned by
// script.cpp (current script, malware directory, test flag) and config.cpp
// (internal configuration).
#pragma once

#include "shared-storage/string_map.h"

// Key text -> inline value text (the value's bytes and its NUL).
extern vrex_typed_map vrex_internal_config;

namespace vrex {

// Clears the current script and its whitelist entry, closes the malware
// directory and forgets it, clears the test flag.
void script_reset_for_tests();

}  // namespace vrex
