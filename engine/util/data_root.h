// The engine's data root: every fixed path lies under it.
#pragma once

#include <cstddef>
#include <string_view>

namespace vrex {

// Writes the data root followed by rel into out (size bytes, NUL-terminated,
// truncated to fit) and returns out. rel is relative to the root, without a
// leading '/', e.g. ".rules" or "sigs/PA_RULES_VERSION/.rules".
const char *data_path(char *out, std::size_t size, std::string_view rel);

}  // namespace vrex
