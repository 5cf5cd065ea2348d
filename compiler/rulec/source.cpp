/*
 * Turns YAML rules text into a RuleSet and reports problems with file, line and column.
 * read_source_file checks and loads the file, read_source_text parses it and creates a Reader, and
 * read_document hands each top-level section to a method of its own. Several sources can be read
 * into one RuleSet, so most duplicate checks look at what the set already holds. Readers go on
 * after an error to report more in one run, and a source succeeds if the error count did not grow.
 * Without yaml-cpp, reading text just reports an error.
 */
#include "compiler/rulec/source.h"

#include <algorithm>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>

#include "compiler/rulec/lint.h"

#ifdef VREX_HAVE_YAML
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>
#endif

namespace vrex::rulec {

#ifdef VREX_HAVE_YAML

namespace {

// The result completes messages such as "must be a list, not ..."; an undefined node is worded
// like a null.
const char *node_kind(const YAML::Node &n) {
    switch (n.Type()) {
        case YAML::NodeType::Null:
            return "nothing";
        case YAML::NodeType::Scalar:
            return "a scalar";
        case YAML::NodeType::Sequence:
            return "a list";
        case YAML::NodeType::Map:
            return "a mapping";
        default:
            return "nothing";
    }
}

// Reads one source. The set and the diagnostics are held by reference and must outlive the reader,
// and default_form_ belongs to the source, so the next one needs a new Reader to start from both
// forms again.
class Reader {
  public:
    Reader(std::string file, RuleSet &set, Diagnostics &diag)
        : file_(std::move(file)), set_(set), diag_(diag) {}

    void read_document(const YAML::Node &root);

  private:
    SourcePos pos(const YAML::Node &n) const {
        // yaml-cpp counts lines and columns from 0 and marks an unknown place with -1, while
        // messages count from 1. A node without a place gets 0, 0.
        YAML::Mark m = n.Mark();
        if (m.line < 0) return {file_, 0, 0};
        return {file_, m.line + 1, m.column + 1};
    }
    void error(const YAML::Node &n, const std::string &message) { diag_.error(pos(n), message); }

    // The expect_ helpers report the mismatch themselves, so a caller that gets false only has to
    // leave or skip the item.
    bool expect_map(const YAML::Node &n, const std::string &what) {
        if (n.IsMap()) return true;
        error(n, what + " must be a mapping, not " + node_kind(n));
        return false;
    }
    bool expect_list(const YAML::Node &n, const std::string &what) {
        if (n.IsSequence()) return true;
        error(n, what + " must be a list, not " + node_kind(n));
        return false;
    }
    // Every key of map n is a scalar, is one of allowed and occurs once.
    bool check_keys(const YAML::Node &n, std::initializer_list<std::string_view> allowed,
                    const std::string &what);
    // The get_ functions report their own errors and return false. After a false from get_string,
    // out may already hold the refused text; get_int and get_bool leave out as it was.
    bool get_string(const YAML::Node &n, const std::string &what, std::string &out,
                    bool allow_empty = false);
    bool get_bool(const YAML::Node &n, const std::string &what, bool &out);
    template <typename T>
    bool get_int(const YAML::Node &n, const std::string &what, T lo, T hi, T &out);
    bool get_string_list(const YAML::Node &n, const std::string &what,
                         std::vector<std::string> &out, std::vector<SourcePos> *where = nullptr);
    bool get_regex(const YAML::Node &n, const std::string &what, Regex &out);
    bool get_form(const YAML::Node &n, unsigned &out);

    void read_mnemonics(const YAML::Node &n);
    void read_functions(const YAML::Node &n);
    void read_groups(const YAML::Node &n);
    void read_rule(const YAML::Node &n, bool per_script, Rule &rule, bool &ok);
    void read_rules(const YAML::Node &n);
    void read_scripts(const YAML::Node &n);
    bool read_matchers(const YAML::Node &n, Rule &rule);
    bool read_matcher(const YAML::Node &n, Location where, Matcher &m);
    bool read_conditions(const YAML::Node &n, Rule &rule);
    bool read_fp(const YAML::Node &n, FpSet &fp, const std::string &what);
    bool read_tests(const YAML::Node &n, Rule &rule);
    bool read_test(const YAML::Node &n, const std::string &what, RuleTest &t);
    void read_paths(const YAML::Node &n, const std::string &what, std::vector<std::string> &out,
                    bool absolute);
    void read_regex_list(const YAML::Node &n, const std::string &what, std::vector<Regex> &out);
    void read_param_patterns(const YAML::Node &n);
    bool read_whitelist(const YAML::Node &n, const std::string &what, Whitelist &out);
    bool read_caller_whitelist(const YAML::Node &n, const std::string &what, Whitelist &out);
    void merge_whitelist(Whitelist &from, Whitelist &into, const std::string &of);
    void read_applications(const YAML::Node &n);

