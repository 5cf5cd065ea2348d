/*
 * Creates the malware marker directory under the data root, then writes a marker for each listed
 * path, stopping at the first failure with an error in diag and leaving the markers already
 * written in place.
 */
#include <filesystem>

#include "compiler/markers.h"
#include "compiler/rulec/backends.h"
#include "database/layout.h"

namespace vrex::rulec {

bool write_markers(const RuleSet &set, const std::string &root, Diagnostics &diag) {
    const std::string dir = root + std::string(vrex::layout::kMalwareDir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        diag.error({}, "cannot create " + dir + ": " + ec.message());
        return false;
    }
    for (const auto &path : set.malware) {
        if (!vrex::build::mark_file_as_danger(dir, path)) {
            diag.error({}, "cannot write the marker of " + path + " into " + dir);
            return false;
        }
    }
    return true;
}

}  // namespace vrex::rulec
