// The engine's data root: every fixed path lies under it.
#pragma once

#include "vrex.h"

#include <cstddef>
#include <string_view>

namespace vrex {

// Writes the data root followed by rel into out (size bytes, NUL-terminated,
// truncated to fit) and returns out. rel is relative to the root, without a
// leading '/', e.g. ".rules" or "sigs/PA_RULES_VERSION/.rules".
const char *data_path(char *out, std::size_t size, std::string_view rel);

}  // namespace vrex

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
void set_data_root(const char *dir);
const char *get_data_root();

}  // namespace vrex