    std::string file_;
    RuleSet &set_;
    Diagnostics &diag_;
    // The form of rules that name none; the top-level form key of the source replaces it.
    unsigned default_form_ = kFormBoth;
};

// Walks the entries instead of looking keys up, since a lookup yields one value for a repeated key
// and would hide the other. It goes on after an error, so one run lists each bad key of the
// mapping. read_matcher and read_matchers rely on it when they take a key's text without a further
// check.
bool Reader::check_keys(const YAML::Node &n, std::initializer_list<std::string_view> allowed,
                        const std::string &what) {
    bool ok = true;
    std::set<std::string> seen;
    for (const auto &kv : n) {
        const YAML::Node &key = kv.first;
        if (!key.IsScalar()) {
            error(key, what + ": a key must be a scalar");
            ok = false;
            continue;
        }
        const std::string k = key.Scalar();
        bool known = false;
        for (auto a : allowed) known = known || a == k;
        if (!known) {
            std::string list;
            for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
            error(key, what + ": unknown key '" + k + "' (expected one of: " + list + ")");
            ok = false;
        } else if (!seen.insert(k).second) {
            error(key, what + ": key '" + k + "' is given twice");
            ok = false;
        }
    }
    return ok;
}

bool Reader::get_string(const YAML::Node &n, const std::string &what, std::string &out,
                        bool allow_empty) {
    // Numbers and booleans are scalars too, so name: 123 gives the text 123. A key with nothing
    // after it is a null node and is refused here.
    if (!n.IsScalar()) {
        error(n, what + " must be a text, not " + node_kind(n));
        return false;
    }
    out = n.Scalar();
    if (!allow_empty && out.empty()) {
        error(n, what + " must not be empty");
        return false;
    }
    // The engine reads names, paths and texts as NUL-terminated strings.
    if (out.find('\0') != std::string::npos) {
        error(n, what + " holds a NUL byte");
        return false;
    }
    return true;
}

bool Reader::get_bool(const YAML::Node &n, const std::string &what, bool &out) {
    if (n.IsScalar()) {
        const std::string &s = n.Scalar();
        // The comma expression stores the value and then returns true for success; the result says
        // that the text was understood, not what it said. Only these lowercase spellings count, so
        // True and 1 are errors.
        if (s == "true" || s == "yes" || s == "on") return out = true, true;
        if (s == "false" || s == "no" || s == "off") return out = false, true;
    }
    error(n, what + " must be true or false");
    return false;
}

// The value is parsed as long long and compared with the range there, so lo and hi must both fit
// into long long before the final cast can be exact.
template <typename T>
bool Reader::get_int(const YAML::Node &n, const std::string &what, T lo, T hi, T &out) {
    if (!n.IsScalar()) {
        error(n, what + " must be an integer, not " + node_kind(n));
        return false;
    }
    const std::string &s = n.Scalar();
    long long v = 0;
    const char *b = s.data(), *e = s.data() + s.size();
    // from_chars takes no leading plus, so one is skipped here.
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    // The whole text must be used up: 12abc stops at a, and 0x10 stops at x after reading 0. A
    // number too large for long long also ends here, through ec.
    if (ec != std::errc() || p != e || b == e) {
        error(n, what + " must be an integer, not '" + s + "'");
        return false;
    }
    if (v < static_cast<long long>(lo) || v > static_cast<long long>(hi)) {
        error(n, what + " " + s + " is out of range (" + std::to_string(lo) + " to " +
                     std::to_string(hi) + ")");
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

// Appends to out and, when where is given, keeps it in step, so that where[i] is the place of
// out[i] if both began empty. A refused item enters neither. An empty list returns true with
// nothing added, so a caller that needs an item must check for that.
bool Reader::get_string_list(const YAML::Node &n, const std::string &what,
                             std::vector<std::string> &out, std::vector<SourcePos> *where) {
    if (n.IsScalar()) {  // one item may be written without a list
        std::string s;
        if (!get_string(n, what, s)) return false;
        out.push_back(s);
        if (where) where->push_back(pos(n));
        return true;
    }
    if (!expect_list(n, what)) return false;
    bool ok = true;
    for (const auto &item : n) {
        std::string s;
        if (!get_string(item, what + " item", s)) {
            ok = false;
            continue;
        }
        out.push_back(s);
        if (where) where->push_back(pos(item));
    }
    return ok;
}

// Only checks that there is some text. The position is stored first, so that later checks of the
// regex can point at its place in the source.
bool Reader::get_regex(const YAML::Node &n, const std::string &what, Regex &out) {
    out.pos = pos(n);
    if (!n.IsScalar()) {
        error(n, what + " must be a text, not " + node_kind(n));
        return false;
    }
    out.source = n.Scalar();  // checked by the regex layer, NUL bytes included
    if (out.source.empty()) {
        error(n, what + " must not be empty");
        return false;
    }
    return true;
}

bool Reader::get_form(const YAML::Node &n, unsigned &out) {
    std::string s;
    if (!get_string(n, "form", s)) return false;
    // An unknown word leaves out untouched, so the form that was in force before stays.
    if (s == "both")
        out = kFormBoth;
    else if (s == "region")
        out = kFormRegion;
    else if (s == "pd" || s == "pattern_database")
        out = kFormPd;
    else {
        error(n, "form must be both, region or pd, not '" + s + "'");
        return false;
    }
    return true;
}

void Reader::read_mnemonics(const YAML::Node &n) {
    if (!expect_map(n, "mnemonics")) return;
    for (const auto &kv : n) {
        std::string letter, name;
        if (!get_string(kv.first, "a mnemonic letter", letter)) continue;
        // One character means one byte here: a letter outside ASCII takes at least two bytes in
        // UTF-8 and is refused.
        if (letter.size() != 1) {
            error(kv.first, "a mnemonic letter must be one character, not '" + letter + "'");
            continue;
        }
        if (!get_string(kv.second, "the name of mnemonic '" + letter + "'", name)) continue;
        // set_.mnemonics also holds what earlier sources defined, so a letter can be given once
        // over all of them.
        bool dup = false;
        for (const auto &m : set_.mnemonics) dup = dup || m.letter == letter[0];
        if (dup) {
            error(kv.first, "mnemonic '" + letter + "' is defined twice");
            continue;
        }
        set_.mnemonics.push_back({letter[0], name, pos(kv.first)});
    }
}

void Reader::read_functions(const YAML::Node &n) {
    if (!expect_map(n, "functions")) return;
    for (const auto &kv : n) {
        Function f;
        if (!get_string(kv.first, "a function name", f.name)) continue;
        f.pos = pos(kv.first);
        const YAML::Node &v = kv.second;
        const std::string what = "function '" + f.name + "'";
        std::string letter;
        bool has_letter = false;
        // A function is written as a bare letter (name: X) or as a mapping with letter, aux or
        // both. A failed check skips this function alone, and the loop goes on with the next.
        if (v.IsScalar()) {
            if (!get_string(v, what + ": the letter", letter)) continue;
            has_letter = true;
        } else if (v.IsMap()) {
            if (!check_keys(v, {"letter", "aux"}, what)) continue;
            // n and v are const, so looking up a missing key gives an undefined node, which tests
            // as false, and adds nothing to the mapping. The optional keys in the methods below
            // are tested the same way.
            if (v["letter"]) {
                if (!get_string(v["letter"], what + ": the letter", letter)) continue;
                has_letter = true;
            }
            if (v["aux"] && !get_bool(v["aux"], what + ": aux", f.aux)) continue;
            // A mapping with neither a letter nor aux: true would define a function that no list
            // takes, since write_region_database stores a function by its letter or its aux flag.
            if (!has_letter && !f.aux) {
                error(v, what + " needs a letter, or aux: true");
                continue;
            }
        } else {
            error(v, what + " must give its letter, or a mapping with letter and aux");
            continue;
        }
        if (has_letter) {
            // A NUL must not get in as a letter, because write_region_database takes a zero letter
            // to mean that the function has none.
            if (letter.size() != 1 || letter[0] == '\0') {
                error(v.IsMap() ? v["letter"] : v,
                      what + ": the letter must be one character, not '" + letter + "'");
                continue;
            }
            f.letter = letter[0];
        }
        if (f.name.find('\0') != std::string::npos || f.name.size() > 255) {
            error(kv.first, what + ": a function name holds no NUL and at most 255 bytes");
            continue;
        }
        // find_function searches the whole set, so a name repeated in a later source is caught as
        // well.
        if (set_.find_function(f.name)) {
            error(kv.first, "function '" + f.name + "' is defined twice");
            continue;
        }
        set_.functions.push_back(f);
    }
}

void Reader::read_groups(const YAML::Node &n) {
    if (!expect_list(n, "groups")) return;
    for (const auto &g : n) {
        if (!expect_map(g, "a group")) continue;
        if (!check_keys(g, {"id", "name", "enabled"}, "group")) continue;
        Group group;
        group.pos = pos(g);
        bool ok = true;
        if (!g["id"]) {
            error(g, "a group needs an id");
            ok = false;
        } else {
            // The call stands to the left of && so that it runs even when an earlier field was
            // bad, which lets one run report each bad field. The same form recurs in the readers
            // below.
            ok = get_int<int32_t>(g["id"], "group id", std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max(), group.id) &&
                 ok;
        }
        if (!g["name"]) {
            error(g, "a group needs a name");
            ok = false;
        } else {
            ok = get_string(g["name"], "group name", group.name) && ok;
        }
        if (g["enabled"]) ok = get_bool(g["enabled"], "group enabled", group.enabled) && ok;
        if (!ok) continue;
        bool dup = false;
        // Ids and names must each be unique over all sources. One existing group gives at most one
        // error, but a new group that shares its id with one and its name with another gives two.
        for (const auto &other : set_.groups) {
            if (other.id == group.id) {
                error(g["id"], "group id " + std::to_string(group.id) + " is used twice");
                dup = true;
            } else if (other.name == group.name) {
                error(g["name"], "group name '" + group.name + "' is used twice");
                dup = true;
            }
        }
        if (!dup) set_.groups.push_back(group);
    }
}

// Reads one mapping of the form {kind: value}. The position first points at the mapping and then,
// once the kind is known to be valid, at the value, so later messages lead to the text itself.
bool Reader::read_matcher(const YAML::Node &n, Location where, Matcher &m) {
    const std::string what = std::string("match.") + location_name(where);
    m.where = where;
    m.pos = pos(n);
    if (!n.IsMap()) {
        error(n, what + " must be a mapping such as {regex: ...}, not " + node_kind(n));
        return false;
    }
    if (!check_keys(n, {"regex", "literal", "prefix", "suffix", "suffixes"}, what)) return false;
    // The keys are known and distinct by now, so size 1 means one valid kind; both {} and {prefix:
    // a, suffix: b} fail here.
    if (n.size() != 1) {
        error(n, what + " needs exactly one of regex, literal, prefix, suffix, suffixes");
        return false;
    }
    for (const auto &kv : n) {  // the one entry
        const std::string kind = kv.first.Scalar();
        const YAML::Node &v = kv.second;
        m.pos = pos(v);
        if (kind == "regex") {
            m.kind = MatchKind::Regex;
            return get_regex(v, what + ".regex", m.regex);
        }
        if (kind == "suffixes") {
            m.kind = MatchKind::Suffixes;
            // get_string_list also takes a single text, so suffixes: .php gives a list of one. An
            // empty list comes back as success and needs the test below.
            if (!get_string_list(v, what + ".suffixes", m.texts)) return false;
            if (m.texts.empty()) {
                error(v, what + ".suffixes must not be empty");
                return false;
            }
            return true;
        }
        // check_keys leaves suffix as the one kind for the last arm. A kind added to its list
        // needs a branch of its own here, or it would be read as a suffix.
        m.kind = kind == "literal"  ? MatchKind::Literal
                 : kind == "prefix" ? MatchKind::Prefix
                                    : MatchKind::Suffix;
        return get_string(v, what + "." + kind, m.text);
    }
    return false;
}

// A location takes one matcher or a list of them. Each item becomes a Matcher of its own with the
// same location, in source order: any_param: [{literal: a}, {prefix: b}] adds two AnyParam
// matchers. After an error the good matchers stay in the rule, but false makes read_rule refuse it
// as a whole.
bool Reader::read_matchers(const YAML::Node &n, Rule &rule) {
    if (!expect_map(n, "match")) return false;
    if (!check_keys(n, {"subject", "any_param", "param0", "param1", "script"}, "match"))
        return false;
    bool ok = true;
    for (const auto &kv : n) {
        const std::string k = kv.first.Scalar();
        // check_keys has limited k to the five names, so the last arm stands for script alone.
        Location where = k == "subject"     ? Location::Subject
                         : k == "any_param" ? Location::AnyParam
                         : k == "param0"    ? Location::Param0
                         : k == "param1"    ? Location::Param1
                                            : Location::Script;
        const YAML::Node &v = kv.second;
        if (v.IsSequence()) {
            if (v.size() == 0) {
                error(v, "match." + k + " must not be an empty list");
                ok = false;
            }
            for (const auto &item : v) {
                Matcher m;
                if (read_matcher(item, where, m))
                    rule.matchers.push_back(m);
                else
                    ok = false;
            }
        } else {
            Matcher m;
            if (read_matcher(v, where, m))
                rule.matchers.push_back(m);
            else
                ok = false;
        }
    }
    return ok;
}

// Writes only the conditions that the source names and leaves the rest at the defaults of Rule. An
// error in one condition does not keep the others from being checked.
bool Reader::read_conditions(const YAML::Node &n, Rule &rule) {
    if (!expect_map(n, "conditions")) return false;
    if (!check_keys(
            n,
            {"danger", "mail", "read_only_exempt", "targets", "exclude_list", "domain_blacklist"},
            "conditions"))
        return false;
    bool ok = true;
    if (n["danger"]) {
        std::string s;
        if (get_string(n["danger"], "conditions.danger", s)) {
            if (s == "marked")
                rule.danger = Danger::Marked;
            else if (s == "marked_or_excluded")
                rule.danger = Danger::MarkedOrExcluded;
            else {
                error(n["danger"],
                      "conditions.danger must be marked or marked_or_excluded, not '" + s + "'");
                ok = false;
            }
        } else {
            ok = false;
        }
    }
    if (n["mail"]) ok = get_bool(n["mail"], "conditions.mail", rule.mail) && ok;
    if (n["read_only_exempt"])
        ok =
            get_bool(n["read_only_exempt"], "conditions.read_only_exempt", rule.read_only_exempt) &&
            ok;
    if (n["domain_blacklist"])
        ok =
            get_bool(n["domain_blacklist"], "conditions.domain_blacklist", rule.domain_blacklist) &&
            ok;
    if (n["targets"]) {
        std::string s;
        if (get_string(n["targets"], "conditions.targets", s)) {
            if (s == "not_in_params")
                rule.target = Target::NotInParams;
            else if (s == "only_from_outside")
                rule.target = Target::OnlyFromOutside;
            else {
                error(n["targets"],
                      "conditions.targets must be not_in_params or "
                      "only_from_outside, not '" +
                          s + "'");
                ok = false;
            }
        } else {
            ok = false;
        }
    }
    if (n["exclude_list"]) {
        std::vector<std::string> items;
        std::vector<SourcePos> where;
        if (get_string_list(n["exclude_list"], "conditions.exclude_list", items, &where)) {
            // Items are combined as bits, so their order does not matter and a repeated item
            // changes nothing. where[i] lets the message point at the single item instead of the
            // list.
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (items[i] == "in_params")
                    rule.exclude |= kExcludeInParams;
                else if (items[i] == "not_in_params")
                    rule.exclude |= kExcludeNotInParams;
                else if (items[i] == "script_not_excluded")
                    rule.exclude |= kExcludeScriptNotExcluded;
                else {
                    diag_.error(where[i], "conditions.exclude_list: '" + items[i] +
                                              "' is none of in_params, not_in_params, "
                                              "script_not_excluded");
                    ok = false;
                }
            }
            // Tested after the loop because the two items may come in either order.
            // script_not_excluded goes with either of them.
            if ((rule.exclude & kExcludeInParams) && (rule.exclude & kExcludeNotInParams)) {
                error(n["exclude_list"],
                      "conditions.exclude_list: in_params and not_in_params exclude each other");
                ok = false;
            }
        } else {
            ok = false;
        }
    }
    return ok;
}

// Serves a rule's false_positives and the top-level section. After a false, fp still holds the
// entries that could be read, and the callers then discard the rule or the whole section.
bool Reader::read_fp(const YAML::Node &n, FpSet &fp, const std::string &what) {
    if (!expect_map(n, what)) return false;
    bool ok = true;
    for (const auto &kv : n) {
        FpEntry e;
        e.pos = pos(kv.first);
        if (!get_string(kv.first, what + ": a script name", e.script_key)) {
            ok = false;
            continue;
        }
        bool dup = false;
        // Looks only at entries already in fp; read_document compares the top-level entries with
        // those of earlier sources itself.
        for (const auto &other : fp.entries) dup = dup || other.script_key == e.script_key;
        if (dup) {
            error(kv.first, what + ": script '" + e.script_key + "' is given twice");
            ok = false;
            continue;
        }
        const YAML::Node &v = kv.second;
        const std::string item_what = what + " of '" + e.script_key + "'";
        if (v.IsScalar()) {
            Regex re;
            if (get_regex(v, item_what, re))
                e.patterns.push_back(re);
            else
                ok = false;
        } else if (expect_list(v, item_what)) {
            if (v.size() == 0) {
                error(v, item_what + " must not be empty");
                ok = false;
            }
            for (const auto &item : v) {
                Regex re;
                if (get_regex(item, item_what, re))
                    e.patterns.push_back(re);
                else
                    ok = false;
            }
        } else {
            ok = false;
        }
        // An entry left without a usable pattern is not stored. In that case ok is already false,
        // as an empty list and a bad pattern both clear it.
        if (!e.patterns.empty()) fp.entries.push_back(std::move(e));
    }
    return ok;
}

// One test case: a mapping, or a text that is the call's one parameter (or,
// for a request-start rule, the requested script; the analysis decides).
bool Reader::read_test(const YAML::Node &n, const std::string &what, RuleTest &t) {
    t.pos = pos(n);
    if (n.IsScalar()) {
        // Taken as it stands, without get_string, so an empty text and NUL bytes are allowed in a
        // parameter.
        t.params.push_back(n.Scalar());
        return true;
    }
    if (!n.IsMap()) {
        error(n, what +
                     " must be a mapping such as {function: ..., params: [...]} or a text, not " +
                     node_kind(n));
        return false;
    }
    if (!check_keys(n, {"function", "params", "script", "subject", "request_start"}, what))
        return false;
    bool ok = true;
    if (n["function"]) ok = get_string(n["function"], what + ": function", t.function) && ok;
    if (const YAML::Node &p = n["params"]) {
        // Parameters are texts as PHP hands them over: NUL bytes are kept, a
        // null is the empty slot that arrays and objects give.
        auto param = [&](const YAML::Node &item) {
            if (item.IsNull()) {
                t.params.emplace_back();
            } else if (item.IsScalar()) {
                t.params.push_back(item.Scalar());
            } else {
                error(item, what + ": a parameter must be a text, not " + node_kind(item));
                ok = false;
            }
        };
        if (p.IsSequence()) {
            for (const auto &item : p) param(item);
        } else {
            // A single value counts as one parameter. A null is a value too: params: with nothing
            // after it gives one empty slot, while params: [] gives no parameter at all.
            param(p);
        }
    }
    if (n["script"]) {
        std::string s;
        // The script stays unset when the key is absent, which differs from a text: judge hands
        // the engine a null name for it.
        if (get_string(n["script"], what + ": script", s))
            t.script = s;
        else
            ok = false;
    }
    if (n["subject"]) {
        // Read directly rather than through get_string, so that a subject may be empty or hold NUL
        // bytes like a parameter.
        if (n["subject"].IsScalar()) {
            t.subject = n["subject"].Scalar();
        } else {
            error(n["subject"], what + ": subject must be a text, not " + node_kind(n["subject"]));
            ok = false;
        }
    }
    if (n["request_start"])
        ok = get_bool(n["request_start"], what + ": request_start", t.request_start) && ok;
    return ok;
}

// The messages name the rule by its id, so read_rule has to read the id before it calls this.
bool Reader::read_tests(const YAML::Node &n, Rule &rule) {
    const std::string what = "rule " + std::to_string(rule.id) + ": tests";
    rule.tests_pos = pos(n);
    if (!expect_map(n, what) || !check_keys(n, {"match", "no_match"}, what)) return false;
    bool ok = true;
    // The two lists are read in this fixed order, whichever comes first in the source, so the
    // match cases precede the no_match cases in rule.tests.
    for (const char *key : {"match", "no_match"}) {
        const YAML::Node &list = n[key];
        if (!list) continue;
        const std::string list_what = what + "." + key;
        if (!expect_list(list, list_what)) {
            ok = false;
            continue;
        }
        std::size_t index = 0;
        for (const auto &item : list) {
            RuleTest t;
            t.expect_match = std::string_view(key) == "match";
            // Counts from 0 within its own list and also counts items that cannot be read, so the
            // number in a message fits the source: the third item is called 3 even when the second
            // was refused.
            t.index = index++;
            if (read_test(item, list_what + " " + std::to_string(t.index + 1), t))
                rule.tests.push_back(std::move(t));
            else
                ok = false;
        }
    }
    return ok;
}

// Fills rule and says through ok whether it may be kept. ok starts out false, so each early return
// refuses the rule. The caller must pass a fresh Rule, because lists are appended to and absent
// keys leave the defaults.
void Reader::read_rule(const YAML::Node &n, bool per_script, Rule &rule, bool &ok) {
    ok = false;
    if (!expect_map(n, "a rule")) return;
    rule.pos = pos(n);
    rule.per_script = per_script;
    // Comes before the rule's own form key is read, which then overrides it.
    rule.forms = default_form_;
    // A per-script rule has no group, level or request_start; naming one there is reported as an
    // unknown key.
    const bool keys_ok = per_script
                             ? check_keys(n,
                                          {"id", "name", "type", "functions", "match", "conditions",
                                           "false_positives", "form", "tests", "lint_ignore"},
                                          "per-script rule")
                             : check_keys(n,
                                          {"id", "name", "group", "level", "type", "functions",
                                           "match", "conditions", "false_positives", "form",
                                           "request_start", "tests", "lint_ignore"},
                                          "rule");
    bool good = keys_ok;
    if (!n["id"]) {
        error(n, "a rule needs an id");
        good = false;
    } else {
        // Id 0 is refused because records_of writes a single 0 to mean every rule, so no rule may
        // carry it.
        good = get_int<uint32_t>(n["id"], "rule id", 1, std::numeric_limits<uint32_t>::max(),
                                 rule.id) &&
               good;
    }
    const std::string what = "rule " + std::to_string(rule.id);
    if (!n["name"]) {
        error(n, what + " needs a name");
        good = false;
    } else if (get_string(n["name"], what + ": name", rule.name)) {
        if (rule.name.find('\0') != std::string::npos) {
            error(n["name"], what + ": the name holds a NUL byte");
            good = false;
        }
    } else {
        good = false;
    }
    // The id and the name are checked even when a key is bad. The rest is skipped, since a
    // repeated key leaves it unclear which of its values a lookup would give.
    if (!keys_ok) return;
    if (!per_script) {
        if (!n["group"]) {
            error(n, what + " needs a group");
            good = false;
        } else {
            rule.group_pos = pos(n["group"]);
            // The group is kept as the text written in the source; the index in rule.group is not
            // set here, so a group may be defined in a later source.
            good = get_string(n["group"], what + ": group", rule.group_ref) && good;
        }
        if (n["level"])
            good =
                get_int<int32_t>(n["level"], what + ": level", std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max(), rule.level) &&
                good;
        if (n["request_start"])
            good =
                get_bool(n["request_start"], what + ": request_start", rule.request_start) && good;
    }
    if (n["type"])
        good = get_int<uint32_t>(n["type"], what + ": type", 0,
                                 std::numeric_limits<uint32_t>::max(), rule.type) &&
               good;
    if (n["functions"]) {
        if (get_string_list(n["functions"], what + ": functions", rule.functions,
                            &rule.function_pos)) {
            // An empty list would look the same as a missing key, which means every hooked
            // function, and would silently widen the rule.
            if (rule.functions.empty()) {
                error(n["functions"], what +
                                          ": functions must not be empty (leave it out "
                                          "for every hooked function)");
                good = false;
            }
        } else {
            good = false;
        }
    }
    if (n["match"]) good = read_matchers(n["match"], rule) && good;
    if (n["conditions"]) good = read_conditions(n["conditions"], rule) && good;
    if (n["false_positives"])
        good = read_fp(n["false_positives"], rule.fp, what + ": false_positives") && good;
    // A bad form makes the rule fail, although rule.forms then still holds the default.
    if (n["form"]) good = get_form(n["form"], rule.forms) && good;
    if (n["tests"]) good = read_tests(n["tests"], rule) && good;
    if (n["lint_ignore"]) {
        std::vector<SourcePos> where;
        if (get_string_list(n["lint_ignore"], what + ": lint_ignore", rule.lint_ignore, &where)) {
            const auto &ids = lint_ids();
            // The ids are checked so that a misspelt one is an error and not an exception without
            // effect. where and lint_ignore both start empty, which is what makes the shared index
            // valid.
            for (std::size_t i = 0; i < rule.lint_ignore.size(); ++i) {
                if (std::find(ids.begin(), ids.end(), rule.lint_ignore[i]) == ids.end()) {
                    diag_.error(where[i], what + ": lint_ignore: '" + rule.lint_ignore[i] +
                                              "' is no linter warning id");
                    good = false;
                }
            }
        } else {
            good = false;
        }
    }
    ok = good;
}

// A refused rule is left out and the loop goes on, so one run reports the errors of all rules in
// the list.
void Reader::read_rules(const YAML::Node &n) {
    if (!expect_list(n, "rules")) return;
    for (const auto &item : n) {
        Rule rule;
        bool ok = false;
        read_rule(item, false, rule, ok);
        if (ok) set_.rules.push_back(std::move(rule));
    }
}

void Reader::read_scripts(const YAML::Node &n) {
    if (!expect_map(n, "scripts")) return;
    for (const auto &kv : n) {
        ScriptRules sr;
        sr.pos = pos(kv.first);
        if (!get_string(kv.first, "scripts: a script name", sr.script)) continue;
        bool dup = false;
        // A script's rules must stand together in one source: a second list for the same script is
        // refused, not merged as the whitelist entries of an application are.
        for (const auto &other : set_.scripts) dup = dup || other.script == sr.script;
        if (dup) {
            error(kv.first, "scripts: script '" + sr.script + "' is given twice");
            continue;
        }
        if (!expect_list(kv.second, "the rules of script '" + sr.script + "'")) continue;
        for (const auto &item : kv.second) {
            Rule rule;
            bool ok = false;
            read_rule(item, true, rule, ok);
            if (ok) sr.rules.push_back(std::move(rule));
        }
        // The script is stored even if some of its rules were refused; their errors already make
        // the whole source fail.
        set_.scripts.push_back(std::move(sr));
    }
}

void Reader::read_paths(const YAML::Node &n, const std::string &what, std::vector<std::string> &out,
                        bool absolute) {
    std::vector<std::string> items;
    std::vector<SourcePos> where;
    // One unusable item drops the whole list here, whereas the checks in the loop below drop
    // single items.
    if (!get_string_list(n, what, items, &where)) return;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].find('\0') != std::string::npos) {
            diag_.error(where[i], what + ": '" + items[i] + "' holds a NUL byte");
            continue;
        }
        // get_string refuses empty items, so there is a first character to look at. Of the
        // callers, only malware asks for absolute paths; targets and domain names go through
        // unchanged.
        if (absolute && items[i][0] != '/') {
            diag_.error(where[i], what + ": '" + items[i] + "' is not an absolute path");
            continue;
        }
        out.push_back(items[i]);
    }
}

