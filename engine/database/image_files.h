// Region images read from the data root with their integrity checked: each
// file is opened once (a FIFO, device or directory is refused without
// blocking), checked against the data root's manifest, and restored from
// the same descriptor or mapping, so a file renamed into place meanwhile is
// never the one used. A refusal is recorded (util/db_file.h).
#pragma once

#include <cstdint>

#include "shared-storage/region.h"

namespace vrex {

// brp_restore_dump of the plain dump at path; null when it is missing,
// refused or damaged.
void *restore_plain_image(const char *path);

// brp_restore_mmap_dump of the mmap dump at path; null (release_out
// unchanged) when it is missing, refused, damaged or its address is taken.
void *restore_mmap_image(const char *path, brp_release_fn *release_out);

}  // namespace vrex
