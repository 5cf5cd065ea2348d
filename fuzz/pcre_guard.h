// PCRE calls of the engine, watched by the fuzz targets that feed it damaged
// databases. Include in exactly one file of a target program.
//
// The engine checks every compiled pattern it takes from a file before PCRE
// sees it: the magic, a recorded size that fits, a code start inside the
// pattern, character tables inside the image. The compiled code itself is
// PCRE's bytecode, which PCRE runs without checking it, and which nothing
// can check short of reimplementing PCRE's compiler: a file with damaged
// bytecode is outside what the engine can refuse.
//
// So this file defines pcre_exec (taking precedence over the library's for
// the engine linked into the program), pcre_compile / pcre_compile2 (which
// record every pattern the library compiles in this process) and
// pcre_study / pcre_free_study (which record the JIT code it makes):
//
// - every pattern, study record, character table and subject the engine
//   hands to pcre_exec must be addressable memory (under AddressSanitizer,
//   unpoisoned), else the program traps: that is an engine fault;
// - a JIT entry point that pcre_study did not make in this process (the
//   engine studies its patterns at load; it must never run JIT code named by
//   a file) or a mark slot in the extra record traps as well, and
//   so does a character table pointer (the pattern's own, unless the extra
//   record replaces it) that is not addressable;
// - a pattern in host byte order that is not byte for byte one compiled in
//   this process is not run: pcre_exec answers PCRE_ERROR_NOMATCH, as if the
//   damaged bytecode matched nothing, and pcre_study makes no study data.
//
// The targets compile the patterns of their seed databases at start-up, so
// every intact pattern of a mutated seed still runs.
#pragma once

#include <dlfcn.h>
#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>

#include "util/regex.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VREX_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VREX_FUZZ_ASAN 1
#endif

#ifdef VREX_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vrex::fuzz::pcre_guard {

inline std::unordered_set<std::string> &known() {
    static std::unordered_set<std::string> set;
    return set;
}

inline void addressable(const void *p, std::size_t n) {
    if (n == 0) return;
    if (p == nullptr) __builtin_trap();
#ifdef VREX_FUZZ_ASAN
    if (__asan_region_is_poisoned(const_cast<void *>(p), n) != nullptr) __builtin_trap();
#endif
}

inline constexpr uint32_t kMagic = vrex::regex::kMagic;

// JIT code made by pcre_study in this process.
inline std::unordered_set<const void *> &own_jit() {
    static std::unordered_set<const void *> set;
    return set;
}

inline void remember(const pcre *re) {
    if (re == nullptr) return;
    uint32_t size = 0;
    std::memcpy(&size, reinterpret_cast<const char *>(re) + vrex::regex::kSizeAt, sizeof size);
    known().emplace(reinterpret_cast<const char *>(re), size);
}

template <class Fn>
Fn real(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) __builtin_trap();
    return reinterpret_cast<Fn>(f);
}

}  // namespace vrex::fuzz::pcre_guard

extern "C" {

pcre *pcre_compile2(const char *pattern, int options, int *errorcode, const char **errptr,
                    int *erroffset, const unsigned char *tables) {
    using fn = pcre *(*)(const char *, int, int *, const char **, int *, const unsigned char *);
    static const fn real = vrex::fuzz::pcre_guard::real<fn>("pcre_compile2");
    pcre *re = real(pattern, options, errorcode, errptr, erroffset, tables);
    vrex::fuzz::pcre_guard::remember(re);
    return re;
}

pcre *pcre_compile(const char *pattern, int options, const char **errptr, int *erroffset,
                   const unsigned char *tables) {
    return pcre_compile2(pattern, options, nullptr, errptr, erroffset, tables);
}

pcre_extra *pcre_study(const pcre *code, int options, const char **errptr) {
    using fn = pcre_extra *(*)(const pcre *, int, const char **);
    namespace g = vrex::fuzz::pcre_guard;
    static const fn real = g::real<fn>("pcre_study");
    // Damaged bytecode is not studied, as it is not run.
    if (code != nullptr) {
        g::addressable(code, 64);
        uint32_t size = 0;
        std::memcpy(&size, reinterpret_cast<const char *>(code) + 4, 4);
        g::addressable(code, size);
        if (g::known().count(std::string(reinterpret_cast<const char *>(code), size)) == 0)
            return nullptr;
    }
    pcre_extra *extra = real(code, options, errptr);
    if (extra != nullptr && (extra->flags & PCRE_EXTRA_EXECUTABLE_JIT) != 0)
        vrex::fuzz::pcre_guard::own_jit().insert(extra->executable_jit);
    return extra;
}

void pcre_free_study(pcre_extra *extra) {
    using fn = void (*)(pcre_extra *);
    static const fn real = vrex::fuzz::pcre_guard::real<fn>("pcre_free_study");
    if (extra != nullptr && (extra->flags & PCRE_EXTRA_EXECUTABLE_JIT) != 0)
        vrex::fuzz::pcre_guard::own_jit().erase(extra->executable_jit);
    real(extra);
}

int pcre_exec(const pcre *code, const pcre_extra *extra, const char *subject, int length,
              int start_offset, int options, int *ovector, int ovecsize) {
    namespace g = vrex::fuzz::pcre_guard;
    using fn = int (*)(const pcre *, const pcre_extra *, const char *, int, int, int, int *, int);
    static const fn real = g::real<fn>("pcre_exec");
    if (code != nullptr) {
        g::addressable(code, 64);
        uint32_t magic = 0, size = 0;
        std::memcpy(&magic, code, 4);
        std::memcpy(&size, reinterpret_cast<const char *>(code) + vrex::regex::kSizeAt, 4);
        if (magic == g::kMagic) {
            g::addressable(code, size);
            if (g::known().count(std::string(reinterpret_cast<const char *>(code), size)) == 0)
                return PCRE_ERROR_NOMATCH;
        }
    }
    pcre_extra e{};
    if (extra != nullptr) {
        // An extra record inside an image may lie at any address.
        g::addressable(extra, sizeof(pcre_extra));
        std::memcpy(&e, extra, sizeof e);
        if ((e.flags & PCRE_EXTRA_MARK) != 0) __builtin_trap();
        if ((e.flags & PCRE_EXTRA_EXECUTABLE_JIT) != 0 && g::own_jit().count(e.executable_jit) == 0)
            __builtin_trap();
        if ((e.flags & PCRE_EXTRA_STUDY_DATA) != 0)
            g::addressable(e.study_data, vrex::regex::kStudyBytes);
        if ((e.flags & PCRE_EXTRA_TABLES) != 0) g::addressable(e.tables, 1088);
    }
    // The pattern's own table pointer is used unless the extra record
    // replaces it.
    if (code != nullptr && (e.flags & PCRE_EXTRA_TABLES) == 0) {
        const unsigned char *tables = nullptr;
        std::memcpy(&tables, reinterpret_cast<const char *>(code) + vrex::regex::kTablesAt,
                    sizeof tables);
        if (tables != nullptr) g::addressable(tables, 1088);
    }
    if (length > 0) g::addressable(subject, static_cast<std::size_t>(length));
    return real(code, extra, subject, length, start_offset, options, ovector, ovecsize);
}

}  // extern "C"
