// Read-only views of the current call as the checks see it: the fixed
// parameter slots, the current script and the helpers every check shares
// (bounded lengths, the script's directory, path resolution, PCRE runs).
// Everything here works in caller-provided fixed buffers; nothing allocates.
#pragma once

#include <pcre.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "context/params.h"
#include "context/script.h"
#include "shared-storage/rev_ordered_set.h"
#include "vrex.h"

namespace vrex::detect {

// Options of every unanchored run and of the anchored runs.
inline constexpr int kPcreOptions = PCRE_NO_START_OPTIMIZE;
inline constexpr int kPcreAnchored = PCRE_NO_START_OPTIMIZE | PCRE_ANCHORED;
inline constexpr int kOvectorSize = 30;

// Bytes of value storage behind each slot prefix; the text is NUL-terminated
// inside it, so a usable length never exceeds kParamStorage - 1.
inline constexpr int kParamStorage = kParamEntrySize - kParamPrefixSize;

using PathBuffer = char[VREX_PATH_MAX];

// Number of parameters a check may look at (0..10).
inline int param_count() { return vrex_param_count(); }

inline const char *param_value(int i) { return vrex_param_value(i); }

// Recorded length of slot i, kept inside the slot's storage.
inline int param_len(int i) {
    const int32_t n = vrex_params_new_len[i];
    if (n <= 0) return 0;
    return n < kParamStorage ? n : kParamStorage - 1;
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
    if (vrex_translate_to_real_path(path, dir, out, sizeof out) != 0) {
        return {path, std::strlen(path)};
    }
    out[sizeof out - 1] = '\0';
    return {out, std::strlen(out)};
}

// Depth limit of pcre_exec's recursion. PCRE 8 recurses on the machine stack
// (about 0.5 KiB per level with the distribution's library), and a long
// subject against a repeated group recurses at every repetition: without a
// limit an attacker-sized subject overflows the stack of the web server's
// worker (8 MiB by default). 10000 levels stay near 5 MiB; deeper runs
// answer "no match".
inline constexpr unsigned long kPcreRecursionLimit = 10000;

// The extra record handed to pcre_exec for a stored one (null when none).
// Every run here passes PCRE_NO_START_OPTIMIZE, under which study data
// changes no answer (it only feeds the start optimisations), so a stored
// record without match limits of its own is replaced by a shared record
// that carries the recursion limit alone. A stored record with limits is
// copied (the stored bytes are only read) with its study data and limits,
// the recursion limit capped, and without the parts that hold addresses of
// the process that made the image (JIT code, character tables, mark and
// callout pointers).
inline const pcre_extra *run_extra(const void *stored, pcre_extra &copy) {
    static constexpr pcre_extra kLimitOnly = {PCRE_EXTRA_MATCH_LIMIT_RECURSION,
                                              nullptr,
                                              0,
                                              nullptr,
                                              nullptr,
                                              kPcreRecursionLimit,
                                              nullptr,
                                              nullptr};
    constexpr unsigned long kLimits = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    if (stored == nullptr) return &kLimitOnly;
    unsigned long flags;
    std::memcpy(&flags, stored, sizeof flags);
    if ((flags & kLimits) == 0) return &kLimitOnly;
    std::memcpy(&copy, stored, sizeof copy);
    copy.flags &= kLimits | PCRE_EXTRA_STUDY_DATA;
    if ((copy.flags & PCRE_EXTRA_MATCH_LIMIT_RECURSION) == 0 ||
        copy.match_limit_recursion > kPcreRecursionLimit) {
        copy.match_limit_recursion = kPcreRecursionLimit;
    }
    copy.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    return &copy;
}

// Offset of the character table pointer in a compiled PCRE 8 pattern (its
// fixed header is 64 bytes; every stored pattern has been checked to hold it).
inline constexpr std::size_t kPcreTablesOffset = 48;

// One PCRE run from offset 0; true on a match. Missing code, a missing
// subject or a length outside int never match; neither does a run that hits
// a match or recursion limit.
inline bool pcre_matches(const void *code, const void *extra, const char *subject,
                         std::size_t length, int options) {
    if (code == nullptr || subject == nullptr || length > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    pcre_extra copy;
    const pcre_extra *run = run_extra(extra, copy);
    // A stored pattern's character table pointer is an address of the process
    // that compiled it (the load's conversion clears it only for the patterns
    // it reaches): such a pattern runs with PCRE's built-in tables.
    const auto *re = static_cast<const pcre *>(code);
    uint64_t stored_tables;
    std::memcpy(&stored_tables, static_cast<const unsigned char *>(code) + kPcreTablesOffset,
                sizeof stored_tables);
    if (stored_tables != 0) {
        const unsigned char *builtin = nullptr;
        if (pcre_fullinfo(re, nullptr, PCRE_INFO_DEFAULT_TABLES, &builtin) != 0) return false;
        if (run != &copy) copy = *run;
        copy.flags |= PCRE_EXTRA_TABLES;
        copy.tables = builtin;
        run = &copy;
    }
    int ovector[kOvectorSize];
    return pcre_exec(re, run, subject, static_cast<int>(length), 0, options, ovector,
                     kOvectorSize) > 0;
}

// Suffix lookup in a reverse ordered set; -1 when nothing is found.
inline int find_suffix(const rev_ordered_set *set, std::string_view s) {
    if (set == nullptr || s.size() > UINT32_MAX) return -1;
    return vrex_rev_ordered_find_partial(set, s.data(), static_cast<uint32_t>(s.size()));
}

}  // namespace vrex::detect
