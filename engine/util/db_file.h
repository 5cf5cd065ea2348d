// Opening and verifying database files: every reader of a file under the
// data root (region images, the compiled pattern database, the exclude list,
// script rule images, whitelists) opens it with open_db_file and checks the
// bytes it is about to use with verify_db_file against the manifest the
// rules compiler wrote beside them (util/manifest.h).
//
// A refusal is recorded as the engine's last database error, a one-line
// text the caller can print (vrex_get_db_error); vrex_make_global_copy
// starts with none.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "util/unique_fd.h"

namespace vrex {

// open_regular_file, recording a refusal of a file that exists but is no
// regular file (FIFO, device, directory).
unique_fd open_db_file(const char *path);

enum class db_file_check {
    unlisted,  // no manifest in the data root, or the file is not listed in it
    verified,  // size and digest are those the manifest records
    refused,   // they differ, or the manifest cannot be read: do not use the file
};

// Checks the file that path names and fd has open. bytes: the whole file as
// the reader holds it (a buffer or a mapping), hashed in place; when empty
// the file is read through fd with pread. A refusal is recorded.
db_file_check verify_db_file(const char *path, int fd, std::span<const std::byte> bytes = {});

// The last refusal ("" when none) and its reset.
const char *db_error();
void clear_db_error();
// Records a refusal of path for reason.
void note_db_error(const char *path, const std::string &reason);
// Records a refusal of path by its integrity check: the manifest disagrees
// with it (or cannot be read), or it is no regular file. Files refused by
// their own checks (a checksum, their structure) are damaged files, which the
// readers treat as before (note_db_error only).
void note_integrity_refusal(const char *path, const std::string &reason);
// Integrity refusals recorded since the process started: a reader compares
// the count before and after a step to learn whether the step refused a file.
unsigned db_integrity_refusals();

// Forgets the manifest read last (tests that rewrite a data root).
void forget_manifest();

}  // namespace vrex
