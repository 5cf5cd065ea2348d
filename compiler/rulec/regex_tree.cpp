/*
 * Parses a PCRE pattern by recursive descent into a tree of RxNode and answers questions about
 * that tree. Inside Parser, alternation calls sequence, which reads one atom at a time and lets
 * quantified wrap it; a group leads back to alternation. They share the cursor pos_ and the
 * failure state ok_ and why_, and a construct the tree cannot represent ends the parse with a
 * reason. The rx_* functions then just read the tree: they test for an empty match, build sample
 * text or visit the nodes, and count on Group and Repeat nodes having one kid.
 */
#include "compiler/rulec/regex_tree.h"

#include <cctype>
#include <cstring>

namespace vrex::rulec {

namespace {

using Set = std::bitset<256>;
using Node = std::unique_ptr<RxNode>;

// Option state while parsing. It is passed by reference along one group, so a setting such as (?i)
// holds for what follows, and copied on entry to a nested group.
struct Flags {
    bool caseless = false;
    bool dotall = false;
};

Set range(int lo, int hi) {
    Set s;
    // The counter is an int because with a byte type and hi at 255 the loop would not end.
    for (int c = lo; c <= hi; ++c) s.set(static_cast<std::size_t>(c));
    return s;
}

Set digits() { return range('0', '9'); }
Set words() { return range('0', '9') | range('A', 'Z') | range('a', 'z') | range('_', '_'); }
Set spaces() {
    Set s;
    for (unsigned char c : std::string_view(" \t\n\v\f\r")) s.set(c);
    return s;
}
Set hspaces() {
    Set s;
    s.set(' ');
    s.set('\t');
    s.set(0xA0);
    return s;
}
Set vspaces() {
    Set s;
    for (int c : {0x0A, 0x0B, 0x0C, 0x0D, 0x85}) s.set(static_cast<std::size_t>(c));
    return s;
}

// The letters of s in both cases.
Set fold(Set s) {
    for (int c = 'a'; c <= 'z'; ++c) {
        // An upper-case ASCII letter is 32 below its lower-case one, so {a} becomes {a, A}.
        // Letters above 127 are left as they are.
        const auto lo = static_cast<std::size_t>(c), up = static_cast<std::size_t>(c - 32);
        if (s[lo] || s[up]) s.set(lo).set(up);
    }
    return s;
}

// Meant for one parse: pos_ is not reset, and re_ is a view, so the pattern text has to outlive
// the parser.
class Parser {
  public:
    explicit Parser(std::string_view re) : re_(re) {}

    Node parse(std::string *why) {
        Flags flags;
        Node n = alternation(flags);
        // alternation stops at the end or at a ')' that no group claimed, so in "ab)c" it returns
        // with pos_ at 2.
        if (ok_ && pos_ != re_.size()) fail("an unmatched ')'");
        if (!ok_) {
            if (why) *why = why_;
            return nullptr;
        }
        return n;
    }

  private:
    bool at_end() const { return pos_ >= re_.size(); }
    // Yields '\0' beyond the end, so callers can compare without a bounds check. A NUL byte in the
    // pattern looks the same, which is why loops that skip text also test at_end.
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < re_.size() ? re_[pos_ + ahead] : '\0';
    }
    bool starts(std::string_view s) const { return re_.substr(pos_, s.size()) == s; }
    void fail(std::string why) {
        // The first reason is kept, so what escaped_byte found is not replaced by the broader "a
        // bad range" of its caller.
        if (ok_) why_ = std::move(why);
        ok_ = false;
    }
    static Node make(RxNode::Kind k, std::size_t offset) {
        auto n = std::make_unique<RxNode>();
        n->kind = k;
        n->offset = offset;
        return n;
    }
    // Case folding happens here, when the set is built, so a reader of the finished tree need not
    // know which (?i) was in force.
    Node chars(Set s, const Flags &f, std::size_t offset) {
        Node n = make(RxNode::Kind::Chars, offset);
        n->set = f.caseless ? fold(s) : s;
        return n;
    }

    Node alternation(Flags &flags) {
        const std::size_t start = pos_;
        std::vector<Node> alts;
        alts.push_back(sequence(flags));
        // The same flags go to each branch in turn, so in "a(?i)b|c" the c is caseless too, as in
        // PCRE.
        while (ok_ && peek() == '|') {
            ++pos_;
            alts.push_back(sequence(flags));
        }
        if (alts.size() == 1) return std::move(alts[0]);
        Node n = make(RxNode::Kind::Alt, start);
        n->kids = std::move(alts);
        return n;
    }

