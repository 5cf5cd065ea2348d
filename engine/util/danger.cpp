// Danger-marked files: the malware directory holds an entry named by the
// SHA-256 digest (64 lowercase hex characters) of a file's path text. Only
// names are looked at; the file under test is never opened.
#include "util/danger.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "util/paths.h"
#include "util/sha256.h"
#include "vrex.h"

namespace {

constexpr std::size_t kPathMax = VREX_PATH_MAX;
constexpr std::size_t kDigestHex = 64;

// fstatat with flags 0: a marker that is a symbolic link counts only when
// its target exists.
bool has_marker(int dir_fd, std::string_view path) {
    char name[kDigestHex + 1];
    vrex::sha256_hex(path.data(), path.size(), name);
    name[kDigestHex] = '\0';
    struct stat st;
    return fstatat(dir_fd, name, &st, 0) == 0;
}

}  // namespace

namespace vrex {

const char *link_target_text(const char *link_path, const char *link_text, char *out) {
    if (link_text[0] == '/') {
        const std::size_t len = strnlen(link_text, kPathMax);
        if (len >= kPathMax) return nullptr;
        std::memcpy(out, link_text, len + 1);
        return out;
    }
    // The link's own directory: link_path up to its last '/'. A link in the
    // root directory keeps the '/' itself, so that its target stays absolute.
    char dir[kPathMax];
    const std::string_view link(link_path, strnlen(link_path, kPathMax - 1));
    const std::size_t slash = link.rfind('/');
    if (slash == std::string_view::npos || slash == 0) {
        dir[0] = '/';
        dir[1] = '\0';
    } else {
        std::memcpy(dir, link.data(), slash);
        dir[slash] = '\0';
    }
    return vrex::realpath_local(link_text, dir, out, static_cast<int>(kPathMax));
}

}  // namespace vrex

namespace vrex {

int check_if_file_marked_as_danger(const char *path, const char *base, int dir_fd) {
    if (dir_fd < 0 || path == nullptr) return 0;

    // The directory of base anchors a relative path. An absolute path does
    // not need it; a relative one with a base too long to hold is unanchored.
    char anchor[kPathMax];
    const char *anchor_dir = "";
    if (path[0] != '/') {
        if (base == nullptr) base = "";
        const std::size_t len = strnlen(base, kPathMax);
        if (len >= kPathMax) return 0;
        std::memcpy(anchor, base, len + 1);
        anchor_dir = dirname(anchor);
    }

    char resolved[kPathMax];
    if (vrex::realpath_local(path, anchor_dir, resolved, static_cast<int>(kPathMax)) == nullptr)
        return 0;
    if (has_marker(dir_fd, resolved)) return 1;

    struct stat st;
    if (lstat(resolved, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    char link[kPathMax];
    const ssize_t n = readlink(resolved, link, sizeof link);
    // A full buffer may hold a cut target: no text to look up.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return 0;
    link[n] = '\0';

    char target[kPathMax];
    if (vrex::link_target_text(resolved, link, target) == nullptr) return 0;
    return has_marker(dir_fd, target) ? 1 : 0;
}

}  // namespace vrex
