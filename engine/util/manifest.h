// The manifest of a data root: the SHA-256 digest and size of every file the
// rules compiler wrote there, so that the engine can verify each database
// file before it uses a byte of it. The one declaration of the format, used
// by the compiler that writes it and the engine that reads it
// (docs/manifest.md describes it for operators).
//
// File "<root>/.vrex-manifest", text, one line per file after a header line:
//
//     vrex-manifest 1
//     <64 lowercase hex digits> <size in decimal> <name>
//
// Fields are separated by one space; name is the path relative to the data
// root ('/'-separated, no leading '/', no "." or ".." component, no NUL or
// newline; it may hold spaces, since it runs to the end of the line). Every
// line ends with '\n'. Names are unique; the order is the writer's (sorted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrex::manifest {

inline constexpr char kFileName[] = ".vrex-manifest";
inline constexpr char kHeader[] = "vrex-manifest 1";
// A manifest larger than this is refused (a data root holds a few hundred
// files at most; the bound keeps a hostile one from costing memory).
inline constexpr uint64_t kMaxBytes = 16u << 20;

struct entry {
    std::string sha256;  // 64 lowercase hex digits
    uint64_t size = 0;
    std::string name;

    bool operator==(const entry &) const = default;
};

// Whether name may appear in a manifest.
bool valid_name(std::string_view name);

// The text of a manifest listing entries (sorted by name). Throws
// std::invalid_argument for an entry that cannot be written.
std::string format(std::vector<entry> entries);

// The entries of a manifest text, sorted by name; nullopt (with *error) when
// the text is not one.
std::optional<std::vector<entry>> parse(std::string_view text, std::string *error = nullptr);

// The entry of name in entries (sorted by name, as parse gives them), or null.
const entry *find(const std::vector<entry> &entries, std::string_view name);

}  // namespace vrex::manifest
