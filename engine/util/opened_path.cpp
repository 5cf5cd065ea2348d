#include "util/opened_path.h"

#include <cstring>

#include "util/paths.h"

namespace vrex {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// name is a URL of some wrapper: "scheme://" (two or more scheme
// characters) or "data:".
bool is_wrapper_url(std::string_view name) {
    std::size_t n = 0;
    while (n < name.size() && is_scheme_char(name[n])) ++n;
    if (n > 1 && name.substr(n, 3) == "://") return true;
    return n == 4 && name.size() > 4 && name[4] == ':' && iequals(name.substr(0, 4), "data");
}

// /proc/self, /proc/thread-self or /proc/PID followed by the link leaf, as
// the whole of p.
bool is_proc_link(std::string_view p, std::string_view leaf) {
    constexpr std::string_view proc = "/proc/";
    if (p.substr(0, proc.size()) != proc) return false;
    p.remove_prefix(proc.size());
    const std::size_t slash = p.find('/');
    if (slash == std::string_view::npos || p.substr(slash + 1) != leaf) return false;
    const std::string_view id = p.substr(0, slash);
    bool digits = !id.empty();
    for (char c : id) digits = digits && c >= '0' && c <= '9';
    return digits || id == "self" || id == "thread-self";
}

// Appends the components of path to out[0, len), resolving "." and ".."
// lexically; the links /proc/.../root and /proc/.../cwd are followed where
// they occur (to the root, to cwd when cwd is given), so that a ".." after
// them acts as it does in the kernel. false: no room.
bool append_components(std::string_view path, std::string_view cwd, std::span<char> out,
                       std::size_t &len) {
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        const std::string_view part = path.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            while (len > 0 && out[len - 1] != '/') --len;
            if (len > 0) --len;  // the '/' before the removed component
            continue;
        }
        if (len + 1 + part.size() >= out.size()) return false;
        out[len++] = '/';
        std::memcpy(out.data() + len, part.data(), part.size());
        len += part.size();
        const std::string_view so_far(out.data(), len);
        if (is_proc_link(so_far, "root")) {
            len = 0;
        } else if (!cwd.empty() && is_proc_link(so_far, "cwd")) {
            len = 0;
            if (!append_components(cwd, {}, out, len)) return false;
        }
    }
    return true;
}

bool has_prefix_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// The file name that a wrapper opening a local file reads: compress.zlib://
// and compress.bzip2:// open the name after them, php://filter/…/resource=
// the name after its first "/resource=", zip:// the archive before '#'.
// name itself for other names.
std::string_view inner_file_name(std::string_view name) {
    for (int round = 0; round < 4; ++round) {
        if (has_prefix_ci(name, "compress.zlib://")) {
            name.remove_prefix(16);
        } else if (has_prefix_ci(name, "compress.bzip2://")) {
            name.remove_prefix(17);
        } else if (has_prefix_ci(name, "php://filter/")) {
            const std::size_t at = name.find("/resource=", 12);
            if (at == std::string_view::npos) return {};
            name.remove_prefix(at + 10);
        } else if (has_prefix_ci(name, "zip://")) {
            name.remove_prefix(6);
            name = name.substr(0, name.find('#'));
        } else {
            break;
        }
    }
    return name;
}

}  // namespace

std::size_t opened_path(std::string_view name, std::string_view cwd, std::span<char> out) {
    if (out.size() < 2 || name.find('\0') != std::string_view::npos) return 0;
    name = inner_file_name(name);
    if (name.empty()) return 0;
    constexpr std::string_view file_scheme = "file://";
    if (name.size() >= file_scheme.size() && iequals(name.substr(0, 7), file_scheme)) {
        name.remove_prefix(file_scheme.size());
        if (name.size() >= 9 && iequals(name.substr(0, 9), "localhost")) name.remove_prefix(9);
        if (name.empty() || name[0] != '/') return 0;  // a remote host: PHP refuses it
    } else if (is_wrapper_url(name)) {
        return 0;
    }
    std::size_t len = 0;
    if (name[0] != '/') {
        if (cwd.empty() || cwd[0] != '/' || cwd.find('\0') != std::string_view::npos) return 0;
        if (!append_components(cwd, {}, out, len)) return 0;
    }
    const bool cwd_usable =
        !cwd.empty() && cwd[0] == '/' && cwd.find('\0') == std::string_view::npos;
    if (!append_components(name, cwd_usable ? cwd : std::string_view(), out, len)) return 0;
    if (len == 0) out[len++] = '/';
    out[len] = '\0';
    return len;
}

bool opens_as_written(std::string_view name, std::size_t room) {
    // A normal absolute path, and no component that starts with '.' (those go
    // the full way, which gives them back): every '/' followed by a byte that is neither '/' nor
    // '.': no empty component ("//", a trailing '/') and none that starts with '.' (so no
    // "." or ".."); with no NUL either, the name is normal.
    if (name.size() < 2 || name.size() >= room || name.front() != '/' ||
        name.starts_with("/proc/") || std::memchr(name.data(), '\0', name.size()) != nullptr)
        return false;
    const char *end = name.data() + name.size();
    for (const char *s = name.data(); s != end;) {
        s = static_cast<const char *>(std::memchr(s, '/', static_cast<std::size_t>(end - s)));
        if (s == nullptr) break;
        if (++s == end || *s == '/' || *s == '.') return false;
    }
    return true;
}

}  // namespace vrex