    Node sequence(Flags &flags) {
        Node seq = make(RxNode::Kind::Seq, pos_);
        while (ok_ && !at_end() && peek() != '|' && peek() != ')') {
            Node atom_node = atom(flags);
            if (!ok_) break;
            if (!atom_node) continue;  // a flag setting or a comment
            atom_node = quantified(std::move(atom_node));
            seq->kids.push_back(std::move(atom_node));
        }
        // One item stands for itself and none becomes Empty, so "a|" gives an Alt of Chars and
        // Empty.
        if (seq->kids.size() == 1) return std::move(seq->kids[0]);
        if (seq->kids.empty()) seq->kind = RxNode::Kind::Empty;
        return seq;
    }

    bool read_int(int &out) {
        const std::size_t start = pos_;
        long v = 0;
        while (std::isdigit(static_cast<unsigned char>(peek()))) {
            v = v * 10 + (peek() - '0');
            // Clamping at each digit keeps v within range however long the number is: 70000
            // becomes 65535.
            if (v > 65535) v = 65535;
            ++pos_;
        }
        out = static_cast<int>(v);
        return pos_ > start;
    }

    Node quantified(Node atom_node) {
        // Loops because quantifiers stack: "a{2}{3}" becomes a Repeat of 3 around a Repeat of 2. A
        // max of -1 means no upper limit.
        for (;;) {
            const std::size_t start = pos_;
            int min = 0, max = -1;
            const char c = peek();
            if (c == '*') {
                ++pos_;
            } else if (c == '+') {
                min = 1;
                ++pos_;
            } else if (c == '?') {
                max = 1;
                ++pos_;
            } else if (c == '{') {
                ++pos_;
                int lo = 0, hi = -1;
                // "{2,5}" gives 2 and 5, "{2,}" gives 2 and -1, "{2}" gives 2 and 2. "{,5}" has no
                // first number and counts as plain text.
                bool good = read_int(lo);
                if (good && peek() == ',') {
                    ++pos_;
                    if (!read_int(hi)) hi = -1;
                } else {
                    hi = lo;
                }
                if (!good || peek() != '}') {
                    pos_ = start;  // a '{' that is no quantifier is a literal
                    return atom_node;
                }
                ++pos_;
                min = lo;
                max = hi;
            } else {
                return atom_node;
            }
            Node rep = make(RxNode::Kind::Repeat, atom_node->offset);
            rep->min = min;
            rep->max = max;
            // A lazy '?' changes the order of attempts but not which texts fit, so it is consumed
            // without a record; a possessive '+' is kept as atomic.
            if (peek() == '?') {
                ++pos_;
            } else if (peek() == '+') {
                ++pos_;
                rep->atomic = true;
            }
            rep->kids.push_back(std::move(atom_node));
            atom_node = std::move(rep);
        }
    }

