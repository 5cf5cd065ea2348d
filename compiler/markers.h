// Marker entries of the malware directory.
#pragma once

#include <string>
#include <string_view>

namespace vrex::build {

// The marker name of a path: the SHA-256 digest of the path text (as given,
// not normalised) in 64 lowercase hex characters.
std::string marker_name(std::string_view path);

// Marks the file named by path as dangerous: creates an empty entry named
// marker_name(path) in malware_dir. An existing entry is kept. Returns false
// when the entry cannot be created.
bool mark_file_as_danger(const std::string &malware_dir, std::string_view path);

}  // namespace vrex::build
