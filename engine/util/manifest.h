// The manifest of a data root: a checksum and the size of every file the
// rules compiler wrote there, so that the engine can verify each database
// file before it uses a byte of it. The one declaration of the format, used
// by the compiler that writes it and the engine that reads it
// (docs/manifest.md describes it for operators).
//
// File "<root>/.vrex-manifest", text, one line per file after a header line.
// Version 2 names the checksum of every entry:
//
//     vrex-manifest 2
//     <algorithm> <digest> <size in decimal> <name>
//
// algorithm "xxh128": XXH3-128, the digest 32 lowercase hex digits (the
// canonical, big-endian form xxh128sum prints); "sha256": SHA-256, 64
// lowercase hex digits. Version 1, which readers keep accepting and the
// writer still writes when every entry is SHA-256 (older readers know only
// this version), has no algorithm field:
//
//     vrex-manifest 1
//     <64 lowercase hex digits: SHA-256> <size in decimal> <name>
//
// Fields are separated by one space; name is the path relative to the data
// root ('/'-separated, no leading '/', no "." or ".." component, no NUL or
// newline; it may hold spaces, since it runs to the end of the line). Every
// line ends with '\n'. Names are unique; the order is the writer's (sorted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrex::manifest {

inline constexpr char kFileName[] = ".vrex-manifest";
inline constexpr char kHeaderV1[] = "vrex-manifest 1";
inline constexpr char kHeaderV2[] = "vrex-manifest 2";
// A manifest larger than this is refused (a data root holds a few hundred
// files at most; the bound keeps a hostile one from costing memory).
inline constexpr uint64_t kMaxBytes = 16u << 20;

// The checksums an entry may carry. The manifest guards against damaged and
// mixed-up files, not against an attacker (it is not signed: whoever can
// replace a file can replace the manifest), so the default is the fast one.
enum class algorithm : uint8_t { xxh128, sha256 };
inline constexpr algorithm kDefaultAlgorithm = algorithm::xxh128;

// The name an entry gives the algorithm ("xxh128", "sha256"), and back.
std::string_view algorithm_name(algorithm a);
std::optional<algorithm> algorithm_named(std::string_view name);
// How its name appears in messages ("XXH3-128", "SHA-256").
std::string_view algorithm_title(algorithm a);

// The digest of bytes given piece by piece, as lowercase hex digits.
class digest_stream {
  public:
    explicit digest_stream(algorithm a);
    ~digest_stream();
    digest_stream(const digest_stream &) = delete;
    digest_stream &operator=(const digest_stream &) = delete;

    void update(const void *data, std::size_t len);
    // The digest; the stream is spent.
    std::string hex();

  private:
    struct state;
    std::unique_ptr<state> state_;
};

struct entry {
    algorithm algo = kDefaultAlgorithm;
    std::string digest;  // lowercase hex digits, as many as algo gives
    uint64_t size = 0;
    std::string name;

    bool operator==(const entry &) const = default;
};

// Whether name may appear in a manifest.
bool valid_name(std::string_view name);

// The text of a manifest listing entries (sorted by name): version 1 when
// every entry is SHA-256, else version 2. Throws std::invalid_argument for an
// entry that cannot be written.
std::string format(std::vector<entry> entries);

// The entries of a manifest text of either version, sorted by name; nullopt
// (with *error) when the text is not one.
std::optional<std::vector<entry>> parse(std::string_view text, std::string *error = nullptr);

// The entry of name in entries (sorted by name, as parse gives them), or null.
const entry *find(const std::vector<entry> &entries, std::string_view name);

}  // namespace vrex::manifest