    // One escaped item after '\' outside a class. Returns a node, or null
    // with ok_ false.
    Node escape(const Flags &f) {
        const std::size_t start = pos_ - 1;
        if (at_end()) return fail("a trailing backslash"), nullptr;
        const char c = re_[pos_++];
        switch (c) {
            case 'd':
                return chars(digits(), f, start);
            case 'D':
                return chars(~digits(), f, start);
            case 'w':
                return chars(words(), f, start);
            case 'W':
                return chars(~words(), f, start);
            case 's':
                return chars(spaces(), f, start);
            case 'S':
                return chars(~spaces(), f, start);
            case 'h':
                return chars(hspaces(), f, start);
            case 'H':
                return chars(~hspaces(), f, start);
            case 'v':
            case 'R':
                return chars(vspaces(), f, start);
            case 'V':
                return chars(~vspaces(), f, start);
            case 'N': {
                Set s;
                s.set();
                s.reset('\n');
                return chars(s, f, start);
            }
            case 'b':
            case 'B':
            case 'A':
            case 'z':
            case 'Z':
            case 'G':
                return make(RxNode::Kind::Anchor, start);
            case 'K':
                return make(RxNode::Kind::Empty, start);
            case 'Q': {
                Node seq = make(RxNode::Kind::Seq, start);
                // Each quoted byte becomes its own Chars node; without \E the quote runs to the
                // end. "\Q\E" gives a Seq with no kids, which rx_nullable and rx_sample treat as
                // empty.
                while (!at_end() && !starts("\\E")) {
                    Set s;
                    s.set(static_cast<unsigned char>(re_[pos_++]));
                    seq->kids.push_back(chars(s, f, pos_ - 1));
                }
                if (starts("\\E")) pos_ += 2;
                return seq;
            }
            case 'E':
                return make(RxNode::Kind::Empty, start);
            case 'g':
            case 'k':
                while (!at_end() && std::strchr("{}<>'-0123456789", peek()) == nullptr) ++pos_;
                // Names and numbers are skipped, not stored: \k<name>, \g{2} and \g-1 end up as a
                // bare Backref.
                if (peek() == '{' || peek() == '<' || peek() == '\'') {
                    const char close = peek() == '{' ? '}' : peek() == '<' ? '>' : '\'';
                    while (!at_end() && peek() != close) ++pos_;
                    if (!at_end()) ++pos_;
                } else {
                    int n = 0;
                    if (peek() == '-') ++pos_;
                    read_int(n);
                }
                return make(RxNode::Kind::Backref, start);
            case 'p':
            case 'P':
            case 'X':
            case 'C':
                return fail(std::string("\\") + c + " is not modelled"), nullptr;
            default:
                break;
        }
        if (c >= '1' && c <= '9') {
            --pos_;
            int n = 0;
            read_int(n);
            return make(RxNode::Kind::Backref, start);
        }
        --pos_;
        int byte = 0;
        if (!escaped_byte(byte)) return nullptr;
        Set s;
        s.set(static_cast<std::size_t>(byte));
        return chars(s, f, start);
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // A single byte written after '\' (pos_ at the letter): \xHH, \x{H..},
    // \0oo, \n, \cX, or an escaped punctuation byte.
    bool escaped_byte(int &out) {
        const char c = re_[pos_++];
        switch (c) {
            case 'x': {
                int v = 0;
                if (peek() == '{') {
                    ++pos_;
                    while (!at_end() && peek() != '}') {
                        const int h = hex_value(re_[pos_++]);
                        if (h < 0) return fail("a bad \\x{...}"), false;
                        v = v * 16 + h;
                        // Checked after each digit, so v cannot overflow: \x{100} goes 1, 16, 256
                        // and fails at the third.
                        if (v > 0xFF) return fail("a code point above \\xff"), false;
                    }
                    if (at_end()) return fail("an unclosed \\x{"), false;
                    ++pos_;
                } else {
                    // Takes at most two digits, and none gives 0; "\x41b" is an A followed by b.
                    for (int i = 0; i < 2 && hex_value(peek()) >= 0; ++i)
                        v = v * 16 + hex_value(re_[pos_++]);
                }
                out = v;
                return true;
            }
            case '0': {
                int v = 0;
                // Up to two octal digits after the 0: "\012" gives 1, then 1 * 8 + 2 = 10, a
                // newline.
                for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i)
                    v = v * 8 + (re_[pos_++] - '0');
                out = v;
                return true;
            }
            case 'n':
                return out = '\n', true;
            case 'r':
                return out = '\r', true;
            case 't':
                return out = '\t', true;
            case 'f':
                return out = '\f', true;
            case 'e':
                return out = 0x1B, true;
            case 'a':
                return out = 0x07, true;
            case 'c':
                if (at_end()) return fail("a bad \\c"), false;
                // Upper case first, then one bit flipped: \ca and \cA both give 0x41 ^ 0x40 = 1.
                out = std::toupper(static_cast<unsigned char>(re_[pos_++])) ^ 0x40;
                return true;
            default:
                if (std::isalnum(static_cast<unsigned char>(c)))
                    return fail(std::string("\\") + c + " is not modelled"), false;
                out = static_cast<unsigned char>(c);
                return true;
        }
    }

