// Writes the manifest of a data root (util/manifest.h): a checksum and the
// size of every regular file under it, so that the engine can verify each
// database file before it uses it.
#pragma once

#include <string>

#include "util/manifest.h"

namespace vrex::build {

// Lists every regular file under root (the manifest itself aside) in
// root/.vrex-manifest with its digest by algo, written under a temporary
// name and renamed into place. False (with *error) when a file cannot be
// read or the manifest cannot be written.
bool write_manifest(const std::string &root, std::string *error = nullptr,
                    manifest::algorithm algo = manifest::kDefaultAlgorithm);

}  // namespace vrex::build
