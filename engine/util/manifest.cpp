#include "util/manifest.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace vrex::manifest {

namespace {

bool is_hex_digest(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool fail(std::string *error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

}  // namespace

bool valid_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    if (name.find('\0') != std::string_view::npos || name.find('\n') != std::string_view::npos)
        return false;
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
    std::string out = std::string(kHeader) + "\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const entry &e = entries[i];
        if (!is_hex_digest(e.sha256) || !valid_name(e.name) ||
            (i > 0 && entries[i - 1].name == e.name))
            throw std::invalid_argument("no manifest entry can be written for \"" + e.name + "\"");
        out += e.sha256 + " " + std::to_string(e.size) + " " + e.name + "\n";
    }
    return out;
}

std::optional<std::vector<entry>> parse(std::string_view text, std::string *error) {
    std::vector<entry> out;
    const std::string_view header = std::string_view(kHeader);
    if (text.substr(0, header.size() + 1) != std::string(kHeader) + "\n") {
        fail(error, "the first line is not \"" + std::string(kHeader) + "\"");
        return std::nullopt;
    }
    std::size_t line_no = 1;
    for (std::size_t at = header.size() + 1; at < text.size();) {
        ++line_no;
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            fail(error, "line " + std::to_string(line_no) + " does not end");
            return std::nullopt;
        }
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t sp1 = line.find(' ');
        const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        entry e;
        if (sp2 != std::string_view::npos) {
            e.sha256 = std::string(line.substr(0, sp1));
            const std::string_view size = line.substr(sp1 + 1, sp2 - sp1 - 1);
            const auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), e.size);
            e.name = std::string(line.substr(sp2 + 1));
            if (is_hex_digest(e.sha256) && ec == std::errc() && p == size.data() + size.size() &&
                !size.empty() && valid_name(e.name)) {
                out.push_back(std::move(e));
                continue;
            }
        }
        fail(error, "line " + std::to_string(line_no) + " is no \"sha256 size name\" entry");
        return std::nullopt;
    }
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
    return it != entries.end() && it->name == name ? &*it : nullptr;
}

}  // namespace vrex::manifest
