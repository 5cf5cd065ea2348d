/*
 * Turns manifest entries into text and back, and computes the digests they hold. Writer and reader
 * apply the same checks to digests and names, so what format writes parse accepts. Both sort by
 * name, which puts duplicates side by side and lets find search by halves. A digest_stream takes
 * its bytes through update and is then read once with hex, in the lowercase form the checks
 * demand. Bad text comes back from parse as nullopt, while format throws on an entry it cannot
 * write.
 */
#include "util/manifest.h"

#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <charconv>
#include <new>
#include <stdexcept>
#include <variant>

#include "util/sha256.h"

namespace vrex::manifest {

namespace {

// The library picks the widest vector unit of this processor (SSE2, AVX2,
// AVX-512) at the first call where it has the dispatcher.
XXH_errorcode xxh128_update(XXH3_state_t *s, const void *data, std::size_t len) {
#if defined(__x86_64__) || defined(__i386__)
    return XXH3_128bits_update_dispatch(s, data, len);
#else
    return XXH3_128bits_update(s, data, len);
#endif
}

// Four bits make one digit: 256 / 4 = 64 for SHA-256 and 128 / 4 = 32 for XXH3-128.
std::size_t hex_digits(algorithm a) { return a == algorithm::sha256 ? 64 : 32; }

// Uppercase digits are refused, so that equal digests are equal strings.
bool is_hex_digest(algorithm a, std::string_view s) {
    return s.size() == hex_digits(a) && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool fail(std::string *error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

// A state made by XXH3_createState must be released by XXH3_freeState, not by delete.
struct xxh_state_deleter {
    void operator()(XXH3_state_t *s) const { XXH3_freeState(s); }
};

}  // namespace

std::string_view algorithm_name(algorithm a) {
    return a == algorithm::sha256 ? "sha256" : "xxh128";
}

std::string_view algorithm_title(algorithm a) {
    return a == algorithm::sha256 ? "SHA-256" : "XXH3-128";
}

// Compares with algorithm_name, so each spelling stands in one place; a new algorithm must be
// added to this list to be readable.
std::optional<algorithm> algorithm_named(std::string_view name) {
    for (const algorithm a : {algorithm::xxh128, algorithm::sha256})
        if (name == algorithm_name(a)) return a;
    return std::nullopt;
}

struct digest_stream::state {
    // Starts as a null pointer of the first kind; the constructor fills it, and update and hex
    // take anything that is not a sha256_stream to be that pointer.
    std::variant<std::unique_ptr<XXH3_state_t, xxh_state_deleter>, sha256_stream> impl;
};

digest_stream::digest_stream(algorithm a) : state_(std::make_unique<state>()) {
    if (a == algorithm::sha256) {
        state_->impl.emplace<sha256_stream>();
        return;
    }
    std::unique_ptr<XXH3_state_t, xxh_state_deleter> s(XXH3_createState());
    // XXH3_createState gives null when memory runs out. The exception reaches verify_db_file,
    // which turns it into a refusal.
    if (!s || XXH3_128bits_reset(s.get()) != XXH_OK) throw std::bad_alloc();
    state_->impl = std::move(s);
}

// Defined here because unique_ptr needs the complete state type to delete it.
digest_stream::~digest_stream() = default;

void digest_stream::update(const void *data, std::size_t len) {
    if (len == 0) return;
    if (auto *sha = std::get_if<sha256_stream>(&state_->impl)) {
        sha->update(data, len);
        return;
    }
    xxh128_update(std::get<0>(state_->impl).get(), data, len);
}

std::string digest_stream::hex() {
    if (auto *sha = std::get_if<sha256_stream>(&state_->impl)) return sha->hex();
    XXH128_canonical_t canon;
    // The canonical form fixes the byte order, so the digits are the same on little-endian and
    // big-endian machines.
    XXH128_canonicalFromHash(&canon, XXH3_128bits_digest(std::get<0>(state_->impl).get()));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof canon.digest);
    for (const unsigned char b : canon.digest) {
        // High half first: the byte 0x3f gives "3f".
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    if (name.find('\0') != std::string_view::npos || name.find('\n') != std::string_view::npos)
        return false;
    // For "a/b" the parts start at 0 and 2, then at becomes 4 and the loop ends; "a//b" fails on
    // its empty middle part.
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t end = name.find('/', at);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

std::string format(std::vector<entry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const entry &a, const entry &b) { return a.name < b.name; });
    // Also true for an empty list, which is therefore written as the version 1 header alone.
    const bool v1 = std::all_of(entries.begin(), entries.end(),
                                [](const entry &e) { return e.algo == algorithm::sha256; });
    std::string out = std::string(v1 ? kHeaderV1 : kHeaderV2) + "\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const entry &e = entries[i];
        // After the sort equal names are neighbours, so looking at the previous entry finds every
        // duplicate.
        if (!is_hex_digest(e.algo, e.digest) || !valid_name(e.name) ||
            (i > 0 && entries[i - 1].name == e.name))
            throw std::invalid_argument("no manifest entry can be written for \"" + e.name + "\"");
        if (!v1) out += std::string(algorithm_name(e.algo)) + " ";
        out += e.digest + " " + std::to_string(e.size) + " " + e.name + "\n";
    }
    return out;
}

std::optional<std::vector<entry>> parse(std::string_view text, std::string *error) {
    std::vector<entry> out;
    // Both headers have 15 characters, so with the newline one cut of 16 serves either version. A
    // shorter text yields a shorter piece that matches neither.
    const std::size_t header_size = std::string_view(kHeaderV1).size() + 1;
    const std::string_view header = text.substr(0, header_size);
    const bool v1 = header == std::string(kHeaderV1) + "\n";
    if (!v1 && header != std::string(kHeaderV2) + "\n") {
        fail(error, "the first line is neither \"" + std::string(kHeaderV2) + "\" nor \"" +
                        std::string(kHeaderV1) + "\"");
        return std::nullopt;
    }
    std::size_t line_no = 1;
    for (std::size_t at = header_size; at < text.size();) {
        ++line_no;
        const std::size_t end = text.find('\n', at);
        // An unfinished last line is refused, since a manifest cut off in the middle would
        // otherwise pass with a shortened name.
        if (end == std::string_view::npos) {
            fail(error, "line " + std::to_string(line_no) + " does not end");
            return std::nullopt;
        }
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        entry e;
        std::optional<algorithm> algo = algorithm::sha256;
        // Version 1 lines keep the preset SHA-256. Version 2 lines lose their first field here, so
        // the rest is read alike for both.
        if (!v1) {
            const std::size_t sp = line.find(' ');
            algo =
                sp == std::string_view::npos ? std::nullopt : algorithm_named(line.substr(0, sp));
            line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        }
        const std::size_t sp1 = line.find(' ');
        // Only the first two spaces split the line, so the name keeps its own: "12 a b" after the
        // digest means size 12 and name "a b".
        const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (algo && sp2 != std::string_view::npos) {
            e.algo = *algo;
            e.digest = std::string(line.substr(0, sp1));
            const std::string_view size = line.substr(sp1 + 1, sp2 - sp1 - 1);
            // from_chars stops at the first character that is no digit, so p must reach the end:
            // "12x" is refused. A number beyond 64 bits sets ec.
            const auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), e.size);
            e.name = std::string(line.substr(sp2 + 1));
            if (is_hex_digest(e.algo, e.digest) && ec == std::errc() &&
                p == size.data() + size.size() && !size.empty() && valid_name(e.name)) {
                out.push_back(std::move(e));
                continue;
            }
        }
        fail(error, "line " + std::to_string(line_no) + " is no \"" +
                        (v1 ? "sha256 size name" : "algorithm digest size name") + "\" entry");
        return std::nullopt;
    }
    // The lines may come in any order, but find and the duplicate check below need them sorted.
    std::sort(out.begin(), out.end(),
              [](const entry &a, const entry &b) { return a.name < b.name; });
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i - 1].name == out[i].name) {
            fail(error, "\"" + out[i].name + "\" is listed twice");
            return std::nullopt;
        }
    }
    return out;
}

const entry *find(const std::vector<entry> &entries, std::string_view name) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                     [](const entry &e, std::string_view n) { return e.name < n; });
    // lower_bound stops at the first name not less than the one sought, which may be a different
    // name, hence the comparison. The pointer lasts as long as entries is left unchanged.
    return it != entries.end() && it->name == name ? &*it : nullptr;
}

}  // namespace vrex::manifest
