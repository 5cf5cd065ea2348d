// Path texts: lexical normalisation, joining to a base, resolution by the
// kernel.
#pragma once

#include <string_view>

#include "vrex.h"

namespace vrex {

// path is absolute and already normal: every component a plain name (none
// empty, "." or ".."), no '/' at its end ("/" alone is normal), no NUL. Lexical
// normalisation gives such a path back as it is; most paths a site names
// are of this kind.
bool is_normal_absolute(std::string_view path);

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
char *resolve_path(const char *src, char *dst);
char *realpath_local(const char *path, const char *base, char *dst, int size);
int translate_to_real_path(const char *path, const char *base, char *out, int size);

}  // namespace vrex
