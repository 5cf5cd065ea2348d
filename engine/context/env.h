// Internal parts of the captured request environment. Owned by env.cpp.
#pragma once

#include "vrex.h"

namespace vrex {

// Appends the captured entries of a NUL-separated environment file (the
// format of /proc/self/environ) to the request environment list.
void capture_environment_file(const char *path);

// Empties the request environment list and clears its error flag.
void global_server_reset_for_tests();

}  // namespace vrex

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
void clean_global_server();
void init_global_server_no_env();
void init_global_server();
void add_value_to_global_server(const char *value, int32_t len);
vrex_func_params *get_global_server();
const char *env_filter_check(const char *name, uint32_t len);
int need_save_env_variable(const char *entry, int32_t len);
uint8_t env_gencrc(const char *text);
char *getenv(const char *name, const char *fallback);

}  // namespace vrex