// Keeps the good regexes next to bad ones and returns nothing, so a failure shows only in the
// diagnostics.
void Reader::read_regex_list(const YAML::Node &n, const std::string &what,
                             std::vector<Regex> &out) {
    if (n.IsScalar()) {
        Regex re;
        if (get_regex(n, what, re)) out.push_back(re);
        return;
    }
    if (!expect_list(n, what)) return;
    for (const auto &item : n) {
        Regex re;
        if (get_regex(item, what, re)) out.push_back(re);
    }
}

void Reader::read_param_patterns(const YAML::Node &n) {
    if (!expect_list(n, "parameter_patterns")) return;
    for (const auto &item : n) {
        ParamPattern p;
        p.pos = pos(item);
        // A bare text is short for a mapping with just a regex and leaves rce at its default. The
        // mapping form is needed to set it.
        if (item.IsScalar()) {
            if (get_regex(item, "parameter_patterns", p.regex)) set_.param_patterns.push_back(p);
            continue;
        }
        if (!expect_map(item, "a parameter pattern")) continue;
        if (!check_keys(item, {"regex", "rce"}, "parameter pattern")) continue;
        if (!item["regex"]) {
            error(item, "a parameter pattern needs a regex");
            continue;
        }
        if (!get_regex(item["regex"], "parameter pattern", p.regex)) continue;
        if (item["rce"] && !get_bool(item["rce"], "parameter pattern rce", p.rce)) continue;
        set_.param_patterns.push_back(p);
    }
}

