// Writes the exclude-list file: one PCRE 8 pattern over paths, compiled here
// and stored as the compiled bytes that the engine loads whole and runs in
// place (host byte order, no study data).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/layout.h"

namespace vrex::build {

// File name of the exclude list under a data root.
inline constexpr std::string_view kExcludeListFileName = vrex::layout::kExcludeList;

// Compiles pattern with the given PCRE compile options. Returns the compiled
// pattern's bytes, or an empty vector with *error set (when error is given).
std::vector<unsigned char> compile_pcre_bytes(std::string_view pattern, int options = 0,
                                              std::string *error = nullptr);

// Writes bytes to path through a temporary file in the same directory that
// is renamed into place, so that readers never see a partial file and the
// modification time advances. Returns false (with *error) on failure.
bool write_file_atomically(const std::string &path, const std::vector<unsigned char> &bytes,
                           std::string *error = nullptr);

// Compiles pattern and writes it as the exclude-list file at path.
bool write_exclude_list(const std::string &path, std::string_view pattern, int options = 0,
                        std::string *error = nullptr);

// The same at "<data_root>/pd-combined-compiled".
bool write_exclude_list_to_root(const std::string &data_root, std::string_view pattern,
                                int options = 0, std::string *error = nullptr);

// One alternation that matches any of the given paths exactly (anchored at
// both ends, regex metacharacters escaped): the usual exclude list.
std::string exclude_pattern_for_paths(const std::vector<std::string> &paths);

}  // namespace vrex::build
