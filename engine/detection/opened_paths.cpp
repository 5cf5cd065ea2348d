#include "detection/opened_paths.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "detection/call_state.h"
#include "util/opened_path.h"
#include "vrex.h"

namespace vrex::detect {

namespace {

struct PathFunction {
    std::string_view name;  // lower case
    uint32_t params;        // bit i: parameter i is a path
};

constexpr uint32_t P0 = 1u, P1 = 2u, P01 = 3u;

// PHP's functions that open or change a file by name; sorted by name.
constexpr PathFunction kPathFunctions[] = {
    {"chgrp", P0},
    {"chmod", P0},
    {"chown", P0},
    {"copy", P01},
    {"dir", P0},
    {"directoryiterator::__construct", P0},
    {"domdocument::load", P0},
    {"exif_read_data", P0},
    {"file", P0},
    {"file_get_contents", P0},
    {"file_put_contents", P0},
    {"filesystemiterator::__construct", P0},
    {"finfo_file", 2u},
    {"fopen", P0},
    {"getimagesize", P0},
    {"gzfile", P0},
    {"gzopen", P0},
    {"hash_file", 2u},
    {"highlight_file", P0},
    {"include", P0},
    {"include_once", P0},
    {"lchgrp", P0},
    {"lchown", P0},
    {"link", P01},
    {"md5_file", P0},
    {"mkdir", P0},
    {"move_uploaded_file", P1},
    {"opendir", P0},
    {"parse_ini_file", P0},
    {"php_strip_whitespace", P0},
    {"readfile", P0},
    {"readgzfile", P0},
    {"recursivedirectoryiterator::__construct", P0},
    {"rename", P01},
    {"require", P0},
    {"require_once", P0},
    {"rmdir", P0},
    {"scandir", P0},
    {"sha1_file", P0},
    {"show_source", P0},
    {"simplexml_load_file", P0},
    {"splfileinfo::__construct", P0},
    {"splfileobject::__construct", P0},
    {"symlink", P01},
    {"tempnam", P0},
    {"touch", P0},
    {"unlink", P0},
    {"xmlreader::open", P0},
    {"ziparchive::open", P0},
};

constexpr bool sorted() {
    for (std::size_t i = 1; i < std::size(kPathFunctions); ++i)
        if (!(kPathFunctions[i - 1].name < kPathFunctions[i].name)) return false;
    return true;
}
static_assert(sorted(), "kPathFunctions must stay sorted: the names of a letter are one range");

// For each first letter, bit n: some name above of that letter has n bytes.
// Most hooked functions open no file; a name of a (letter, length) pair
// that no entry has is told apart without copying or searching.
constexpr auto kShapes = [] {
    std::array<uint64_t, 26> by_letter{};
    for (const PathFunction &f : kPathFunctions) {
        if (f.name.empty() || f.name[0] < 'a' || f.name[0] > 'z' || f.name.size() >= 64)
            throw "every name starts with a lower-case letter and is shorter than 64 bytes";
        by_letter[static_cast<std::size_t>(f.name[0] - 'a')] |= uint64_t{1} << f.name.size();
    }
    return by_letter;
}();

// For each first letter, the range of kPathFunctions of names with it.
struct Range {
    uint8_t begin = 0, end = 0;
};
constexpr auto kByLetter = [] {
    static_assert(std::size(kPathFunctions) < 256);
    std::array<Range, 26> ranges{};
    for (std::size_t i = 0; i < std::size(kPathFunctions); ++i) {
        Range &r = ranges[static_cast<std::size_t>(kPathFunctions[i].name[0] - 'a')];
        if (r.begin == r.end) r.begin = static_cast<uint8_t>(i);
        r.end = static_cast<uint8_t>(i + 1);
    }
    return ranges;
}();

}  // namespace

uint32_t path_params_of(const char *name) {
    if (name == nullptr) return 0;
    std::array<char, 64> lower;
    const std::size_t n = ::strnlen(name, lower.size());
    if (n == lower.size()) return 0;  // longer than every name above
    const char first =
        name[0] >= 'A' && name[0] <= 'Z' ? static_cast<char>(name[0] - 'A' + 'a') : name[0];
    if (first < 'a' || first > 'z' ||
        (kShapes[static_cast<std::size_t>(first - 'a')] >> n & 1u) == 0)
        return 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = name[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(lower.data(), n);
    const Range r = kByLetter[static_cast<std::size_t>(first - 'a')];
    for (std::size_t i = r.begin; i < r.end; ++i) {
        if (kPathFunctions[i].name == key) return kPathFunctions[i].params;
    }
    return 0;
}

void add_opened_paths(const char *function_name, const char *cwd) {
    if (param_count() == 0) return;  // no parameter names a file
    uint32_t paths = path_params_of(function_name);
    if (paths == 0) return;
    PathBuffer process_cwd;
    bool have_process_cwd = false;
    const int given = param_count();
    for (int i = 0; i < given && paths != 0; ++i, paths >>= 1) {
        if ((paths & 1u) == 0 || param_count() >= VREX_PARAM_MAX) continue;
        const std::string_view raw(param_value(i), static_cast<std::size_t>(param_len(i)));
        if (raw.empty()) continue;
        PathBuffer opened;
        // The common case: the name is the path opened already.
        if (opens_as_written(raw, sizeof opened)) continue;
        std::size_t len = opened_path(raw, cwd != nullptr ? cwd : "", std::span<char>(opened));
        if (len == 0 && cwd == nullptr && raw[0] != '/' && raw.find("://") == raw.npos) {
            // A relative name: the working directory is read only now.
            if (!have_process_cwd)
                have_process_cwd = ::getcwd(process_cwd, sizeof process_cwd) != nullptr;
            if (have_process_cwd) len = opened_path(raw, process_cwd, std::span<char>(opened));
        }
        if (len == 0 || std::string_view(opened, len) == raw) continue;
        vrex::append_param(opened, len);
    }
}

}  // namespace vrex::detect
