// Target detection: whether a path, resolved against the script's
// directory, or its directory, ends in one of the database's target paths.
#include <string_view>

#include "database/loader.h"
#include "detection/call_state.h"
#include "detection/checks.h"
#include "vrex.h"

using namespace vrex::detect;

int vrex_target_detection_by_map_reverse(const char *path, const rev_ordered_set *set) {
    if (path == nullptr || set == nullptr) return 0;
    PathBuffer dir;
    script_directory(dir, "/");
    PathBuffer out;
    const std::string_view candidate = resolve_candidate(path, dir, out);
    if (find_suffix(set, candidate) >= 0) return 1;
    const std::size_t slash = candidate.rfind('/');
    if (slash == std::string_view::npos) return 0;
    return find_suffix(set, candidate.substr(0, slash)) >= 0 ? 1 : 0;
}

int vrex_target_fpa_postivie_detection_by_map_reverse() {
    if (target_set_ref == nullptr) return 0;
    const int count = param_count();
    for (int i = 0; i < count; ++i) {
        if (param_len(i) > 4 &&
            vrex_target_detection_by_map_reverse(param_value(i), target_set_ref) == 1) {
            return 1;
        }
    }
    return 0;
}
