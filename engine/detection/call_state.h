// Read-only views of the current call as the checks see it: the fixed
// parameter slots, the current script and the helpers every check shares
// (bounded lengths, the script's directory, path resolution, PCRE runs).
// Everything here works in caller-provided fixed buffers; nothing allocates.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "context/params.h"
#include "context/script.h"
#include "detection/pattern_study.h"
#include "shared-storage/rev_ordered_set.h"
#include "util/paths.h"
#include "util/regex.h"
#include "vrex.h"

namespace vrex::detect {

// Options of every unanchored run and of the anchored runs.
inline constexpr int kPcreOptions = regex::kUnanchored;
inline constexpr int kPcreAnchored = regex::kAnchored;

using PathBuffer = char[VREX_PATH_MAX];

// Number of parameters a check may look at (0..10).
inline int param_count() { return vrex_param_count(); }

// Parameter i in full (not only the slot's first bytes), NUL-terminated
// after its length.
inline std::string_view param_text(int i) { return vrex_param_text(i); }

inline const char *param_value(int i) { return param_text(i).data(); }

// Its length, as an int (a longer value is judged on its first INT_MAX bytes;
// PCRE cannot take more).
inline int param_len(int i) {
    const std::size_t n = param_text(i).size();
    return n < static_cast<std::size_t>(INT_MAX) ? static_cast<int>(n) : INT_MAX;
}

inline bool param_exists(int i) { return i >= 0 && i < param_count(); }

// The current script name with its length, bounded by its buffer.
inline std::string_view script_name() {
    const std::size_t n = ::strnlen(vrex_cur_php_fname, sizeof vrex_cur_php_fname);
    const std::size_t len =
        vrex_cur_php_fname_len < n ? static_cast<std::size_t>(vrex_cur_php_fname_len) : n;
    return {vrex_cur_php_fname, len};
}

// Writes the directory of the current script into out: the name cut at its
// last '/', without it; "/" for a script right under the root directory;
// no_slash when the name holds no '/'.
inline const char *script_directory(PathBuffer &out, const char *no_slash) {
    const std::string_view name = script_name();
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) {
        const std::size_t n = ::strnlen(no_slash, sizeof out - 1);
        std::memcpy(out, no_slash, n);
        out[n] = '\0';
    } else if (slash == 0) {
        out[0] = '/';
        out[1] = '\0';
    } else {
        std::memcpy(out, name.data(), slash);
        out[slash] = '\0';
    }
    return out;
}

// Real path of path relative to dir, written into out; path itself, whole,
// when it cannot be resolved.
inline std::string_view resolve_candidate(const char *path, const char *dir, PathBuffer &out) {
    out[0] = '\0';
    if (vrex::translate_to_real_path(path, dir, out, sizeof out) != 0) {
        return {path, std::strlen(path)};
    }
    out[sizeof out - 1] = '\0';
    return {out, std::strlen(out)};
}

// One run of a stored pattern over request data (util/regex.h), read where a
// match makes the rule match: under the block policy a run that reaches a
// PCRE limit counts as a match. A missing subject never matches.
inline bool pcre_matches(const void *code, const void *extra, const char *subject,
                         std::size_t length, int options) {
    return regex::counts_as_match(quick_run(code, extra, {subject, length}, options));
}

// Suffix lookup in a reverse ordered set; -1 when nothing is found.
inline int find_suffix(const rev_ordered_set *set, std::string_view s) {
    if (set == nullptr || s.size() > UINT32_MAX) return -1;
    return vrex_rev_ordered_find_partial(set, s.data(), static_cast<uint32_t>(s.size()));
}

}  // namespace vrex::detect
