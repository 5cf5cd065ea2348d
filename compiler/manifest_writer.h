// Writes the manifest of a data root (util/manifest.h): the SHA-256 digest
// and size of every regular file under it, so that the engine can verify
// each database file before it uses it.
#pragma once

#include <string>

namespace vrex::build {

// Lists every regular file under root (the manifest itself aside) in
// root/.vrex-manifest, written under a temporary name and renamed into
// place. False (with *error) when a file cannot be read or the manifest
// cannot be written.
bool write_manifest(const std::string &root, std::string *error = nullptr);

}  // namespace vrex::build
