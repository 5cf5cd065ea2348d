// Danger-marked files: the malware directory holds an entry named by the
// SHA-256 digest (64 lowercase hex characters) of a file's path text. Only
// names are looked at; the file under test is never opened.
#include "util/danger.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/paths.h"
#include "util/sha256.h"
#include "vrex.h"

namespace {

constexpr std::size_t kPathMax = VREX_PATH_MAX;
constexpr std::size_t kDigestHex = 64;

using MarkerName = std::array<char, kDigestHex>;

// Digests of path texts, the last few by a hash of the text: a digest
// depends on the text alone, and a page names the same few paths again and
// again.
class DigestMemo {
  public:
    const MarkerName &of(std::string_view path) {
        Slot &s = slots_[std::hash<std::string_view>{}(path) % kSlots];
        if (!s.used || s.path != path) {
            try {
                s.path.assign(path);
                s.used = true;
            } catch (const std::exception &) {
                s.used = false;  // not kept; the digest is still made
            }
            vrex::sha256_hex(path.data(), path.size(), s.name.data());
        }
        return s.name;
    }

  private:
    static constexpr std::size_t kSlots = 64;
    struct Slot {
        std::string path;
        MarkerName name{};
        bool used = false;
    };
    std::array<Slot, kSlots> slots_;
};

// The directory's state as fstat shows it; any entry created, removed or
// renamed changes its modification and change times.
struct DirKey {
    dev_t dev;
    ino_t ino;
    int64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    off_t size;
    bool operator==(const DirKey &) const = default;
};

DirKey key_of(const struct stat &st) {
    return {st.st_dev,         st.st_ino,          st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size};
}

int64_t nanoseconds(int64_t sec, int64_t nsec) {
    int64_t ns;
    if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, nsec, &ns))
        return sec < 0 ? INT64_MIN : INT64_MAX;
    return ns;
}

// How long after its last change a directory's listing is trusted.
// File times come from a clock that ticks in steps (and some file systems
// keep whole seconds, or two): an entry added within the step of the last
// change leaves the times as they were. Once the clock is past the step,
// any later change shows.
std::atomic<int64_t> g_settle_ns{int64_t{2} * 1000000000};
std::atomic<uint64_t> g_listing_reads{0};

// The marker names the malware directory held when last read (sorted), with
// the directory's state then. The listing answers "no marker" for a name it
// lacks; a listed name is still looked up, since a marker that is a link
// counts only while its target exists.
class Listing {
  public:
    // The listing of the directory behind dir_fd as it is now, or null when
    // there is none to trust (the check then looks up every name).
    const Listing *current(int dir_fd) {
        struct stat st;
        if (fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
        const DirKey key = key_of(st);
        if (valid_ && key == key_) return this;
        valid_ = false;
        if (!settled(st) || !read(dir_fd)) return nullptr;
        // Nothing changed while it was read.
        if (fstat(dir_fd, &st) != 0 || !(key_of(st) == key)) return nullptr;
        key_ = key;
        valid_ = true;
        return this;
    }
    bool empty() const { return names_.empty(); }
    bool lists(const MarkerName &name) const {
        return std::binary_search(names_.begin(), names_.end(), name);
    }

  private:
    static constexpr std::size_t kMaxNames = 1 << 16;

    static bool settled(const struct stat &st) {
        struct timespec now;
        if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
        const int64_t limit =
            nanoseconds(now.tv_sec, now.tv_nsec) - g_settle_ns.load(std::memory_order_relaxed);
        return nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) < limit &&
               nanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) < limit;
    }

    static bool marker_like(const char *name) {
        std::size_t n = 0;
        for (; name[n] != '\0'; ++n) {
            const char c = name[n];
            if (n == kDigestHex || !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return false;
        }
        return n == kDigestHex;
    }

    bool read(int dir_fd) {
        g_listing_reads.fetch_add(1, std::memory_order_relaxed);
        const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        DIR *dir = fdopendir(fd);
        if (dir == nullptr) {
            close(fd);
            return false;
        }
        bool ok = true;
        try {
            names_.clear();
            while (const struct dirent *e = readdir(dir)) {
                if (!marker_like(e->d_name)) continue;
                if (names_.size() == kMaxNames) {
                    ok = false;
                    break;
                }
                MarkerName name;
                std::memcpy(name.data(), e->d_name, kDigestHex);
                names_.push_back(name);
            }
            std::sort(names_.begin(), names_.end());
        } catch (const std::exception &) {
            ok = false;
        }
        closedir(dir);
        if (!ok) std::vector<MarkerName>().swap(names_);
        return ok;
    }

    bool valid_ = false;
    DirKey key_{};
    std::vector<MarkerName> names_;
};

// Per thread: a check runs on its caller's thread.
thread_local DigestMemo t_digests;
thread_local Listing t_listing;

// fstatat with flags 0: a marker that is a symbolic link counts only when
// its target exists. A name the listing lacks has no marker.
bool has_marker(int dir_fd, std::string_view path, const Listing *listing) {
    const MarkerName &hex = t_digests.of(path);
    if (listing != nullptr && !listing->lists(hex)) return false;
    char name[kDigestHex + 1];
    std::memcpy(name, hex.data(), kDigestHex);
    name[kDigestHex] = '\0';
    struct stat st;
    return fstatat(dir_fd, name, &st, 0) == 0;
}

}  // namespace

namespace vrex {

void set_danger_listing_settle_time(int64_t ns) { g_settle_ns.store(ns); }

uint64_t danger_listing_reads() { return g_listing_reads.load(); }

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
    // An empty directory marks nothing: no path to resolve, hash or stat.
    const Listing *listing = t_listing.current(dir_fd);
    if (listing != nullptr && listing->empty()) return 0;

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
    if (has_marker(dir_fd, resolved, listing)) return 1;

    struct stat st;
    if (lstat(resolved, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    char link[kPathMax];
    const ssize_t n = readlink(resolved, link, sizeof link);
    // A full buffer may hold a cut target: no text to look up.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return 0;
    link[n] = '\0';

    char target[kPathMax];
    if (vrex::link_target_text(resolved, link, target) == nullptr) return 0;
    return has_marker(dir_fd, target, listing) ? 1 : 0;
}

}  // namespace vrex