// Maps a script name to the word all or to a list of rule ids. Good entries are added to out even
// when others fail, and the result is false if any failed. The duplicate check covers out alone,
// so both callers pass a Whitelist that is theirs.
bool Reader::read_whitelist(const YAML::Node &n, const std::string &what, Whitelist &out) {
    if (!expect_map(n, what)) return false;
    bool ok = true;
    for (const auto &kv : n) {
        WhitelistEntry e;
        e.pos = pos(kv.first);
        // An empty name is allowed here, unlike elsewhere: it is the entry for every script, which
        // records_of moves to the front.
        if (!get_string(kv.first, what + ": a script name", e.script, true)) {
            ok = false;
            continue;
        }
        bool dup = false;
        for (const auto &other : out.entries) dup = dup || other.script == e.script;
        if (dup) {
            error(kv.first, what + ": script '" + e.script + "' is given twice");
            ok = false;
            continue;
        }
        const YAML::Node &v = kv.second;
        const std::string item_what = what + " of '" + e.script + "'";
        // all is the one scalar accepted. A single id still needs a list, so 12 without brackets
        // is an error.
        if (v.IsScalar() && v.Scalar() == "all") {
            e.all = true;
        } else if (v.IsSequence()) {
            if (v.size() == 0) {
                error(v, item_what + " must not be empty (write all to whitelist every rule)");
                ok = false;
                continue;
            }
            bool good = true;
            for (const auto &id : v) {
                uint32_t x = 0;
                // The range starts at 1 because records_of writes 0 for every rule; a 0 let
                // through here would whitelist far more than one id.
                if (get_int<uint32_t>(id, item_what + ": rule id", 1,
                                      std::numeric_limits<uint32_t>::max(), x))
                    e.ids.push_back(x);
                else
                    good = false;
            }
            // One bad id drops the whole entry, but only after the loop has checked the remaining
            // ids.
            if (!good) {
                ok = false;
                continue;
            }
        } else {
            error(v, item_what + " must be a list of rule ids or all");
            ok = false;
            continue;
        }
        out.entries.push_back(std::move(e));
    }
    return ok;
}

