// Text helpers: trimming, bounded appends, prefix and substring tests, and
// the host part of a URL.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/strings.h"
#include "vrex.h"

namespace {

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Copies at most limit characters of src into dst and terminates them
// (dst holds limit + 1 bytes).
void copy_limited(char *dst, std::string_view src, std::size_t limit) {
    const std::size_t n = std::min(src.size(), limit);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// A string copy of src limited to limit bytes: the rest of them is NULs
// (and the text stays terminated, as dst holds limit + 1 bytes).
void copy_padded(char *dst, std::string_view src, std::size_t limit) {
    copy_limited(dst, src, limit);
    const std::size_t n = std::min(src.size(), limit);
    if (n < limit) std::memset(dst + n, 0, limit - n);
}

}  // namespace

namespace vrex {

char *my_strtrim(const char *s) {
    if (s == nullptr) return nullptr;
    std::string_view text(s);
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    auto *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

void strnadd(char *buf, const char *src, uint64_t src_len, uint64_t buf_size, uint64_t *remaining) {
    if (buf == nullptr || remaining == nullptr) return;
    const uint64_t room = *remaining;
    // A count larger than the buffer would put the write position before it.
    if (room > buf_size || room == 0) return;
    if (src == nullptr) src_len = 0;
    const uint64_t n = std::min(src_len, room);
    char *at = buf + (buf_size - room);
    if (n != 0) std::memcpy(at, src, static_cast<std::size_t>(n));
    *remaining = room - n;
    if (n < room) at[n] = '\0';
}

int has_prefix(const char *s, const char *prefix) {
    if (s == nullptr || prefix == nullptr) return -1;
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}

int name_has_ci(const char *haystack, const char *needle) {
    if (haystack == nullptr || needle == nullptr || *haystack == '\0' || *needle == '\0') return 0;
    for (const char *start = haystack; *start != '\0'; ++start) {
        const char *h = start;
        const char *n = needle;
        while (*n != '\0' && *h != '\0' && ascii_lower(*h) == ascii_lower(*n)) {
            ++h;
            ++n;
        }
        if (*n == '\0') return 1;
        if (*h == '\0') return 0;  // the rest of the haystack is shorter than the needle
    }
    return 0;
}

void extract_domain_name(const char *url, char *dst) {
    constexpr std::size_t kLimit = VREX_HOST_MAX - 1;
    if (dst == nullptr) return;
    if (url == nullptr || *url == '\0') {
        std::memset(dst, 0, kLimit);
        return;
    }
    std::string_view text(url);
    if (text.size() <= 3) {
        copy_padded(dst, text, kLimit);
        return;
    }
    std::string_view host = text;
    if (const std::size_t at = text.find("://"); at != std::string_view::npos)
        host = text.substr(at + 3);
    if (host.size() <= 3) {
        copy_padded(dst, host, kLimit);
        return;
    }
    if (host.starts_with("www.")) host.remove_prefix(4);
    host = host.substr(0, host.find_first_of(":/"));
    copy_limited(dst, host, kLimit);
}

}  // namespace vrex