    Node char_class(const Flags &f) {
        const std::size_t start = pos_ - 1;
        bool negate = false;
        if (peek() == '^') {
            negate = true;
            ++pos_;
        }
        Set s;
        bool first = true;
        int prev = -1;  // the last single byte, for a range
        // first lets a ']' in front position count as a member, so "[]a]" holds ']' and 'a'.
        while (!at_end() && (peek() != ']' || first)) {
            first = false;
            if (starts("[:")) {
                const std::size_t close = re_.find(":]", pos_ + 2);
                if (close == std::string_view::npos) return fail("a bad POSIX class"), nullptr;
                std::string_view name = re_.substr(pos_ + 2, close - pos_ - 2);
                pos_ = close + 2;
                bool neg = !name.empty() && name[0] == '^';
                if (neg) name.remove_prefix(1);
                Set p;
                if (name == "alpha")
                    p = range('a', 'z') | range('A', 'Z');
                else if (name == "digit")
                    p = digits();
                else if (name == "alnum")
                    p = range('a', 'z') | range('A', 'Z') | digits();
                else if (name == "space")
                    p = spaces();
                else if (name == "upper")
                    p = range('A', 'Z');
                else if (name == "lower")
                    p = range('a', 'z');
                else if (name == "word")
                    p = words();
                else if (name == "xdigit")
                    p = digits() | range('a', 'f') | range('A', 'F');
                else if (name == "punct")
                    p = range('!', '/') | range(':', '@') | range('[', '`') | range('{', '~');
                else if (name == "print")
                    p = range(' ', '~');
                else if (name == "cntrl")
                    p = range(0, 31) | range(127, 127);
                else if (name == "blank")
                    p = hspaces();
                else
                    return fail("an unknown POSIX class"), nullptr;
                // [:^digit:] inverts just this item; the ^ of the class itself is applied at the
                // end.
                s |= neg ? ~p : p;
                prev = -1;
                continue;
            }
            int byte = -1;
            const char c = re_[pos_++];
            if (c == '\\') {
                if (at_end()) return fail("a trailing backslash"), nullptr;
                const char e = peek();
                Set cls;
                bool is_class = true;
                switch (e) {
                    case 'd':
                        cls = digits();
                        break;
                    case 'D':
                        cls = ~digits();
                        break;
                    case 'w':
                        cls = words();
                        break;
                    case 'W':
                        cls = ~words();
                        break;
                    case 's':
                        cls = spaces();
                        break;
                    case 'S':
                        cls = ~spaces();
                        break;
                    case 'h':
                        cls = hspaces();
                        break;
                    case 'H':
                        cls = ~hspaces();
                        break;
                    case 'v':
                        cls = vspaces();
                        break;
                    case 'V':
                        cls = ~vspaces();
                        break;
                    default:
                        is_class = false;
                }
                if (is_class) {
                    ++pos_;
                    s |= cls;
                    prev = -1;
                    // After a set such as \d no range can start, so in "[\d-z]" the next round
                    // takes the '-' as a plain byte.
                    continue;
                }
                // \b is a backspace in a class but a word boundary outside.
                if (e == 'b') {
                    ++pos_;
                    byte = 0x08;
                } else if (!escaped_byte(byte)) {
                    return nullptr;
                }
            } else {
                byte = static_cast<unsigned char>(c);
            }
            // A '-' before the closing ']' is a plain byte, as in "[a-]". The length test
            // guarantees a byte to read as the upper end.
            if (peek() == '-' && peek(1) != ']' && pos_ + 1 < re_.size()) {
                ++pos_;
                int hi = -1;
                const char h = re_[pos_++];
                if (h == '\\') {
                    if (at_end() || !escaped_byte(hi)) return fail("a bad range"), nullptr;
                } else if (h == '[') {
                    return fail("a range ending in a class"), nullptr;
                } else {
                    hi = static_cast<unsigned char>(h);
                }
                if (hi < byte) return fail("a reversed range"), nullptr;
                s |= range(byte, hi);
                prev = -1;
                continue;
            }
            s.set(static_cast<std::size_t>(byte));
            prev = byte;
        }
        (void)prev;
        if (at_end()) return fail("an unclosed class"), nullptr;
        ++pos_;  // ']'
        // Folding has to come before negation. (?i)[^a] folds to {a, A} and then excludes both;
        // the other way round, A would survive the negation and folding would bring a back. For
        // the same reason the node is built with make, as chars would fold again.
        if (f.caseless) s = fold(s);
        if (negate) s = ~s;
        Node n = make(RxNode::Kind::Chars, start);
        n->set = s;
        return n;
    }

    // Reads option letters such as "i-s"; true when they end a "(?...)".
    bool options(Flags &f) {
        // A '-' turns the options after it off: "i-s" sets caseless and clears dotall.
        bool on = true;
        while (!at_end() && peek() != ')' && peek() != ':') {
            const char c = re_[pos_++];
            if (c == '-')
                on = false;
            else if (c == 'i')
                f.caseless = on;
            else if (c == 's')
                f.dotall = on;
            else if (c == 'm' || c == 'U' || c == 'J')
                ;  // no effect on what the tree records
            else
                return fail(std::string("the option ") + c + " is not modelled"), false;
        }
        // The ')' or ':' is left unread, because group has to tell the two apart.
        return !at_end();
    }