// The entries of a caller_whitelist go beside the script entries of out.
bool Reader::read_caller_whitelist(const YAML::Node &n, const std::string &what, Whitelist &out) {
    // Read into a list of its own because read_whitelist compares names alone: a.php may stand
    // both as a script and as a calling file, and would be called a duplicate in a shared list.
    Whitelist callers;
    const bool ok = read_whitelist(n, what, callers);
    for (auto &e : callers.entries) {
        e.caller = true;
        out.entries.push_back(std::move(e));
    }
    return ok;
}

// Adds the entries of from to into, which every source adds to: a script,
// or a calling file, is listed once. of names into in messages ("" for the
// top level).
void Reader::merge_whitelist(Whitelist &from, Whitelist &into, const std::string &of) {
    for (auto &e : from.entries) {
        bool dup = false;
        // Both fields are compared, since a script and a calling file of the same name are
        // different entries. into grows during the loop, so a repetition within from is found too.
        for (const auto &other : into.entries)
            dup = dup || (other.script == e.script && other.caller == e.caller);
        if (dup)
            diag_.error(e.pos, std::string(e.caller ? "caller_whitelist" : "whitelist") + of +
                                   (e.caller ? ": calling file '" : ": script '") + e.script +
                                   "' is given twice");
        else
            into.entries.push_back(std::move(e));
    }
}

