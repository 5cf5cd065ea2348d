// SHA-256 as 64 lowercase hex characters, through a path that avoids the
// per-call algorithm fetch of OpenSSL 3's one-shot SHA256().
#pragma once

#include <cstddef>

namespace vrex {

// Writes 64 hex characters (no NUL) into out.
void sha256_hex(const void *data, std::size_t len, char *out);

}  // namespace vrex
