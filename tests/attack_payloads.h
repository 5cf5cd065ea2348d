// Reader of payloads/php-attacks.tsv, the attack payloads of the public rule
// set's regression tests (bench/data/): a header line, then
// "test_id <TAB> expect_match <TAB> payload" with the payload's backslash,
// tab, newline and carriage return escaped as \\ \t \n \r. Used by the
// differential tests and the benchmarks.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrex::test {

struct AttackPayload {
    std::string id;
    bool expect_match = false;
    std::string text;  // unescaped
};

inline std::string unescape_payload(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

// Every payload of the file in its order; lines without two tabs are
// skipped. Throws when the file cannot be read.
inline std::vector<AttackPayload> read_attack_payloads(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<AttackPayload> out;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const std::size_t a = line.find('\t');
        const std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;
        out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1) == "1",
                       unescape_payload(line.substr(b + 1))});
    }
    return out;
}

}  // namespace vrex::test
