// Internal parts of the captured request environment. Owned by env.cpp.
#pragma once

namespace vrex {

// Appends the captured entries of a NUL-separated environment file (the
// format of /proc/self/environ) to the request environment list.
void capture_environment_file(const char *path);

// Empties the request environment list and clears its error flag.
void global_server_reset_for_tests();

}  // namespace vrex
