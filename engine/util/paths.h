// Path texts: lexical normalisation, joining to a base, resolution by the
// kernel.
#pragma once

#include "vrex.h"

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
char *resolve_path(const char *src, char *dst);
char *realpath_local(const char *path, const char *base, char *dst, int size);
int translate_to_real_path(const char *path, const char *base, char *out, int size);

}  // namespace vrex
