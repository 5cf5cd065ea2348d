// The paths a call opens, as PHP will open them, given to the rules beside
// the parameters as the call spelled them.
#pragma once

#include <cstdint>

namespace vrex::detect {

// Bit i set: parameter i of the PHP function name (any case) is a file name
// the function opens; 0 for other functions.
uint32_t path_params_of(const char *name);

// For each path parameter of function_name in the parameter slots whose
// opened path (opened_path) is spelled differently, appends that path as
// one more slot while slots remain. A relative name is joined to cwd, or to
// the process's working directory when cwd is null (read only then).
void add_opened_paths(const char *function_name, const char *cwd);

}  // namespace vrex::detect