void Reader::read_applications(const YAML::Node &n) {
    if (!expect_map(n, "applications")) return;
    for (const auto &kv : n) {
        std::string name;
        if (!get_string(kv.first, "applications: a name", name)) continue;
        // write_whitelists passes the name on to the stage, so it must work as a file name. The
        // character test keeps out '/' and NUL; '.' and '..' consist of allowed characters and
        // need a test of their own.
        bool safe = name.size() <= 200 && name != "." && name != "..";
        for (char c : name)
            safe = safe && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.');
        if (!safe) {
            error(kv.first,
                  "applications: '" + name + "' is no file name (letters, digits, '_', '-', '.')");
            continue;
        }
        // Refuses -1 and -10 but not 1-1 or a lone '-', because compare looks at no more than the
        // first two characters.
        if (name.compare(0, 2, "-1") == 0) {
            error(kv.first, "applications: a name starting with -1 selects no application");
            continue;
        }
        const YAML::Node &v = kv.second;
        if (!expect_map(v, "application '" + name + "'")) continue;
        if (!check_keys(v, {"whitelist", "caller_whitelist"}, "application '" + name + "'"))
            continue;
        // wl takes both lists, and a failure in either drops everything this source gives for the
        // application.
        Whitelist wl;
        if (v["whitelist"] &&
            !read_whitelist(v["whitelist"], "whitelist of application '" + name + "'", wl))
            continue;
        if (v["caller_whitelist"] &&
            !read_caller_whitelist(v["caller_whitelist"],
                                   "caller_whitelist of application '" + name + "'", wl))
            continue;
        // An application named by several sources (the rules, then tuned
        // exceptions) gets the entries of all of them.
        merge_whitelist(wl, set_.applications[name], " of application '" + name + "'");
    }
}

