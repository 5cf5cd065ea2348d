// Internal parts of the settings: the internal configuration and the test
// flag (config.cpp); the reset of the current script and the settings it
// comes with (script.cpp).
#pragma once

#include "vrex.h"

#include "shared-storage/string_map.h"

// Key text -> inline value text (the value's bytes and its NUL).
extern vrex_typed_map vrex_internal_config;
extern int vrex_test_env;  // set only by tests; vrex_check_test_enabled clears it

namespace vrex {

// Clears the current script and its whitelist entry, closes the malware
// directory and forgets it, clears the test flag.
void script_reset_for_tests();

}  // namespace vrex

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
void free_internal_config();
void read_internal_config(const char *path);
const char *get_config_key(const char *key);
void check_test_enabled();
int is_test_env_enabled();

}  // namespace vrex
