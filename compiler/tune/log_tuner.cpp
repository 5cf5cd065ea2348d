/*
 * Turns logged rule matches into a YAML proposal of exceptions to those rules. Tuner::read passes
 * each log line to parse_match_line and adds the result to a group for its rule, script and
 * calling file. Groups and counters grow over all calls of read, so every log has to be read
 * before Tuner::write. That method splits the groups into whitelist entries, which are live YAML,
 * and false positives, which are written as comments to paste elsewhere. The regexes of the false
 * positives come from subject_pattern.
 */
#include "compiler/tune/log_tuner.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "compiler/rulec/diagnostics.h"
#include "compiler/rulec/regex.h"
#include "compiler/rulec/source.h"

namespace vrex::tune {

namespace {

using json = nlohmann::json;

// The opening brace belongs to the marker, so "vrex: " followed by ordinary text is not taken for
// a match line. The parser steps back one byte to keep the brace in the JSON.
constexpr std::string_view kMarker = "vrex: {";
// A logged text that ends so, in a line without "arg_cut", was cut.
constexpr std::string_view kCut[] = {"...", "\xE2\x80\xA6"};

// A null gives an empty text, and callers pass null as the default, so a missing key and a null
// one look alike. Other types give their JSON text: the number 12 becomes "12".
std::string text_of(const json &v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

// The size is compared first because the subtraction is unsigned and would wrap for a text shorter
// than tail.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A YAML single-quoted scalar.
std::string yaml_quoted(std::string_view s) {
    // Inside single quotes YAML knows one escape, the doubled quote: it's becomes 'it''s'.
    // Backslashes stay as they are, so a regex can be written without further escaping.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string join(const std::set<std::string> &items) {
    std::string out;
    for (const auto &s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

std::string lines_text(const std::set<int64_t> &lines) {
    std::string out;
    std::size_t n = 0;
    for (int64_t l : lines) {
        if (++n > 5) {
            out += ", ...";
            break;
        }
        out += (out.empty() ? "" : ", ") + std::to_string(l);
    }
    return out;
}

// The comment lines that describe a group, each starting with prefix.
void describe(std::ostream &out, const Group &g, const std::string &prefix) {
    // The prefix has to contain the "#", since everything written here goes into a YAML file as a
    // comment.
    out << prefix << "rule " << g.rule_id;
    if (!g.rule_name.empty()) out << " '" << g.rule_name << "'";
    out << ": " << g.count << (g.count == 1 ? " call" : " calls");
    if (!g.functions.empty()) out << " of " << join(g.functions);
    out << " (";
    bool first = true;
    for (const auto &[action, n] : g.actions) {
        out << (first ? "" : ", ") << action << " " << n;
        first = false;
    }
    out << ")";
    if (!g.first_time.empty())
        out << ", " << g.first_time << (g.last_time != g.first_time ? " to " + g.last_time : "");
    out << "\n";
    if (!g.file.empty())
        out << prefix << "  called from " << g.file
            << (g.lines.empty() ? "" : " line " + lines_text(g.lines)) << "\n";
    // Three subjects are shown and the rest only counted: with five, the fourth pass writes "... 2
    // more subjects" and stops.
    std::size_t shown = 0;
    for (const auto &[subject, n] : g.subjects) {
        if (shown++ == 3) {
            out << prefix << "  ... " << g.subjects.size() - 3 << " more subjects\n";
            break;
        }
        out << prefix << "  subject " << rulec::quoted_text(subject.first, 100)
            << (subject.second ? " (cut)" : "") << " (" << n << ")\n";
    }
    shown = 0;
    for (const auto &[text, n] : g.other_args) {
        if (shown++ == 3) {
            out << prefix << "  ... " << g.other_args.size() - 3 << " more arguments\n";
            break;
        }
        out << prefix << "  " << text << " (" << n << ")\n";
    }
}

// The bytes of the line's "arg_text". The extension writes a byte that is
// not part of UTF-8 as \u00XX (80 to ff), meaning the byte, where a JSON
// reader gives the character U+00XX (which the extension writes as is). So
// the value is read from the line's text: at the object's top level, the
// key as the extension writes it. nullopt when it is not found so, or holds
// an escape the extension does not write (the JSON reader's value stands).
std::optional<std::string> arg_text_bytes(std::string_view body) {
    constexpr std::string_view kKey = "\"arg_text\":\"";
    std::size_t at = std::string_view::npos;
    // Counts open braces and brackets. The object's own keys are at depth 1, so an "arg_text"
    // inside a nested object is passed over.
    int depth = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == '"') {
            // The search text includes the closing quote, the colon and the quote that opens the
            // value, so a string that is itself a value cannot match.
            if (depth == 1 && body.compare(i, kKey.size(), kKey) == 0) {
                at = i + kKey.size();
                break;
            }
            // Steps over a whole string, so that braces or key-like text inside it are not seen.
            // Skipping the byte after a backslash keeps an escaped quote from ending the string
            // early.
            for (++i; i < body.size() && body[i] != '"'; ++i)
                if (body[i] == '\\') ++i;
        }
    }
    if (at == std::string_view::npos) return std::nullopt;
    std::string out;
    for (std::size_t i = at; i < body.size(); ++i) {
        const char c = body[i];
        // The unescaped closing quote is the one successful way out; a value that runs to the end
        // of the line gives nullopt.
        if (c == '"') return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == body.size()) return std::nullopt;
        switch (body[i]) {
            case '"':
            case '\\':
            case '/':
                out += body[i];
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                // Here i is at the 'u', so the last of the four digits is at i + 4 and must lie
                // within the text.
                if (i + 4 >= body.size()) return std::nullopt;
                unsigned v = 0;
                for (std::size_t k = i + 1; k <= i + 4; ++k) {
                    const char h = body[k];
                    const int d = h >= '0' && h <= '9'   ? h - '0'
                                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                         : -1;
                    if (d < 0) return std::nullopt;
                    v = v * 16 + static_cast<unsigned>(d);
                }
                i += 4;
                if (v <= 0xff) {
                    out += static_cast<char>(v);  // a control byte, or a byte not UTF-8
                } else if (v >= 0xd800 && v <= 0xdfff) {
                    return std::nullopt;  // surrogates: the extension writes none
                } else if (v < 0x800) {
                    // Two bytes of UTF-8, with five and six bits of the value: 0160 gives C5 A0.
                    out += static_cast<char>(0xc0 | (v >> 6));
                    out += static_cast<char>(0x80 | (v & 0x3f));
                } else {
                    // Three bytes, with four, six and six bits: 2026 gives E2 80 A6. Four digits
                    // cannot express more, so no longer form is needed.
                    out += static_cast<char>(0xe0 | (v >> 12));
                    out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
                    out += static_cast<char>(0x80 | (v & 0x3f));
                }
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

// Collects the ids of mail, danger and request_start rules. On an error the diagnostics go to err
// and out is left untouched; otherwise ids are added to what out already holds.
bool rules_without_false_positives(const std::vector<std::string> &sources, std::set<uint32_t> &out,
                                   std::ostream &err) {
    rulec::RuleSet set;
    rulec::Diagnostics diag;
    // The result of each read is not needed here, because diag gathers the errors of all sources
    // and they are printed together.
    for (const auto &path : sources) rulec::read_source_file(path, set, diag);
    if (diag.has_errors()) {
        diag.print(err);
        return false;
    }
    for (const auto &r : set.rules)
        if (r.mail || r.danger != rulec::Danger::None || r.request_start) out.insert(r.id);
    return true;
}

// Being a set, the result counts distinct patterns: subjects that differ only in a long run of
// digits fall together into one. Tuner::write compares its size with max_subjects.
std::set<std::string> patterns(const Group &g, const Options &options) {
    std::set<std::string> out;
    for (const auto &[subject, n] : g.subjects)
        out.insert(subject_pattern(subject.first, subject.second, options.exact_numbers));
    return out;
}

// Builds a regex anchored at the start, collecting plain text in literal and replacing long digit
// runs by a class. With a long enough run between them, "a" and "b" give ^a[0-9]+b\z.
std::string subject_pattern(std::string_view text, bool cut, bool exact_numbers) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out = "^", literal;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        while (end < text.size() && is_digit(text[end])) ++end;
        if (end == i) {
            literal += text[i++];
            continue;
        }
        // Shorter runs stay literal, as do all runs when exact_numbers is set. The collected text
        // is escaped and flushed before the class is added, so the class itself is never escaped.
        if (!exact_numbers && end - i >= kVaryingDigits) {
            out += rulec::escape_literal(literal) + "[0-9]+";
            literal.clear();
        } else {
            literal += text.substr(i, end - i);
        }
        i = end;
    }
    out += rulec::escape_literal(literal);
    // The rest of a cut text is unknown, so its pattern stays open at the end. \z matches only at
    // the very end, where $ would also accept a final newline.
    return cut ? out : out + "\\z";
}

// There are three results: an empty string for success, an error with not_a_match_line false, and
// an error with it true for a line to ignore. All errors are returned before out is written, so a
// failed call leaves it as it was.
std::string parse_match_line(const std::string &text, MatchLine &out, bool &not_a_match_line) {
    not_a_match_line = false;
    const std::size_t at = text.find(kMarker);
    if (at == std::string::npos) {
        not_a_match_line = true;
        return "no match line";
    }
    std::string body = text.substr(at + kMarker.size() - 1);
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n' || body.back() == ' '))
        body.pop_back();
    // With exceptions turned off, a syntax error gives a discarded value, which the second attempt
    // below relies on.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) {
        // Something may follow the object on the line (a syslog suffix).
        const std::size_t end = body.rfind('}');
        if (end != std::string::npos) j = json::parse(body.substr(0, end + 1), nullptr, false);
    }
    if (j.is_discarded() || !j.is_object()) return "the text after \"vrex: \" is no JSON object";
    // A line without a rule (the log recognizer's) has a null rule id.
    const json &id = j.value("rule_id", json());
    // The type is tested before the value is fetched, and a negative number or one above 32 bits
    // is refused rather than shortened by the cast below.
    if (!id.is_null() &&
        (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > 0xFFFFFFFFll))
        return "\"rule_id\" is no rule id";
    // Zero stands for "no rule"; Tuner::read counts such lines apart and makes no group for them.
    out.rule_id = id.is_null() ? 0 : static_cast<uint32_t>(id.get<int64_t>());
    out.action = text_of(j.value("action", json()));
    out.rule_name = text_of(j.value("rule_name", json()));
    out.function = text_of(j.value("function", json()));
    const json &arg = j.value("arg", json());
    // A missing or non-integer value becomes -1, which Tuner::read records as an unknown argument.
    out.arg = arg.is_number_integer() ? static_cast<int>(arg.get<int64_t>()) : -1;
    out.arg_text = text_of(j.value("arg_text", json()));
    // The second scan is made only when the line has an escape of the kind that can mean a raw
    // byte. It must come before the cut marks are stripped, since it replaces the whole text.
    if (j.value("arg_text", json()).is_string() && body.find("\\u00") != std::string::npos)
        if (auto bytes = arg_text_bytes(body)) out.arg_text = std::move(*bytes);
    const json &cut = j.value("arg_cut", json());
    // An explicit flag decides alone: with "arg_cut" false, a text that really ends in "..." keeps
    // its dots.
    if (cut.is_boolean()) {
        out.arg_cut = cut.get<bool>();
    } else {
        // An older extension cut without saying so; other writers end a cut
        // text with an ellipsis.
        out.arg_cut = false;
        // The mark is removed along with setting the flag: "abc..." becomes "abc" and later gives
        // a pattern without an end anchor. Left in place, the dots would be matched as part of the
        // subject.
        for (std::string_view mark : kCut) {
            if (ends_with(out.arg_text, mark)) {
                out.arg_text.resize(out.arg_text.size() - mark.size());
                out.arg_cut = true;
                break;
            }
        }
    }
    out.script = text_of(j.value("script", json()));
    out.file = text_of(j.value("file", json()));
    const json &line = j.value("line", json());
    out.line = line.is_number_integer() ? line.get<int64_t>() : 0;
    out.time = text_of(j.value("time", json()));
    const json &repeat = j.value("repeat", json());
    // A missing, negative or non-integer value counts as no repeats.
    out.repeat = repeat.is_number_unsigned() ? repeat.get<uint64_t>() : 0;
    return {};
}

// May be called once per log; everything is added to what earlier calls gathered. A bad line is
// reported with its name and number and does not stop the reading.
void Tuner::read(std::istream &in, const std::string &name, std::ostream &err) {
    sources_.push_back(name);
    std::string text;
    uint64_t lineno = 0;
    while (std::getline(in, text)) {
        ++lineno;
        MatchLine m;
        bool other = false;
        const std::string error = parse_match_line(text, m, other);
        // This test has to come first, because an unrelated line also returns an error text and
        // would otherwise be counted as bad.
        if (other) continue;
        if (!error.empty()) {
            ++bad_lines_;
            err << name << ":" << lineno << ": " << error << "\n";
            continue;
        }
        ++match_lines_;
        // The logged call itself counts as well, so a line with a repeat of 4 stands for 5 calls.
        const uint64_t calls = 1 + m.repeat;
        calls_ += calls;
        if (m.rule_id == 0) {  // the log recognizer: no rule to make an exception for
            no_rule_ += calls;
            continue;
        }
        // The calling file is part of the key, so one rule and script can have several groups.
        // Tuner::write brings them together again.
        Group &g = groups_[{m.rule_id, m.script, m.file}];
        g.rule_id = m.rule_id;
        g.script = m.script;
        g.file = m.file;
        if (g.rule_name.empty()) g.rule_name = m.rule_name;
        g.count += calls;
        g.actions[m.action.empty() ? "?" : m.action] += calls;
        if (!m.function.empty()) g.functions.insert(m.function);
        if (m.line > 0) g.lines.insert(m.line);
        // Arguments 0 and 1 are taken as the subject. The cut flag is part of the key because the
        // same text gives a different pattern when cut. The other two branches both keep the group
        // from becoming a false positive.
        if (m.arg == 0 || m.arg == 1)
            g.subjects[{m.arg_text, m.arg_cut}] += calls;
        else if (m.arg > 1)
            g.other_args["arg " + std::to_string(m.arg) + " " +
                         rulec::quoted_text(m.arg_text, 100)] += calls;
        else
            g.arg_unknown = true;
        // Times are compared as text, which follows the clock for a format such as ISO 8601 in one
        // time zone.
        if (g.first_time.empty() || m.time < g.first_time) g.first_time = m.time;
        if (m.time > g.last_time) g.last_time = m.time;
    }
}

// Each group that reaches min_count goes to exactly one of two lists of pointers into groups_,
// which stay valid because this method changes nothing in it.
std::size_t Tuner::write(std::ostream &out, const Options &options) const {
    std::vector<const Group *> whitelist, fps;
    for (const auto &[key, g] : groups_) {
        if (g.count < options.min_count) continue;
        // A false positive names the subjects it excuses: only when every
        // match was on the subject, and of few distinct patterns.
        const bool fp = !options.whitelist_only && !options.no_fp_rules.count(g.rule_id) &&
                        !g.script.empty() && !g.subjects.empty() && g.other_args.empty() &&
                        !g.arg_unknown && patterns(g, options).size() <= options.max_subjects;
        (fp ? fps : whitelist).push_back(&g);
        (void)key;
    }
    std::set<uint32_t> rules;
    std::set<std::string> scripts;
    // The header counts cover every group, including those below min_count that get no entry.
    for (const auto &[key, g] : groups_) {
        rules.insert(g.rule_id);
        scripts.insert(g.script);
    }
    // The braces build a set from the source names, so they come out sorted and a log read twice
    // is named once.
    out << "# Exceptions proposed by vrex-tune from " << join({sources_.begin(), sources_.end()})
        << ":\n# " << match_lines_ << " match lines (" << calls_
        << " calls with the repeats the log suppressed) of " << rules.size() << " rules in "
        << scripts.size() << " scripts";
    if (no_rule_) out << "; " << no_rule_ << " calls logged without a rule are left out";
    out << ".\n"
           "#\n"
           "# Nothing here is in force. Review every entry: an exception lets the rule's\n"
           "# attack through where it applies. Then compile the whitelist in (give this\n"
           "# file to vrex-rulec after the rules, or move its entries into a script's\n"
           "# existing entry: a script may be listed once), and paste each false positive\n"
           "# under the false_positives of the rule named above it. The keys of false\n"
           "# positives are whole script names; a shorter ending of the name serves\n"
           "# every copy of the application.\n"
           "version: 1\n";

    std::map<std::string, std::vector<const Group *>> by_script;
    for (const Group *g : whitelist) by_script[g->script].push_back(g);
    if (!by_script.empty()) {
        std::string indent = "  ";
        // An application's whitelist lies two levels deeper than the top-level one, so its entries
        // need six spaces instead of two.
        if (!options.app.empty()) {
            out << "\napplications:\n  " << options.app << ":\n    whitelist:\n";
            indent = "      ";
        } else {
            out << "\nwhitelist:\n";
        }
        for (const auto &[script, groups] : by_script) {
            // Groups of one rule from different calling files share an id, and the set keeps it
            // from being listed twice for the script.
            std::set<uint32_t> ids;
            for (const Group *g : groups) {
                describe(out, *g, indent + "# ");
                ids.insert(g->rule_id);
            }
            // The description is already written at this point, so these matches still show up,
            // but as comments without an entry.
            if (script.empty()) {
                out << indent << "# (no script was logged: nothing to whitelist)\n";
                continue;
            }
            out << indent << yaml_quoted(script) << ": [";
            bool first = true;
            for (uint32_t id : ids) {
                out << (first ? "" : ", ") << id;
                first = false;
            }
            out << "]\n";
        }
    }
    // One false-positive entry per rule and script (a key is given once per
    // rule), over every calling file; none where the script is whitelisted
    // for the rule anyway.
    std::map<std::pair<uint32_t, std::string>, std::vector<const Group *>> fp_entries;
    for (const Group *g : fps) {
        bool whitelisted = false;
        // If rule 5 on /a.php is whitelisted for calls from one file and a false positive for
        // another, the second is dropped: the whitelist entry is not tied to a calling file.
        for (const Group *w : whitelist)
            whitelisted = whitelisted || (w->rule_id == g->rule_id && w->script == g->script);
        if (!whitelisted) fp_entries[{g->rule_id, g->script}].push_back(g);
    }
    if (!fp_entries.empty()) {
        out << "\n# False positives: paste each entry under the rule named above it.\n";
        for (const auto &[key, groups] : fp_entries) {
            out << "#\n";
            std::set<std::string> entry;
            for (const Group *g : groups) {
                describe(out, *g, "# ");
                // Equal patterns from several calling files merge into one. The limit max_subjects
                // was applied to each group alone, so a merged entry can hold more patterns than
                // that.
                entry.merge(patterns(*g, options));
            }
            // The entry stays commented out, so compiling the proposal as a whole brings in only
            // the whitelist part.
            out << "#     false_positives:\n#       " << yaml_quoted(key.second) << ": [";
            bool first = true;
            for (const auto &p : entry) {
                out << (first ? "" : ", ") << yaml_quoted(p);
                first = false;
            }
            out << "]\n";
        }
    }
    // Counts groups, not written entries: two calling files of the same rule and script count
    // twice but share one entry.
    return whitelist.size() + fps.size();
}

}  // namespace vrex::tune
