// Small text helpers: trimming, bounded appends, prefixes, case-blind search,
// host names of URLs.
#pragma once

#include "vrex.h"

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
char *my_strtrim(const char *s);
void strnadd(char *buf, const char *src, uint64_t src_len, uint64_t buf_size, uint64_t *remaining);
int has_prefix(const char *s, const char *prefix);
int name_has_ci(const char *haystack, const char *needle);
void extract_domain_name(const char *url, char *dst);

}  // namespace vrex