void Reader::read_document(const YAML::Node &root) {
    if (root.IsNull()) return;  // an empty source adds nothing
    if (!expect_map(root, "a rules source")) return;
    // One bad top-level key ends the reading of the source, before any section has added to the
    // set.
    if (!check_keys(root,
                    {"version", "form", "mnemonics", "functions", "groups", "rules", "scripts",
                     "false_positives", "targets", "exclude_list", "domain_blacklist", "malware",
                     "parameter_patterns", "whitelist", "caller_whitelist", "applications"},
                    "rules source"))
        return;
    if (root["version"]) {
        int v = 0;
        // A false from get_int has been reported already, so the comparison concerns only a valid
        // number. Another version is an error, yet the sections are still read to report their
        // errors as well.
        if (get_int<int>(root["version"], "version", 0, 1000, v) && v != 1)
            error(root["version"], "version " + std::to_string(v) +
                                       " of the rules format is not known (this is version 1)");
    }
    // Has to come before rules and scripts, because read_rule copies default_form_ when it starts
    // on a rule.
    if (root["form"]) get_form(root["form"], default_form_);
    if (root["mnemonics"]) read_mnemonics(root["mnemonics"]);
    if (root["functions"]) read_functions(root["functions"]);
    if (root["groups"]) read_groups(root["groups"]);
    if (root["rules"]) read_rules(root["rules"]);
    if (root["scripts"]) read_scripts(root["scripts"]);
    if (root["false_positives"]) {
        // Read into a local set, so that entries reach the global one only when the whole section
        // is good, and each clash with an earlier source is reported at its own place.
        FpSet fp;
        if (read_fp(root["false_positives"], fp, "false_positives")) {
            for (auto &e : fp.entries) {
                bool dup = false;
                for (const auto &other : set_.global_fp.entries)
                    dup = dup || other.script_key == e.script_key;
                if (dup)
                    diag_.error(e.pos,
                                "false_positives: script '" + e.script_key + "' is given twice");
                else
                    set_.global_fp.entries.push_back(std::move(e));
            }
        }
    }
    if (root["targets"]) read_paths(root["targets"], "targets", set_.targets, false);
    if (root["exclude_list"])
        read_regex_list(root["exclude_list"], "exclude_list", set_.exclude_list);
    if (root["domain_blacklist"])
        read_paths(root["domain_blacklist"], "domain_blacklist", set_.domain_blacklist, false);
    if (root["malware"]) read_paths(root["malware"], "malware", set_.malware, true);
    if (root["parameter_patterns"]) read_param_patterns(root["parameter_patterns"]);
    // Both lists gather in wl before the merge. Their results are not needed here: errors are
    // already recorded, and the entries that could be read are merged all the same.
    Whitelist wl;
    if (root["whitelist"]) read_whitelist(root["whitelist"], "whitelist", wl);
    if (root["caller_whitelist"])
        read_caller_whitelist(root["caller_whitelist"], "caller_whitelist", wl);
    merge_whitelist(wl, set_.whitelist, "");
    if (root["applications"]) read_applications(root["applications"]);
}