    Node group(Flags &outer) {
        const std::size_t start = pos_ - 1;
        Flags inner = outer;
        Node n = make(RxNode::Kind::Group, start);
        if (peek() == '?') {
            ++pos_;
            const char c = peek();
            if (c == '#') {
                while (!at_end() && peek() != ')') ++pos_;
                if (at_end()) return fail("an unclosed comment"), nullptr;
                ++pos_;
                // Null with ok_ still true tells sequence that there is nothing to add.
                return nullptr;
            }
            if (c == ':' || c == '|') {
                ++pos_;
            } else if (c == '>') {
                ++pos_;
                n->atomic = true;
            } else if (c == '=' || c == '!') {
                ++pos_;
                // Lookahead and lookbehind, positive or negative, share one kind; no sample text
                // is drawn from them.
                n->kind = RxNode::Kind::Look;
            } else if (c == '<' && (peek(1) == '=' || peek(1) == '!')) {
                pos_ += 2;
                n->kind = RxNode::Kind::Look;
            } else if (c == 'P' && peek(1) == '<') {
                pos_ += 2;
                while (!at_end() && peek() != '>') ++pos_;
                // With no '>' this leaves pos_ one past the end. at_end and peek allow for that,
                // and the check for ')' below reports the unclosed group.
                ++pos_;
            } else if ((c == '<' || c == '\'') && peek(1) != '=' && peek(1) != '!') {
                const char close = c == '<' ? '>' : '\'';
                ++pos_;
                while (!at_end() && peek() != close) ++pos_;
                ++pos_;
            } else if (std::strchr("imsxUJ-", c)) {
                if (!options(inner)) return nullptr;
                if (peek() == ')') {  // (?i): for the rest of the enclosing group
                    ++pos_;
                    // Written back to the caller's flags, so the setting reaches the rest of the
                    // enclosing group, later branches included.
                    outer = inner;
                    return nullptr;
                }
                ++pos_;  // ':'
            } else {
                return fail(std::string("(?") + c + " is not modelled"), nullptr;
            }
        } else if (peek() == '*') {
            return fail("verbs are not modelled"), nullptr;
        }
        // Group and Look get exactly one kid, even for "()", where it is Empty.
        n->kids.push_back(alternation(inner));
        if (!ok_) return nullptr;
        if (peek() != ')') return fail("an unclosed group"), nullptr;
        ++pos_;
        return n;
    }

    Node atom(Flags &f) {
        const std::size_t start = pos_;
        const char c = re_[pos_++];
        switch (c) {
            case '(':
                return group(f);
            case '[':
                return char_class(f);
            case '\\':
                return escape(f);
            case '.': {
                Set s;
                s.set();
                if (!f.dotall) s.reset('\n');
                // Default flags suffice, as the set already holds both cases of each letter. dot
                // marks the node because \N can have an equal set.
                Node n = chars(s, Flags{}, start);
                n->dot = true;
                n->dotall = f.dotall;
                return n;
            }
            case '^':
            case '$':
                return make(RxNode::Kind::Anchor, start);
            case '*':
            case '+':
            case '?':
                return fail("a quantifier with nothing before it"), nullptr;
            default: {
                Set s;
                // A '{' that quantified gave back ends up here as a literal, as does a ']' outside
                // a class.
                s.set(static_cast<unsigned char>(c));
                return chars(s, f, start);
            }
        }
    }

