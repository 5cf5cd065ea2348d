// A syntax tree of a PCRE regex (byte mode), for the linter: which bytes each
// atom takes under the flags in force, how quantifiers nest, and strings that
// a part of the regex matches. It covers what rules are written in; a regex
// using anything else (recursion, conditionals, verbs, Unicode properties,
// (?x)) gives no tree and is linted by its behaviour only.
#pragma once

#include <bitset>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrex::rulec {

struct RxNode {
    enum class Kind {
        Empty,   // matches the empty string
        Chars,   // one byte of set
        Seq,     // kids one after another
        Alt,     // one of kids
        Repeat,  // kids[0], min to max times (max -1: no limit)
        Group,   // kids[0] (capturing, atomic or only grouping)
        Look,    // a lookahead or lookbehind around kids[0]: zero width
        Anchor,  // ^ $ \b \B \A \z \Z \G: zero width
        Backref,
    };
    Kind kind = Kind::Empty;
    std::bitset<256> set;    // Chars
    bool dot = false;        // Chars written as '.'
    bool dotall = false;     // ... under (?s), so it takes '\n' too
    int min = 0, max = -1;   // Repeat
    bool atomic = false;     // Group (?>...) or a possessive Repeat
    std::size_t offset = 0;  // where the node starts in the regex
    std::vector<std::unique_ptr<RxNode>> kids;
};

// The tree of re, or nullopt (with the reason) when re uses syntax the tree
// does not model.
std::unique_ptr<RxNode> parse_regex_tree(std::string_view re, std::string *why = nullptr);

// True when node can match without taking a byte.
bool rx_nullable(const RxNode &node);

// A string that node matches, each Repeat taken reps(min) times (at least
// once when at_least_once), each Alt by its first alternative, lookarounds
// and anchors ignored (so the result need not match where they matter).
std::string rx_sample(const RxNode &node, bool at_least_once = false);

// The sample of root's start up to target (exclusive): what comes before
// target on the way to it, or nullopt when target sits inside a lookaround
// or is not in root.
std::optional<std::string> rx_sample_before(const RxNode &root, const RxNode *target);

// Every node of root, depth first (lookaround contents included).
void rx_walk(const RxNode &root, const std::function<void(const RxNode &, bool in_look)> &fn);

}  // namespace vrex::rulec