// Finds where a second document of a YAML stream starts: one source is one
// document, and whatever follows a "---" would otherwise be dropped unread.
class DocumentCounter : public YAML::EventHandler {
  public:
    int documents = 0;
    // Holds a place only once documents has reached 2.
    YAML::Mark second;

    void OnDocumentStart(const YAML::Mark &mark) override {
        if (++documents == 2) second = mark;
    }
    // The remaining events carry nothing of interest, but they are abstract in YAML::EventHandler
    // and need a body.
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark &, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t,
                  const std::string &) override {}
    void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

}  // namespace

bool read_source_text(const std::string &name, const std::string &text, RuleSet &set,
                      Diagnostics &diag) {
    // diag may already hold errors of earlier sources, so success is measured against the count on
    // entry.
    const std::size_t before = diag.error_count();
    set.source_files.push_back(name);
    YAML::Node root;
    try {
        std::istringstream in(text);
        YAML::Parser parser(in);
        DocumentCounter counter;
        // A first pass over the events, which builds no nodes and stops at the second document or
        // at the end of the text. YAML::Load below parses the text again and returns only the
        // first document.
        while (counter.documents < 2 && parser.HandleNextDocument(counter)) {
        }
        if (counter.documents > 1) {
            diag.error({name, counter.second.line + 1, counter.second.column + 1},
                       "a second YAML document begins here: a rules source is one document "
                       "(give several sources as several files)");
            return false;
        }
        root = YAML::Load(text);
    } catch (const YAML::DeepRecursion &e) {
        // DeepRecursion derives from YAML::Exception, so its handler must stand before the general
        // one to be reached.
        diag.error({name, e.mark.line + 1, e.mark.column + 1}, "YAML: the nesting is too deep");
        return false;
    } catch (const YAML::Exception &e) {
        // An exception without a place carries -1, which becomes 0 here, the same value that
        // Reader::pos uses for an unknown place.
        SourcePos p{name, e.mark.line >= 0 ? e.mark.line + 1 : 0,
                    e.mark.column >= 0 ? e.mark.column + 1 : 0};
        diag.error(p, "YAML: " + e.msg);
        return false;
    }
    try {
        // Sections read before an exception stay in set; the error recorded below makes the result
        // false.
        Reader reader(name, set, diag);
        reader.read_document(root);
    } catch (const YAML::Exception &e) {
        // Reading a node the way it cannot be read: report, do not crash.
        SourcePos p{name, e.mark.line >= 0 ? e.mark.line + 1 : 0,
                    e.mark.column >= 0 ? e.mark.column + 1 : 0};
        diag.error(p, "YAML: " + e.msg);
    }
    return diag.error_count() == before;
}

#else  // no YAML library

// Nothing is added to set here, not even the name of the source.
bool read_source_text(const std::string &name, const std::string &, RuleSet &, Diagnostics &diag) {
    diag.error({name, 0, 0}, "this rules compiler was built without yaml-cpp");
    return false;
}

#endif

bool read_source_file(const std::string &path, RuleSet &set, Diagnostics &diag) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // status follows symbolic links, so a link to a regular file is accepted. Directories and
    // pipes are refused before the open, which could block on a pipe without a writer.
    if (ec || !std::filesystem::is_regular_file(status)) {
        diag.error({path, 0, 0}, ec ? "cannot read the file: " + ec.message()
                                    : std::string("not a regular file"));
        return false;
    }
    constexpr std::uintmax_t kMaxSource = 64u << 20;
    // The limit is 64 * 1048576 = 67108864 bytes, and a file of exactly that size still passes.
    // When the size cannot be found, file_size returns the largest possible value, so the file is
    // refused here too.
    if (std::filesystem::file_size(path, ec) > kMaxSource) {
        diag.error({path, 0, 0}, "the file is larger than 64 MiB");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        diag.error({path, 0, 0}, "cannot read the file");
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit of text and not of in, so testing in.bad() alone lets it
    // pass; its empty text then reads as a null document that adds nothing.
    if (in.bad()) {
        diag.error({path, 0, 0}, "cannot read the file");
        return false;
    }
    return read_source_text(path, text.str(), set, diag);
}

}  // namespace vrex::rulec
