// Checks on the file a path names: whether it is empty (or missing), and
// the request-start inclusion check against danger-marked files.
#include <sys/stat.h>

#include <cstring>
#include <string_view>

#include "detection/call_state.h"
#include "detection/checks.h"
#include "util/danger.h"
#include "vrex.h"

using namespace vrex::detect;

namespace vrex {

int check_null_file_size(const char *path) {
    if (path == nullptr || path[0] == '\0') return 1;
    PathBuffer dir;
    script_directory(dir, "");
    PathBuffer out;
    const std::string_view candidate = resolve_candidate(path, dir, out);
    struct stat st;
    if (stat(candidate.data(), &st) != 0) return 1;
    return st.st_size == 0 ? 1 : 0;
}

int precheck_params_for_inclusion_rinit(const char *path) {
    if (vrex_malware_dir == nullptr || path == nullptr) return 0;
    if (std::strstr(path, "index.php") != nullptr) return 0;
    return vrex::check_if_file_marked_as_danger(path, path, vrex_malware_dir_fd) != 0 ? 1 : 0;
}

}  // namespace vrex
