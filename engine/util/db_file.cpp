/*
 * Decides whether a database file may be used by comparing its size and digest with the manifest
 * entry for its name below the data root. The check loads the manifest, looks the name up and
 * hashes either the caller's bytes or the file itself. The last parsed manifest is kept and read
 * again when the file's identity changes. Refusals leave a text in g_error and raise g_refusals;
 * clearing the text does not lower the count.
 */
#include "util/db_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "util/data_root.h"
#include "util/manifest.h"
#include "vrex.h"

namespace vrex {

namespace {

std::string g_error;
unsigned g_refusals = 0;

// The manifest read last, known by its path and the identity of the file.
struct cached_manifest {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    std::vector<manifest::entry> entries;
};
// load_manifest hands out a pointer into this, so those entries last only until a later load
// replaces them or forget_manifest drops them.
std::optional<cached_manifest> g_manifest;

// The nanoseconds of mtime count too, so a rewrite in place within the same second and of the same
// size can still be told apart.
bool same_file(const cached_manifest &m, const std::string &path, const struct stat &st) {
    return m.path == path && m.dev == st.st_dev && m.ino == st.st_ino && m.size == st.st_size &&
           m.mtime.tv_sec == st.st_mtim.tv_sec && m.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

enum class manifest_state { absent, read, unreadable };

// The manifest of the data root; *why tells what is wrong with it.
manifest_state load_manifest(const std::vector<manifest::entry> **out, std::string *why) {
    char buf[VREX_PATH_MAX];
    const std::string path = data_path(buf, sizeof buf, manifest::kFileName);
    unique_fd fd(open_regular_file(path.c_str()));
    if (!fd) {
        // A root without a manifest is a normal state that lets its files through as unlisted;
        // other open errors make verify refuse them.
        if (errno == ENOENT || errno == ENOTDIR) return manifest_state::absent;
        *why = path + " cannot be read: " +
               (errno == EINVAL ? std::string("not a regular file") : std::strerror(errno));
        return manifest_state::unreadable;
    }
    struct stat st {};
    // Asks the descriptor, not the path, so the identity kept belongs to the very file read below
    // even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        *why = path + " cannot be read";
        return manifest_state::unreadable;
    }
    if (g_manifest && same_file(*g_manifest, path, st)) {
        *out = &g_manifest->entries;
        return manifest_state::read;
    }
    // Dropped before the new read, so that a failure below leaves nothing cached and the next call
    // tries again.
    g_manifest.reset();
    if (static_cast<uint64_t>(st.st_size) > manifest::kMaxBytes) {
        *why = path + " is too large";
        return manifest_state::unreadable;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // pread may give fewer bytes than asked, hence the loop. If the file ends early, got stays
    // below the size and error stays empty, which selects "short read" below.
    while (got < text.size()) {
        const ssize_t n =
            ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::string error;
    auto entries = got == text.size() ? manifest::parse(text, &error) : std::nullopt;
    if (!entries) {
        *why = path + " is no manifest: " + (error.empty() ? "short read" : error);
        return manifest_state::unreadable;
    }
    g_manifest =
        cached_manifest{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, std::move(*entries)};
    *out = &g_manifest->entries;
    return manifest_state::read;
}

// The digest of the file through fd, read in pieces.
bool digest_fd(int fd, manifest::algorithm algo, uint64_t size, std::string *hex) {
    // Pieces of 1 MiB bound the memory whatever the file's size: with full reads, 2.5 MiB is
    // hashed as 1, 1 and 0.5 MiB.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kPiece]);
    if (!buf) return false;
    manifest::digest_stream digest(algo);
    for (uint64_t at = 0; at < size;) {
        const std::size_t want = size - at < kPiece ? static_cast<std::size_t>(size - at) : kPiece;
        const ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // 0 here means the file ended before size bytes, so it shrank after verify compared its
        // size.
        if (n <= 0) return false;
        digest.update(buf.get(), static_cast<std::size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    *hex = digest.hex();
    return true;
}

}  // namespace

unique_fd open_db_file(const char *path) {
    unique_fd fd(path != nullptr ? open_regular_file(path) : -1);
    // Only EINVAL is recorded as a refusal; a missing file just gives an empty unique_fd.
    if (!fd && path != nullptr && errno == EINVAL)
        note_integrity_refusal(path, "not a regular file");
    return fd;
}

namespace {

db_file_check verify(const char *path, int fd, std::span<const std::byte> bytes) {
    char root[VREX_PATH_MAX];
    data_path(root, sizeof root, "");
    const std::size_t root_len = std::strlen(root);
    // The prefix is compared as text: with root "/srv/db/", the path "/srv/db/sigs/a" gives the
    // name "sigs/a", and a path that does not start with the root is unlisted.
    if (path == nullptr || std::strncmp(path, root, root_len) != 0) return db_file_check::unlisted;
    const std::string_view name = std::string_view(path).substr(root_len);

    const std::vector<manifest::entry> *entries = nullptr;
    std::string why;
    switch (load_manifest(&entries, &why)) {
        case manifest_state::absent:
            return db_file_check::unlisted;
        case manifest_state::unreadable:
            note_integrity_refusal(path, why);
            return db_file_check::refused;
        case manifest_state::read:
            break;
    }
    const manifest::entry *e = manifest::find(*entries, name);
    if (e == nullptr) return db_file_check::unlisted;
    {
        struct stat st {};
        // The cheap size check comes before any hashing, and it also makes sure that a buffer
        // passed in covers the whole file.
        if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != e->size ||
            (!bytes.empty() && bytes.size() != e->size)) {
            note_integrity_refusal(
                path, "its size differs from the one in " + std::string(manifest::kFileName));
            return db_file_check::refused;
        }
        std::string hex;
        // An empty span sends the work to digest_fd. For a listed size of 0 its loop does not run,
        // and the digest is that of no bytes.
        if (!bytes.empty()) {
            manifest::digest_stream digest(e->algo);
            digest.update(bytes.data(), bytes.size());
            hex = digest.hex();
        } else if (!digest_fd(fd, e->algo, e->size, &hex)) {
            note_integrity_refusal(path, "it cannot be read");
            return db_file_check::refused;
        }
        // Both sides are lowercase hex, since parse accepts no other form, so comparing strings is
        // enough.
        if (hex != e->digest) {
            note_integrity_refusal(path, "its " + std::string(manifest::algorithm_title(e->algo)) +
                                             " digest differs from the one in " +
                                             std::string(manifest::kFileName));
            return db_file_check::refused;
        }
    }
    return db_file_check::verified;
}

}  // namespace

// Running out of memory during the check becomes a refusal instead of an exception, so a file
// whose check did not finish is not taken as verified.
db_file_check verify_db_file(const char *path, int fd, std::span<const std::byte> bytes) {
    try {
        return verify(path, fd, bytes);
    } catch (const std::bad_alloc &) {
        note_integrity_refusal(path, "out of memory");
        return db_file_check::refused;
    }
}

const char *db_error() { return g_error.c_str(); }

void clear_db_error() { g_error.clear(); }

unsigned db_integrity_refusals() { return g_refusals; }

void note_integrity_refusal(const char *path, const std::string &reason) {
    // Counted before the text is built, so the refusal shows in the count even when its text
    // cannot be stored.
    ++g_refusals;
    note_db_error(path, reason);
}

void note_db_error(const char *path, const std::string &reason) {
    try {
        g_error = std::string("refused ") + (path != nullptr ? path : "?") + ": " + reason;
    } catch (const std::bad_alloc &) {
        // An earlier text would name the wrong file, so none is kept.
        g_error.clear();
    }
}

void forget_manifest() { g_manifest.reset(); }

}  // namespace vrex
