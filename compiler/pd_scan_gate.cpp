#include "compiler/pd_scan_gate.h"

#include <hs/hs.h>

#include <cctype>

#include "compiler/rulec/regex_tree.h"

namespace vrex::build::pd {
namespace {

using rulec::RxNode;

// Cost of a set as a gate: a byte common in ordinary subjects counts as many.
std::size_t cost(const ByteSet &s) {
    std::size_t c = 0;
    for (std::size_t b = 0; b < 256; ++b) {
        if (!s[b]) continue;
        const bool common = std::isalnum(static_cast<int>(b)) ||
                            std::isspace(static_cast<int>(b)) || b == '_' || b == '-' || b == '.' ||
                            b == '/';
        c += common ? 64 : 1;
    }
    return c;
}

// Bytes of which every string node matches holds one, or nullopt.
std::optional<ByteSet> needs(const RxNode &n) {
    switch (n.kind) {
        case RxNode::Kind::Chars:
            return n.set;
        case RxNode::Kind::Seq: {
            // Each part is matched, so any part's set serves: the cheapest.
            std::optional<ByteSet> best;
            for (const auto &k : n.kids) {
                std::optional<ByteSet> s = needs(*k);
                if (s && (!best || cost(*s) < cost(*best))) best = s;
            }
            return best;
        }
        case RxNode::Kind::Alt: {
            // One of the alternatives is matched: the union of all.
            ByteSet all;
            for (const auto &k : n.kids) {
                std::optional<ByteSet> s = needs(*k);
                if (!s) return std::nullopt;
                all |= *s;
            }
            return all;
        }
        case RxNode::Kind::Repeat:
            if (n.min < 1 || n.kids.empty()) return std::nullopt;
            return needs(*n.kids[0]);
        case RxNode::Kind::Group:
            if (n.kids.empty()) return std::nullopt;
            return needs(*n.kids[0]);
        case RxNode::Kind::Empty:
        case RxNode::Kind::Look:    // zero width
        case RxNode::Kind::Anchor:  // zero width
        case RxNode::Kind::Backref:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ByteSet> needed_bytes(const std::string &regex, unsigned hs_flags) {
    constexpr unsigned kKnown = HS_FLAG_CASELESS | HS_FLAG_DOTALL | HS_FLAG_MULTILINE |
                                HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY | HS_FLAG_SOM_LEFTMOST;
    if ((hs_flags & ~kKnown) != 0) return std::nullopt;  // prefilter, UTF-8, UCP, ...
    std::string re;
    if (hs_flags & HS_FLAG_CASELESS) re += "(?i)";
    if (hs_flags & HS_FLAG_DOTALL) re += "(?s)";
    re += regex;
    const auto tree = rulec::parse_regex_tree(re);
    if (!tree) return std::nullopt;
    std::optional<ByteSet> s = needs(*tree);
    if (!s) return std::nullopt;
    // Either case of a letter, and every white-space byte for one: the tree
    // models what rules are written in, and the gate must never hold fewer
    // bytes than an engine's reading of the class.
    for (int c = 'a'; c <= 'z'; ++c) {
        const auto lo = static_cast<std::size_t>(c), up = static_cast<std::size_t>(c - 32);
        if ((*s)[lo] || (*s)[up]) s->set(lo).set(up);
    }
    const ByteSet space = [] {
        ByteSet b;
        for (unsigned char c : std::string(" \t\n\v\f\r\x85\xa0")) b.set(c);
        return b;
    }();
    if ((*s & space).any()) *s |= space;
    return s;
}

bool worth_gating(const ByteSet &set) { return set.any() && cost(set) <= 16; }

}  // namespace vrex::build::pd
