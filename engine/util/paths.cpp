// Path helpers: lexical normalisation, joining to a base directory, and
// resolution through the file system. All work happens in fixed buffers of
// VREX_PATH_MAX bytes; a result that does not fit its buffer is a failure,
// never a truncated path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/paths.h"
#include "vrex.h"

namespace {

constexpr std::size_t kPathMax = VREX_PATH_MAX;

// Copies text and its NUL into dst (size bytes) when it fits; the bytes
// after the NUL are not written, so a 4 KiB path buffer costs the path's
// length, not its size. Returns false when it does not fit, or when size is
// not positive; dst is then left alone.
bool copy_out(char *dst, int size, const char *text) {
    if (size <= 0) return false;
    const std::size_t room = static_cast<std::size_t>(size);
    const std::size_t len = strnlen(text, room);
    if (len >= room) return false;
    std::memmove(dst, text, len + 1);
    return true;
}

// Joins base and path as base + '/' + path (no '/' after an empty base) and
// normalises the result into out. base is normalised first.
bool join_normalised(const char *path, const char *base, char (&out)[kPathMax]) {
    char joined[kPathMax];
    if (vrex::resolve_path(base, joined) == nullptr) return false;
    std::size_t used = std::strlen(joined);
    const bool slash = used != 0;
    const std::size_t path_len = strnlen(path, kPathMax);
    if (used + (slash ? 1 : 0) + path_len >= kPathMax) return false;
    if (slash) joined[used++] = '/';
    std::memcpy(joined + used, path, path_len + 1);
    return vrex::resolve_path(joined, out) != nullptr;
}

enum class resolution { resolved, failed, unknown };

// The real path of path as the kernel resolved it in opening the file: an
// O_PATH descriptor (no read permission needed, nothing of the file read)
// and its name under /proc/self/fd. Three system calls, where realpath makes
// one readlink per component of the path. Failed where realpath fails too:
// a component that is missing, not a directory, not searchable, or a loop of
// links, or a name too long. Unknown on anything else (no free descriptor,
// no /proc, a name the kernel marks as gone), where realpath decides.
resolution kernel_real_path(const char *path, char (&resolved)[PATH_MAX]) {
    const int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
            case EACCES:
            case ELOOP:
            case ENAMETOOLONG:
                return resolution::failed;
            default:
                return resolution::unknown;
        }
    }
    // "/proc/self/fd/" and the descriptor's decimal digits (no formatting
    // call: this runs on every resolved parameter).
    constexpr std::string_view kFdDir = "/proc/self/fd/";
    char link[32];
    char digits[12];
    std::size_t nd = 0;
    for (unsigned v = static_cast<unsigned>(fd); nd == 0 || v != 0; v /= 10)
        digits[nd++] = static_cast<char>('0' + v % 10);
    std::memcpy(link, kFdDir.data(), kFdDir.size());
    for (std::size_t i = 0; i < nd; ++i) link[kFdDir.size() + i] = digits[nd - 1 - i];
    link[kFdDir.size() + nd] = '\0';
    const ssize_t n = ::readlink(link, resolved, sizeof resolved);
    ::close(fd);
    // A full buffer may hold a cut name; a name that is not absolute is no
    // path (a deleted file's name ends in " (deleted)", which realpath then
    // judges on the name as it is now).
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof resolved || resolved[0] != '/')
        return resolution::unknown;
    resolved[n] = '\0';
    if (std::string_view(resolved, static_cast<std::size_t>(n)).ends_with(" (deleted)"))
        return resolution::unknown;
    return resolution::resolved;
}

}  // namespace

namespace vrex {

bool is_normal_absolute(std::string_view path) {
    const std::size_t n = path.size();
    if (n == 0 || path[0] != '/') return false;
    if (n == 1) return true;
    if (std::memchr(path.data(), '\0', n) != nullptr) return false;
    // Each '/' starts a component: not empty, not "." or "..".
    const char *end = path.data() + n;
    for (const char *s = path.data(); s != end;) {
        s = static_cast<const char *>(std::memchr(s, '/', static_cast<std::size_t>(end - s)));
        if (s == nullptr) break;
        if (++s == end || *s == '/') return false;
        if (*s == '.') {
            const char *t = s + 1;
            if (t != end && *t == '.') ++t;
            if (t == end || *t == '/') return false;
        }
    }
    return true;
}

char *resolve_path(const char *src, char *dst) {
    if (src == nullptr || dst == nullptr) return nullptr;
    // A normal path, short enough to hold, is its own normal form.
    if (const std::size_t len = strnlen(src, kPathMax);
        len < kPathMax && is_normal_absolute({src, len})) {
        std::memmove(dst, src, len + 1);
        return dst;
    }
    std::size_t n = 0;  // characters in dst
    auto put = [&](char c) {
        if (n == kPathMax - 1) return false;  // no room left for the NUL
        dst[n++] = c;
        return true;
    };
    for (const char *p = src; *p != '\0'; ++p) {
        if (*p != '/') {
            if (!put(*p)) return nullptr;
            continue;
        }
        if (p[1] == '/') continue;         // "//": collapse the run
        if (p[1] == '\0' && n > 0) break;  // trailing '/': drop it
        if (p[1] == '.' && p[2] == '/') {  // "/./": go on at the second '/'
            p += 1;
            continue;
        }
        if (p[1] == '.' && p[2] == '.' && p[3] == '/') {  // "/../"
            // Cut back to the last '/' written, removing it too; with none
            // written, back to the start.
            while (n > 0 && dst[n - 1] != '/') --n;
            if (n > 0) --n;
            p += 2;  // go on at the '/' after the two dots
            continue;
        }
        if (!put('/')) return nullptr;
    }
    dst[n] = '\0';
    return dst;
}

char *realpath_local(const char *path, const char *base, char *dst, int size) {
    if (path == nullptr || dst == nullptr || size <= 0) return nullptr;
    char normal[kPathMax];
    if (path[0] == '/') {
        // A path too long to normalise is handed back as it is, when it fits.
        const char *result = vrex::resolve_path(path, normal) != nullptr ? normal : path;
        return copy_out(dst, size, result) ? dst : nullptr;
    }
    if (base == nullptr) base = "";
    if (!join_normalised(path, base, normal)) return nullptr;
    return copy_out(dst, size, normal) ? dst : nullptr;
}

int translate_to_real_path(const char *path, const char *base, char *out, int size) {
    if (vrex::realpath_local(path, base, out, size) == nullptr) return 1;
    char resolved[PATH_MAX];
    static_assert(PATH_MAX <= kPathMax);
    switch (kernel_real_path(out, resolved)) {
        case resolution::resolved:
            break;
        case resolution::failed:
            return 1;
        case resolution::unknown:
            if (realpath(out, resolved) == nullptr) return 1;
            break;
    }
    return copy_out(out, size, resolved) ? 0 : 1;
}

}  // namespace vrex