    std::string_view re_;
    std::size_t pos_ = 0;
    bool ok_ = true;
    std::string why_;
};

// A byte of s that reads well in a sample: letters and digits first.
char pick(const Set &s) {
    // [^a] yields b and \W yields '/'. Failing these, another visible byte is taken, then any byte
    // at all; an empty set yields 'a'.
    for (std::string_view pref :
         {"abcdefghijklmnopqrstuvwxyz", "0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "/._-:=@ "})
        for (char c : pref)
            if (s[static_cast<unsigned char>(c)]) return c;
    for (int c = 33; c < 127; ++c)
        if (s[static_cast<std::size_t>(c)]) return static_cast<char>(c);
    for (int c = 0; c < 256; ++c)
        if (s[static_cast<std::size_t>(c)]) return static_cast<char>(c);
    return 'a';
}

// Compares addresses, so target has to be a node of this very tree.
bool contains(const RxNode &node, const RxNode *target) {
    if (&node == target) return true;
    for (const auto &k : node.kids)
        if (contains(*k, target)) return true;
    return false;
}

// Appends to out a sample of what comes before target. For the d of "ab(c|d+)e" it passes a and b,
// then enters the group, the branch and the Repeat without adding to out, and ends with "ab". out
// may hold partial text when the result is false.
bool sample_before(const RxNode &node, const RxNode *target, std::string &out) {
    if (&node == target) return true;
    switch (node.kind) {
        case RxNode::Kind::Seq:
            for (const auto &k : node.kids) {
                if (contains(*k, target)) return sample_before(*k, target, out);
                out += rx_sample(*k);
            }
            return false;
        case RxNode::Kind::Alt:
            for (const auto &k : node.kids)
                if (contains(*k, target)) return sample_before(*k, target, out);
            return false;
        case RxNode::Kind::Repeat:
        case RxNode::Kind::Group:
            // Stands for the first round of a Repeat, with no earlier rounds before it.
            return sample_before(*node.kids[0], target, out);
        default:
            return false;  // lookarounds and leaves
    }
}

}  // namespace

std::unique_ptr<RxNode> parse_regex_tree(std::string_view re, std::string *why) {
    return Parser(re).parse(why);
}

bool rx_nullable(const RxNode &node) {
    switch (node.kind) {
        case RxNode::Kind::Chars:
            return false;
        case RxNode::Kind::Seq:
            for (const auto &k : node.kids)
                if (!rx_nullable(*k)) return false;
            return true;
        case RxNode::Kind::Alt:
            for (const auto &k : node.kids)
                if (rx_nullable(*k)) return true;
            return false;
        case RxNode::Kind::Repeat:
            return node.min == 0 || rx_nullable(*node.kids[0]);
        case RxNode::Kind::Group:
            return rx_nullable(*node.kids[0]);
        // Anchors, lookarounds and Empty consume nothing by nature, and a Backref counts as
        // nullable because its group may have matched nothing.
        default:
            return true;
    }
}

// Builds text from the first branch and the least number of repeats; at_least_once turns 0 into 1,
// so "ab*" gives "ab" instead of "a". Anchors, lookarounds and back references add nothing, so the
// text need not match: "(a)\1" gives "a".
std::string rx_sample(const RxNode &node, bool at_least_once) {
    switch (node.kind) {
        case RxNode::Kind::Chars:
            return std::string(1, pick(node.set));
        case RxNode::Kind::Seq: {
            std::string s;
            for (const auto &k : node.kids) s += rx_sample(*k, at_least_once);
            return s;
        }
        case RxNode::Kind::Alt:
            return rx_sample(*node.kids[0], at_least_once);
        case RxNode::Kind::Repeat: {
            int reps = node.min;
            if (at_least_once && reps == 0) reps = 1;
            std::string one = rx_sample(*node.kids[0], at_least_once), s;
            // The size is tested before each append, so the result can pass 4096 by less than one
            // copy: "(a{1000}){1000}" stops at 5000 bytes. This keeps nested counts from
            // multiplying.
            for (int i = 0; i < reps && s.size() < 4096; ++i) s += one;
            return s;
        }
        case RxNode::Kind::Group:
            return rx_sample(*node.kids[0], at_least_once);
        default:
            return {};
    }
}

// An empty string means that target comes first; nullopt means that it is not in the tree or lies
// inside a lookaround.
std::optional<std::string> rx_sample_before(const RxNode &root, const RxNode *target) {
    std::string out;
    if (!sample_before(root, target, out)) return std::nullopt;
    return out;
}

void rx_walk(const RxNode &root, const std::function<void(const RxNode &, bool in_look)> &fn) {
    struct Walker {
        const std::function<void(const RxNode &, bool)> &fn;
        void go(const RxNode &n, bool look) {
            // Parents are visited before kids. A Look node itself is reported with the flag of its
            // surroundings; the nodes below it get true.
            fn(n, look);
            for (const auto &k : n.kids) go(*k, look || n.kind == RxNode::Kind::Look);
        }
    } w{fn};
    w.go(root, false);
}

}  // namespace vrex::rulec
