// Internal parts of the danger-marked file check.
#pragma once

#include <cstdint>

#include "vrex.h"

namespace vrex {

// The check keeps, per thread, the marker names of the malware directory,
// read again whenever the directory's times change, and trusted only once
// they are older than the settle time (2 s: longer than any file system's
// time step). The tests shorten it and count the reads.
void set_danger_listing_settle_time(int64_t ns);
uint64_t danger_listing_reads();

// The path text that names a symbolic link's target: link_text as read when
// it is absolute, otherwise link_text joined to the directory of link_path
// and normalised. out holds VREX_PATH_MAX bytes. Returns out, or null when
// the text does not fit.
const char *link_target_text(const char *link_path, const char *link_text, char *out);

}  // namespace vrex

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
int check_if_file_marked_as_danger(const char *path, const char *base, int dir_fd);

}  // namespace vrex
