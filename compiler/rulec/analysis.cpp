/*
 * Checks a rule set for errors, brings it into normal form and lowers it to the plans for the
 * region form and the pattern database. Analyser::run drives it: the checks come first and also
 * rewrite the set in place, and only a set without errors is planned. Problems go to the
 * Diagnostics and are not thrown, so one run can report many. The plans keep pointers to rules and
 * false-positive sets inside the RuleSet, so the set must outlive the plan and must not be
 * reordered or resized after the analysis.
 */
#include "compiler/rulec/analysis.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "compiler/rulec/regex.h"
#include "database/whitelist.h"
#include "vrex.h"

namespace vrex::rulec {

namespace {

bool has_nul(const std::string &s) { return s.find('\0') != std::string::npos; }

// The size test comes first because the subtraction would wrap for a longer suffix. Equal strings
// and an empty suffix count as a match.
bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string rule_label(const Rule &r) {
    return std::string(r.per_script ? "per-script rule " : "rule ") + std::to_string(r.id) + " '" +
           r.name + "'";
}

// The search-semantics regex of a matcher.
std::string search_regex(const Matcher &m) {
    // Turns every kind of matcher into a regex source, so that different kinds can be joined in
    // one pattern.
    return m.kind == MatchKind::Regex ? m.regex.source : lowered_regex(m.kind, m.text, m.texts);
}

// One PCRE pattern, run unanchored, that holds when every matcher matches.
std::string combined_search(const std::vector<const Matcher *> &ms) {
    // Several matchers become "^(?=A)(?=B)", where A and B are the anchored forms. A lookahead
    // consumes nothing, so each test starts at the beginning of the text, and the "^" ties the
    // whole to that place. The list must not be empty; combined_slot returns earlier for that.
    if (ms.size() == 1) return search_regex(*ms[0]);
    std::string out = "^";
    for (const Matcher *m : ms) out += "(?=" + anchored_search(search_regex(*m)) + ")";
    return out;
}

// One PCRE pattern, run anchored, that holds when every matcher matches.
std::string combined_anchored(const std::vector<const Matcher *> &ms) {
    // No matcher gives the empty pattern, which matches any text. Even a single matcher goes
    // through anchored_search, since an anchored run tries only the first position and would miss
    // a hit further on.
    if (ms.empty()) return "";
    if (ms.size() == 1) return anchored_search(search_regex(*ms[0]));
    std::string out;
    for (const Matcher *m : ms) out += "(?=" + anchored_search(search_regex(*m)) + ")";
    return out;
}

// Declared early because the methods of Analyser take it by reference before its definition below.
struct RegionMatchers;

// Serves for one analysis: the id set, the bit counter and the pattern maps fill up as the steps
// run and are not reset.
class Analyser {
  public:
    Analyser(RuleSet &set, const CompileOptions &options, Plan &plan, Diagnostics &diag)
        : set_(set), options_(options), plan_(plan), diag_(diag) {}

    bool run();

  private:
    void check_dictionary();
    void resolve_rules();
    void check_rule_shape(Rule &r);
    void check_tests(Rule &r, const ScriptRules *script_rules);
    void check_regexes();
    void check_fp_set(FpSet &fp, const std::string &what);
    void check_whitelist(const Whitelist &wl, const std::string &what);
    void check_globals();
    // The region record of a rule, in steps; each reports what the form
    // cannot express and returns false then.
    bool lower_region(const Rule &r, RegionRulePlan &p);
    bool lower_request_start(const Rule &r, const RegionMatchers &m, RegionRulePlan &p);
    bool lower_danger(const Rule &r, const RegionMatchers &m, RegionRulePlan &p);
    bool lower_mail(const Rule &r, const RegionMatchers &m, RegionRulePlan &p);
    bool lower_targets(const Rule &r, RegionRulePlan &p);
    bool lower_any_param(const Rule &r, const RegionMatchers &m, RegionRulePlan &p);
    bool lower_false_positives(const Rule &r, RegionRulePlan &p);
    void plan_region();
    void plan_pd();
    uint32_t pattern_bit(PdDb db, const std::string &expression, const Regex *regex);
    // Pattern bits and veto bits come from this one counter, so a veto cannot share a bit with a
    // pattern.
    uint32_t new_bit() { return next_bit_++; }
    void plan_info();
    std::vector<int> rule_functions(const Rule &r) const;
    // Per-script rules are region records in both forms, and a rule of the
    // region form only is left out of the pattern database: PCRE only.
    bool need_hs(const Rule &r) const { return !r.per_script && (r.forms & kFormPd); }
    // Only records the error. The caller has to mark the rule as failed itself, since the lowering
    // goes on to find further problems.
    void region_error(const Rule &r, const std::string &what) {
        diag_.error(r.pos, rule_label(r) + ": the region form cannot express " + what +
                               "; give the rule form: pd to compile it for the pattern "
                               "database only");
    }
    void pd_error(const Rule &r, const std::string &what) {
        diag_.error(r.pos, rule_label(r) + ": the pattern database cannot express " + what +
                               "; give the rule form: region to compile it for the region "
                               "form only");
    }

    RuleSet &set_;
    const CompileOptions &options_;
    Plan &plan_;
    Diagnostics &diag_;
    // Filled by resolve_rules with the ids of global and per-script rules, and read by
    // check_whitelist, which therefore has to run later.
    std::set<uint32_t> ids_;
    uint32_t next_bit_ = kPdFirstPatternBit;
    // Keyed by database and expression, so equal patterns share a bit only within one database.
    std::map<std::pair<int, std::string>, uint32_t> bit_of_pattern_;
    // Bits without a pattern, such as vetoes and conditions, have no entry here; plan_pd relies on
    // that to pass over them.
    std::unordered_map<uint32_t, std::vector<int>> patterns_of_bit_;  // indices into pd.patterns
};

// A function whose letter is zero has none and needs no mnemonic.
void Analyser::check_dictionary() {
    std::set<char> letters;
    for (const auto &m : set_.mnemonics) letters.insert(m.letter);
    for (const auto &f : set_.functions) {
        if (f.letter && !letters.count(f.letter))
            diag_.error(f.pos, "function '" + f.name + "': letter '" + std::string(1, f.letter) +
                                   "' has no mnemonic (add it under mnemonics)");
    }
}

// Checks both kinds of rules and turns group names into indices. The sort at the end moves the
// rules, so it has to happen before plan_region and plan_pd take pointers to them.
void Analyser::resolve_rules() {
    auto note_id = [&](const Rule &r) {
        // Global and per-script rules share one id space, so the same id in both is an error too.
        if (!ids_.insert(r.id).second)
            diag_.error(r.pos, "rule id " + std::to_string(r.id) + " is used twice");
    };
    for (auto &r : set_.rules) {
        note_id(r);
        // Two passes give names priority: with a group named "7" and another whose id is 7, the
        // reference "7" means the first. The value kept is the index into set_.groups, not the
        // group's id.
        r.group = -1;  // by name first, then by id
        for (std::size_t g = 0; g < set_.groups.size() && r.group < 0; ++g)
            if (set_.groups[g].name == r.group_ref) r.group = static_cast<int>(g);
        for (std::size_t g = 0; g < set_.groups.size() && r.group < 0; ++g)
            if (std::to_string(set_.groups[g].id) == r.group_ref) r.group = static_cast<int>(g);
        if (r.group < 0)
            diag_.error(r.group_pos, rule_label(r) + ": group '" + r.group_ref +
                                         "' is not defined under groups");
        check_rule_shape(r);
        check_tests(r, nullptr);
    }
    for (auto &sr : set_.scripts) {
        if (sr.script.find(':') != std::string::npos && sr.script != "*")
            diag_.warning(sr.pos, "scripts: '" + sr.script +
                                      "' holds ':', which the engine cuts off script names");
        // Per-script rules belong to no group, so only the id, the shape and the tests are
        // checked.
        for (auto &r : sr.rules) {
            note_id(r);
            check_rule_shape(r);
            check_tests(r, &sr);
        }
    }
    // Check order: group by group, in source order within a group.
    std::stable_sort(set_.rules.begin(), set_.rules.end(),
                     [](const Rule &a, const Rule &b) { return a.group < b.group; });
}

void Analyser::check_rule_shape(Rule &r) {
    for (std::size_t i = 0; i < r.functions.size(); ++i) {
        // Function positions may be fewer than the functions; the error then points at the rule
        // itself.
        if (!set_.find_function(r.functions[i]))
            diag_.error(i < r.function_pos.size() ? r.function_pos[i] : r.pos,
                        rule_label(r) + ": function '" + r.functions[i] +
                            "' is not defined under functions");
    }
    for (auto &m : r.matchers) {
        // Drops suffixes that another one covers: {".php", "x.php"} becomes {".php"}. An empty
        // suffix is reported first, because it would match everything and swallow the rest.
        if (m.kind == MatchKind::Suffixes) {
            for (const auto &t : m.texts)
                if (t.empty()) diag_.error(m.pos, rule_label(r) + ": an empty suffix");
            m.texts = reduce_suffixes(m.texts);
        }
        // Each matcher ends up with a regex source, which check_regexes and plan_pd use without
        // asking for the kind. It is built after the reduction so that it covers the reduced list.
        if (m.kind != MatchKind::Regex) {
            m.regex.source = lowered_regex(m.kind, m.text, m.texts);
            m.regex.pos = m.pos;
        }
    }
    check_fp_set(r.fp, rule_label(r) + ": false_positives");
    // lower_region handles danger and mail in separate branches and takes the first that applies,
    // so a rule with both would lose its mail test there.
    if (r.mail && r.danger != Danger::None)
        diag_.error(r.pos, rule_label(r) +
                               ": the mail heuristic and the danger condition "
                               "cannot be combined");
    // One region flag stands for both conditions, so the rule has to state the exemption openly.
    if (r.target == Target::OnlyFromOutside && !r.read_only_exempt)
        diag_.error(r.pos, rule_label(r) +
                               ": targets: only_from_outside also exempts "
                               "read-only fopen; add read_only_exempt: true");
    if (r.request_start) {
        // A request-start rule is lowered from its script matchers alone. Any other condition
        // would be dropped without a word, so it is refused here.
        bool only_script = r.functions.empty() && r.danger == Danger::None && !r.mail &&
                           !r.read_only_exempt && r.target == Target::None && r.exclude == 0 &&
                           !r.domain_blacklist && r.fp.empty();
        for (const auto &m : r.matchers) only_script = only_script && m.where == Location::Script;
        if (!only_script)
            diag_.error(r.pos, rule_label(r) +
                                   ": a request_start rule tests the script name "
                                   "only (match.script)");
    }
}

// Fills in what a test case leaves out and checks that it is a call the
// engine can be asked about.
void Analyser::check_tests(Rule &r, const ScriptRules *script_rules) {
    for (auto &t : r.tests) {
        const std::string what = rule_label(r) + ": test " +
                                 (t.expect_match ? "match" : "no_match") + " " +
                                 std::to_string(t.index + 1);
        // A request-start rule answers requests only: its cases are requests.
        if (r.request_start) t.request_start = true;
        if (t.request_start) {
            // A text case of a request-start rule is the requested script.
            if (!t.script && t.params.size() == 1 && t.function.empty() && !t.subject) {
                // Moves the text over: a case with the single parameter "/x.php" becomes a request
                // for the script "/x.php". With two parameters, a function or a subject it stays
                // as it is and is reported below.
                t.script = t.params[0];
                t.params.clear();
            }
            if (!t.function.empty() || !t.params.empty() || t.subject)
                diag_.error(t.pos, what + ": a request-start case names the script only");
            else if (!t.script)
                diag_.error(t.pos, what + ": a request-start case needs a script");
            else if (has_nul(*t.script))
                diag_.error(t.pos, what + ": the script holds a NUL byte");
            // The function and parameter checks below are for calls, which a request is not.
            continue;
        }
        if (t.function.empty()) {
            // A case without a function takes the first one the rule names. A rule that applies to
            // every function names none, so its cases must say which call they mean.
            if (r.functions.empty()) {
                diag_.error(t.pos, what + ": needs a function (the rule names none)");
                continue;
            }
            t.function = r.functions[0];
        }
        if (!set_.find_function(t.function))
            diag_.error(t.pos, what + ": function '" + t.function +
                                   "' is not defined under functions; the engine checks no "
                                   "call of it");
        // Further parameters would not be examined, so the case would test less than it appears
        // to.
        if (t.params.size() > VREX_PARAM_MAX)
            diag_.error(t.pos, what + ": " + std::to_string(t.params.size()) +
                                   " parameters; the engine examines the first " +
                                   std::to_string(VREX_PARAM_MAX));
        // A call always runs in some script: the per-script rules' own, else
        // a typical front script, so that script-scoped checks take part.
        if (!t.script)
            t.script = script_rules && script_rules->script != "*" ? script_rules->script
                                                                   : kTestDefaultScript;
    }
}

// Compares each ordered pair of entries. "/admin/a.php" next to "/a.php" is reported at the longer
// name, and two equal names are reported at both. The check covers one set at a time, so a rule's
// own set may overlap with the global one.
void Analyser::check_fp_set(FpSet &fp, const std::string &what) {
    for (std::size_t i = 0; i < fp.entries.size(); ++i) {
        for (std::size_t j = 0; j < fp.entries.size(); ++j) {
            if (i == j) continue;
            if (ends_with(fp.entries[i].script_key, fp.entries[j].script_key))
                diag_.error(fp.entries[i].pos,
                            what + ": script '" + fp.entries[i].script_key + "' ends with '" +
                                fp.entries[j].script_key +
                                "'; the engine finds only one of two such entries");
        }
        if (has_nul(fp.entries[i].script_key))
            diag_.error(fp.entries[i].pos, what + ": a script name holds a NUL byte");
    }
}

// Chooses for each regex whether it must also suit the pattern database or PCRE alone. The sources
// of plain matchers were filled in by check_rule_shape, so this step has to follow resolve_rules.
void Analyser::check_regexes() {
    RegexOptions with_hs{options_.confirm_all, true};
    RegexOptions pcre_only{options_.confirm_all, false};
    auto check_rule = [&](Rule &r) {
        const RegexOptions &o = need_hs(r) ? with_hs : pcre_only;
        for (auto &m : r.matchers)
            check_regex(m.regex, rule_label(r) + ": match." + location_name(m.where), o, diag_);
        for (auto &e : r.fp.entries)
            for (auto &p : e.patterns)
                check_regex(p, rule_label(r) + ": false positive of '" + e.script_key + "'", o,
                            diag_);
    };
    for (auto &r : set_.rules) check_rule(r);
    for (auto &sr : set_.scripts)
        for (auto &r : sr.rules) check_rule(r);
    // Global patterns belong to no single rule. They are held to the stricter options as soon as
    // the pattern database is written or one rule is meant for it.
    bool any_pd = (options_.write_forms & kFormPd) != 0;
    for (const auto &r : set_.rules) any_pd = any_pd || (r.forms & kFormPd);
    const RegexOptions &global = any_pd ? with_hs : pcre_only;
    for (auto &e : set_.global_fp.entries)
        for (auto &p : e.patterns)
            check_regex(p, "false positive of '" + e.script_key + "'", global, diag_);
    for (auto &re : set_.exclude_list) check_regex(re, "exclude_list", global, diag_);
    // Parameter patterns are checked for PCRE alone, whatever forms are written.
    for (auto &pp : set_.param_patterns)
        check_regex(pp.regex, "parameter pattern", pcre_only, diag_);
}

// Checks one whitelist, the main one or an application's, against the limits of the chosen file
// version and the known rule ids.
void Analyser::check_whitelist(const Whitelist &wl, const std::string &what) {
    const bool v3 = options_.whitelist_version == 3;
    for (const auto &e : wl.entries) {
        // An empty script name stands for every script; together with "all" it would turn off
        // every rule everywhere.
        if (e.script.empty() && e.all && !e.caller)
            diag_.error(e.pos, what + ": the entry for every script must list rule ids");
        if (e.script.empty() && e.caller)
            diag_.error(e.pos,
                        "caller_whitelist: an entry names a calling file (the entry for "
                        "every script is in whitelist)");
        if (e.script.find(':') != std::string::npos)
            diag_.error(e.pos, what + ": script '" + e.script +
                                   "' can never match: the engine cuts script names at ':'");
        if (has_nul(e.script)) diag_.error(e.pos, what + ": a script name holds a NUL byte");
        // A caller entry's record name carries the prefix too.
        const std::size_t name_len =
            e.script.size() + (e.caller ? kWhitelistCallerPrefix.size() : 0);
        // A version 3 record has 4096 bytes for the name, one of them for the NUL.
        if (v3 && name_len > 4095)
            diag_.error(e.pos, what +
                                   ": a version 3 whitelist holds script names of at most "
                                   "4095 bytes");
        // The later layout keeps the length with its NUL in 16 bits: 65534 + 1 = 65535 is the
        // largest value that fits.
        if (!v3 && name_len > 65534)
            diag_.error(e.pos, what + ": a script name is longer than 65534 bytes");
        // Repeated ids count once, so 40 listed ids with 32 distinct ones still fit version 3.
        std::set<uint32_t> unique(e.ids.begin(), e.ids.end());
        if (v3 && unique.size() > 32)
            diag_.error(e.pos, what +
                                   ": a version 3 whitelist holds at most 32 rule ids per "
                                   "script (use --whitelist-version 4)");
        // The id count is a single byte in this layout.
        if (!v3 && unique.size() > 255)
            diag_.error(e.pos, what + ": a whitelist holds at most 255 rule ids per script");
        for (uint32_t id : unique) {
            if (!ids_.count(id))
                diag_.error(e.pos, what + " of '" + e.script + "': rule id " + std::to_string(id) +
                                       " is not defined");
            // Only a warning, as the entry is valid and merely has no effect on that check.
            for (const auto &r : set_.rules)
                if (r.id == id && r.request_start && (r.forms & kFormRegion))
                    diag_.warning(e.pos, what + " of '" + e.script + "': rule " +
                                             std::to_string(id) +
                                             " is a request-start rule, which the region "
                                             "form's request-start check does not whitelist");
        }
    }
}

void Analyser::check_globals() {
    check_fp_set(set_.global_fp, "false_positives");
    for (const auto &t : set_.targets)
        if (t.empty()) diag_.error({}, "targets: an empty target path");
    // A target matches at the end of a path, so "wp-config.php" already covers
    // "/blog/wp-config.php" and the longer one can go.
    set_.targets = reduce_suffixes(set_.targets);
    for (auto &d : set_.domain_blacklist) {
        if (d.size() > 255) diag_.error({}, "domain_blacklist: '" + d + "' is longer than 255");
        // Lowers ASCII letters only and ignores the locale: 'E' is 69 and becomes 101, 'e'.
        // plan_pd builds its expressions from these lowered names.
        std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        });
    }
    // Collects the normal forms apart from the originals. A path that climbs above the root is
    // left out, but its error ends the run before planning anyway.
    std::vector<std::string> normal;
    for (const auto &m : set_.malware) {
        std::string n;
        if (!normalise_path(m, n))
            diag_.error({}, "malware: '" + m + "' climbs above /");
        else
            normal.push_back(n);
    }
    set_.malware = normal;
    check_whitelist(set_.whitelist, "whitelist");
    for (const auto &[name, wl] : set_.applications)
        check_whitelist(wl, "whitelist of application '" + name + "'");
}

// Returns indices into set_.functions in dictionary order, whatever order the rule lists them in.
// A name outside the dictionary cannot get this far, since check_rule_shape reports it.
std::vector<int> Analyser::rule_functions(const Rule &r) const {
    std::vector<int> out;
    // For other rules an empty list means every function. A mail rule without a list is held to
    // those mail functions that the dictionary defines.
    if (r.mail && r.functions.empty()) {
        for (std::size_t i = 0; i < set_.functions.size(); ++i)
            for (const char *m : kMailFunctions)
                if (set_.functions[i].name == m) out.push_back(static_cast<int>(i));
        return out;
    }
    for (std::size_t i = 0; i < set_.functions.size(); ++i) {
        const bool listed =
            r.functions.empty() || std::find(r.functions.begin(), r.functions.end(),
                                             set_.functions[i].name) != r.functions.end();
        if (listed) out.push_back(static_cast<int>(i));
    }
    return out;
}

// A rule's matchers by where they look.
struct RegionMatchers {
    // Indexed by the numeric value of Location, so those values have to stay within 0 to 4. The
    // pointers lead into the rule's matchers and hold only while that vector is unchanged.
    std::vector<const Matcher *> by[5];
    const std::vector<const Matcher *> &at(Location l) const { return by[static_cast<int>(l)]; }
    const std::vector<const Matcher *> &subject() const { return at(Location::Subject); }
    const std::vector<const Matcher *> &any() const { return at(Location::AnyParam); }
    const std::vector<const Matcher *> &param0() const { return at(Location::Param0); }
    const std::vector<const Matcher *> &param1() const { return at(Location::Param1); }
    const std::vector<const Matcher *> &script() const { return at(Location::Script); }
};

RegionMatchers region_matchers(const Rule &r) {
    RegionMatchers m;
    for (const auto &x : r.matchers) m.by[static_cast<int>(x.where)].push_back(&x);
    return m;
}

// A slot that holds when every matcher matches: a text for one prefix (or
// one suffix, where the slot is tested at the end) without a NUL, else one
// combined pattern; empty for no matcher.
RegionSlotPlan combined_slot(const std::vector<const Matcher *> &ms, MatchKind text_kind) {
    // The empty plan leaves the slot unused, so the rule does not test that place.
    if (ms.empty()) return {};
    // The text kind is what the slot can compare directly: with Prefix, a lone prefix "/etc/"
    // stays a text, while a lone suffix ".ini" becomes a pattern. A text holding a NUL also
    // becomes a pattern.
    if (ms.size() == 1 && ms[0]->kind == text_kind && !has_nul(ms[0]->text))
        return RegionSlotPlan{kSlotText, ms[0]->text, {}};
    return RegionSlotPlan{kSlotPattern, {}, combined_search(ms)};
}

bool Analyser::lower_request_start(const Rule &r, const RegionMatchers &m, RegionRulePlan &p) {
    p.flags = kRuleRequestStart;
    p.mark_mode = 1;
    p.main_pattern = "";
    p.script_slot = combined_slot(m.script(), MatchKind::Suffix);
    // Matters only for a rule compiled for both forms: the region form adds a condition on targets
    // that the pattern database does not have, and the two would answer differently.
    if (!set_.targets.empty() && (r.forms & kFormPd)) {
        region_error(r,
                     "a request-start rule while targets are defined (the region form "
                     "also requires that the requested script is no target)");
        return false;
    }
    return true;
}

// The subject: a plain prefix, else one anchored pattern.
void lower_subject(const Rule &r, const RegionMatchers &m, RegionRulePlan &p) {
    // Mode 1 compares the prefix and mode 0 runs the main pattern. Without a subject test the main
    // pattern is empty and lets every subject through.
    const auto &subject = m.subject();
    if (subject.size() == 1 && subject[0]->kind == MatchKind::Prefix &&
        !has_nul(subject[0]->text)) {
        p.match_mode = 1;
        p.prefix = subject[0]->text;
    } else {
        p.match_mode = 0;
        p.main_pattern = combined_anchored(subject);
    }
    // Left unset when the rule names no function, which makes it apply to all of them.
    if (!r.functions.empty()) p.function_names = r.functions;
}

bool Analyser::lower_danger(const Rule &r, const RegionMatchers &m, RegionRulePlan &p) {
    bool ok = true;
    // Mode 1 asks for a marked file, and mode 2 also accepts an excluded one.
    p.danger_mode = r.danger == Danger::Marked ? 1 : 2;
    // The comma keeps both actions under the one if. Checking goes on after an error so that the
    // author of the rules sees all problems at once.
    if (!m.param0().empty() || !m.param1().empty() || !m.script().empty())
        region_error(r, "parameter or script tests together with the danger condition"), ok = false;
    // The danger record has room for one suffix set. With two tests on any parameter, each of them
    // is reported, even if one is a suffix set.
    for (const Matcher *x : m.any()) {
        if (x->kind != MatchKind::Suffixes || m.any().size() > 1)
            region_error(r,
                         "an any_param test other than one suffixes set together with "
                         "the danger condition"),
                ok = false;
        else
            p.param_set = x->texts;
    }
    if (r.read_only_exempt || r.target != Target::None || !r.fp.empty())
        region_error(r,
                     "read-only, target or false-positive tests together with the "
                     "danger condition"),
            ok = false;
    return ok;
}

bool Analyser::lower_mail(const Rule &r, const RegionMatchers &m, RegionRulePlan &p) {
    bool ok = true;
    p.mail_heuristic = 1;
    // lower_subject has just stored the rule's names. They are cleared because the heuristic
    // applies to all mail functions, and the comparison below makes sure that nothing is lost by
    // it.
    p.function_names.clear();
    if (!m.any().empty() || !m.param0().empty() || !m.param1().empty() || !m.script().empty() ||
        r.read_only_exempt || r.target != Target::None || !r.fp.empty())
        region_error(r, "tests other than on the subject together with the mail heuristic"),
            ok = false;
    if (!r.functions.empty()) {
        // Sets make order and repeats irrelevant. The rule passes if it lists exactly those mail
        // functions that the dictionary defines: with two defined, naming one of them is an error.
        std::set<std::string> listed(r.functions.begin(), r.functions.end()), known;
        for (const char *name : kMailFunctions)
            if (set_.find_function(name)) known.insert(name);
        if (listed != known) {
            std::string names;
            for (const auto &k : known) names += (names.empty() ? "" : ", ") + k;
            region_error(r,
                         "a mail heuristic limited to some functions (it applies to "
                         "every hooked mail function: " +
                             names + ")");
            ok = false;
        }
    }
    return ok;
}

// Read-only exemption and targets: the rule's flags.
bool Analyser::lower_targets(const Rule &r, RegionRulePlan &p) {
    // The flags are assigned, not combined, so one value has to express the whole case. An
    // exemption alone and an exemption with NotInParams share a value, which is why the first
    // needs the check below once targets exist.
    if (r.target == Target::OnlyFromOutside)
        p.flags = kRuleTargetFromNonTarget;
    else if (r.target == Target::NotInParams)
        p.flags = r.read_only_exempt ? kRuleNoTargetUnlessRead : kRuleNoTargetParam;
    else if (r.read_only_exempt)
        p.flags = kRuleNoTargetUnlessRead;
    // With the region form alone there is no second answer to differ from, so the extra condition
    // is accepted there.
    if (r.read_only_exempt && r.target == Target::None && !set_.targets.empty() &&
        (r.forms & kFormPd)) {
        region_error(r,
                     "read_only_exempt alone while targets are defined (the region form "
                     "then also requires that no parameter names a target)");
        return false;
    }
    return true;
}

// Tests on any parameter: one slot, one suffix, one suffix set. The slot is
// free only for a rule without read-only or target flags.
bool Analyser::lower_any_param(const Rule &r, const RegionMatchers &m, RegionRulePlan &p) {
    // Depends on the flags from lower_targets. Tests are placed in two passes: those that fit
    // nothing but the slot choose first, and suffix tests take what is left. For a suffix set
    // followed by a regex, the regex gets the slot and the set goes to param_set; in a single pass
    // the set would have taken the slot.
    bool slot_free = p.flags == 0;
    std::vector<const Matcher *> left;
    for (const Matcher *x : m.any()) {
        const bool text_ok = !has_nul(x->text);
        if (x->kind == MatchKind::Regex || x->kind == MatchKind::Literal ||
            x->kind == MatchKind::Prefix) {
            // Only the first such test gets the slot. A plain prefix stays a text unless it holds
            // a NUL.
            if (slot_free) {
                slot_free = false;
                if (x->kind == MatchKind::Prefix && text_ok)
                    p.param_slot = {kSlotText, x->text, {}};
                else
                    p.param_slot = {kSlotPattern, {}, search_regex(*x)};
            } else {
                left.push_back(x);
            }
        } else {
            left.push_back(x);
        }
    }
    std::vector<const Matcher *> rest;
    for (const Matcher *x : left) {
        // The first plain suffix has a field of its own and leaves the slot free.
        if (x->kind == MatchKind::Suffix && p.param_suffix.empty() && !has_nul(x->text)) {
            p.param_suffix = x->text;
        } else if (x->kind == MatchKind::Suffixes && slot_free) {
            // The slot is preferred to param_set because a rule with a suffix set cannot be
            // combined with false positives, as lower_false_positives checks.
            slot_free = false;
            p.param_slot = {kSlotPattern, {}, search_regex(*x)};
        } else if (x->kind == MatchKind::Suffixes && p.param_set.empty()) {
            p.param_set = x->texts;
        } else if (slot_free && x->kind != MatchKind::Suffixes) {
            // Reached by a second suffix or one with a NUL, which can still run as a pattern.
            slot_free = false;
            p.param_slot = {kSlotPattern, {}, search_regex(*x)};
        } else {
            rest.push_back(x);
        }
    }
    if (rest.empty()) return true;
    region_error(r, p.flags ? "a regex, literal or prefix test on any parameter together "
                              "with read-only or target conditions (they limit it to "
                              "parameter 0: write param0)"
                            : "more than one regex, literal or prefix test on any parameter");
    return false;
}

// The rule's own false positives, else (for a per-script rule) the global
// ones.
bool Analyser::lower_false_positives(const Rule &r, RegionRulePlan &p) {
    // For a rule that is not per-script, the plan's pointer stays null even when global entries
    // exist. They still apply to it, so has_fp asks for them separately.
    if (!r.fp.empty())
        p.fp = &r.fp;
    else if (r.per_script && !set_.global_fp.empty())
        p.fp = &set_.global_fp;
    // A rule with a suffix set marks the subject (upper-cases its first byte)
    // before its false-positive check, which would then see another subject.
    const bool has_fp = p.fp || !set_.global_fp.empty();
    if (!p.param_set.empty() && has_fp) {
        region_error(r,
                     "a suffix set on any_param next to another any_param test while false "
                     "positives apply to the rule (the region form upper-cases the subject's "
                     "first byte before it checks false positives)");
        return false;
    }
    return true;
}

// The order of steps matters: lower_mail undoes part of lower_subject, lower_any_param reads the
// flags set by lower_targets, and lower_false_positives looks at the suffix set chosen by
// lower_any_param.
bool Analyser::lower_region(const Rule &r, RegionRulePlan &p) {
    p.rule = &r;
    const RegionMatchers m = region_matchers(r);
    bool ok = true;
    if (r.exclude) region_error(r, "exclude-list conditions"), ok = false;
    if (r.domain_blacklist) region_error(r, "the domain black list"), ok = false;

    // The step is called before ok is tested, here and below. With the operands swapped, an
    // earlier error would hide the later ones.
    if (r.request_start) return lower_request_start(r, m, p) && ok;
    lower_subject(r, m, p);
    if (r.danger != Danger::None) return lower_danger(r, m, p) && ok;
    if (r.mail) return lower_mail(r, m, p) && ok;

    ok = lower_targets(r, p) && ok;
    ok = lower_any_param(r, m, p) && ok;
    p.param0_slot = combined_slot(m.param0(), MatchKind::Prefix);
    p.param1_slot = combined_slot(m.param1(), MatchKind::Prefix);
    p.script_slot = combined_slot(m.script(), MatchKind::Suffix);
    return lower_false_positives(r, p) && ok;
}

void Analyser::plan_region() {
    for (const auto &r : set_.rules) {
        // A rule for the pattern database alone needs no region record and is not held to the
        // limits of the region form.
        if (!(r.forms & kFormRegion)) continue;
        RegionRulePlan p;
        // A rule that cannot be lowered is left out of the plan, and its error makes run return
        // false.
        if (lower_region(r, p)) plan_.region_rules.push_back(std::move(p));
    }
    for (const auto &sr : set_.scripts) {
        std::vector<RegionRulePlan> rules;
        for (const auto &r : sr.rules) {
            // Per-script rules are region records in both forms.
            if (r.exclude || r.domain_blacklist) {
                diag_.error(r.pos, rule_label(r) +
                                       ": per-script rules cannot use exclude-list "
                                       "or domain black-list conditions");
                continue;
            }
            // A per-script rule stays a region record even when the pattern database is written,
            // where its target condition would have nothing to refer to.
            if (r.target != Target::None && (r.forms & kFormPd)) {
                pd_error(r, "target conditions (the pattern database binds no targets)");
                continue;
            }
            RegionRulePlan p;
            if (lower_region(r, p)) rules.push_back(std::move(p));
        }
        // Adds an entry even when the list is empty, so that the index keeps matching
        // set_.scripts.
        plan_.script_rules.push_back(std::move(rules));
    }
}

// Gives the bit of a pattern and adds the pattern on its first use. Two rules that test "sel" on
// the subject share one bit; the same text tested on a parameter gets another.
uint32_t Analyser::pattern_bit(PdDb db, const std::string &expression, const Regex *regex) {
    auto key = std::make_pair(static_cast<int>(db), expression);
    auto it = bit_of_pattern_.find(key);
    if (it != bit_of_pattern_.end()) return it->second;
    PdPatternPlan p;
    p.db = db;
    p.expression = expression;
    // Without a Regex the expression was built from an escaped text, so it is exact unless every
    // hit is to be confirmed.
    p.exact = regex ? regex->hs_exact : !options_.confirm_all;
    p.confirm = confirm_form(expression);
    p.bit = new_bit();
    // The size before the push is the index that the new pattern is about to get.
    patterns_of_bit_[p.bit].push_back(static_cast<int>(plan_.pd.patterns.size()));
    plan_.pd.patterns.push_back(p);
    bit_of_pattern_[key] = p.bit;
    return p.bit;
}

void Analyser::plan_pd() {
    PdPlan &pd = plan_.pd;
    auto db_of = [](Location where) {
        switch (where) {
            case Location::Subject:
                return kDbData;
            case Location::AnyParam:
                return kDbParam;
            case Location::Param0:
                return kDbParam0;
            case Location::Param1:
                return kDbParam1;
            case Location::Script:
                return kDbScript;
        }
        return kDbData;
    };
    // Sized once, in dictionary order. The indices from rule_functions depend on that order, and
    // the addresses used as keys below depend on the vector not growing.
    pd.functions.resize(set_.functions.size());
    for (std::size_t i = 0; i < set_.functions.size(); ++i) {
        pd.functions[i].name = set_.functions[i].name;
        pd.functions[i].letter = set_.functions[i].letter;
        if (set_.functions[i].aux) pd.functions[i].flags |= kPdAux;
        if (set_.functions[i].name == "fopen") pd.open_func = static_cast<int>(i);
    }
    // Per function, the patterns already in its lists: each pattern lies in
    // one database, so this is the membership test of that list. Looked up
    // through the bit's patterns, so a large rule set costs no scan of every
    // pattern per rule and function.
    std::unordered_map<const PdFunctionPlan *, std::unordered_set<int>> listed;
    // Puts the patterns of a bit into the function's lists, once each, and flags the database they
    // lie in for scanning. A bit without patterns changes nothing.
    auto use_bit = [&](PdFunctionPlan &f, uint32_t bit) {
        auto of_bit = patterns_of_bit_.find(bit);
        if (of_bit == patterns_of_bit_.end()) return;
        for (const int k : of_bit->second) {
            auto &list = f.patterns[pd.patterns[k].db];
            if (listed[&f].insert(k).second) list.push_back(k);
            // Indexed by PdDb, so the entries have to follow its order, in which the script comes
            // before parameters 0 and 1.
            static constexpr uint64_t db_flag[kDbCount] = {
                kPdScanData, kPdScanParams, kPdScanScript, kPdScanParam0, kPdScanParam1};
            f.flags |= db_flag[pd.patterns[k].db];
        }
    };
    for (const auto &r : set_.rules) {
        if (!(r.forms & kFormPd)) continue;
        if (r.target != Target::None) {
            pd_error(r, "target conditions");
            continue;
        }
        PdRulePlan rp;
        rp.rule = &r;
        for (const auto &m : r.matchers)
            rp.bits.push_back(pattern_bit(db_of(m.where), m.regex.source, &m.regex));
        uint64_t cond_flags = 0;
        // Each condition adds a bit that the rule waits for and a flag that attach puts on the
        // functions concerned, so that the condition is worked out for their calls.
        if (r.danger == Danger::Marked)
            rp.bits.push_back(pd_bit_index(kPdDangerFile)), cond_flags |= kPdDangerFile;
        if (r.danger == Danger::MarkedOrExcluded)
            rp.bits.push_back(pd_bit_index(kPdDangerOrExclude)), cond_flags |= kPdDangerOrExclude;
        if (r.mail)
            rp.bits.push_back(pd_bit_index(kPdMailHeuristic)), cond_flags |= kPdMailHeuristic;
        if (r.exclude & kExcludeInParams)
            rp.bits.push_back(pd_bit_index(kPdExcludeParamHit)), cond_flags |= kPdNoExcludeParam;
        if (r.exclude & kExcludeNotInParams)
            rp.bits.push_back(pd_bit_index(kPdNoExcludeParam)), cond_flags |= kPdNoExcludeParam;
        if (r.exclude & kExcludeScriptNotExcluded)
            rp.bits.push_back(pd_bit_index(kPdNoExcludeScript)), cond_flags |= kPdNoExcludeScript;
        if (r.domain_blacklist)
            rp.bits.push_back(pd_bit_index(kPdDomainBlackList)), cond_flags |= kPdDomainBlackList;
        if (r.read_only_exempt) rp.bits.push_back(pd_bit_index(kPdNotReadOpen));

        // False positives become exclusions that veto the rule.
        const FpSet *fp = nullptr;
        // A rule's own entries replace the global ones and are not added to them. Request-start,
        // mail and danger rules get no exclusions.
        if (!r.request_start && !r.mail && r.danger == Danger::None)
            fp = !r.fp.empty() ? &r.fp : (!set_.global_fp.empty() ? &set_.global_fp : nullptr);
        std::vector<int> exclusions;
        if (fp) {
            // The rule waits for this bit too, and each exclusion names it as the one to clear, so
            // a single exclusion that holds is enough to stop the rule.
            const uint32_t veto = new_bit();
            for (const auto &e : fp->entries) {
                // The key may match only at the very end of the script name. "\z" is stricter than
                // "$", which would also accept a final newline.
                const uint32_t key_bit =
                    pattern_bit(kDbScript, escape_literal(e.script_key) + "\\z", nullptr);
                // Each pattern makes its own exclusion: an entry with two patterns adds two, and
                // either can veto the rule. An entry without patterns adds none.
                for (const auto &pat : e.patterns) {
                    PdExclusionPlan ex;
                    ex.clear_bit = veto;
                    // Copies the rule's bits before the veto is added to them; otherwise the
                    // exclusion would depend on the bit it clears.
                    ex.bits = rp.bits;
                    ex.bits.push_back(key_bit);
                    ex.bits.push_back(pattern_bit(kDbData, pat.source, &pat));
                    exclusions.push_back(static_cast<int>(pd.exclusions.size()));
                    pd.exclusions.push_back(std::move(ex));
                }
            }
            rp.bits.push_back(veto);
        }
        const int index = static_cast<int>(pd.rules.size());
        // Copied because rp is moved into the plan on the next line, while attach still needs the
        // bits.
        std::vector<uint32_t> bits = rp.bits;
        pd.rules.push_back(std::move(rp));
        auto attach = [&](PdFunctionPlan &f) {
            f.rules.push_back(index);
            f.flags |= cond_flags;
            // The read-mode test runs for the open function only; the builder
            // also flags the others, which is harmless, and so does the info.
            if (r.read_only_exempt) f.flags |= kPdNotReadOpen;
            // Veto and condition bits have no patterns, so use_bit skips them.
            for (uint32_t b : bits) use_bit(f, b);
            for (int x : exclusions) {
                f.exclusions.push_back(x);
                // An exclusion brings in the script key and the subject pattern. Unless they are
                // listed too, the function would not scan for them and the veto could not take
                // effect.
                for (uint32_t b : pd.exclusions[x].bits) use_bit(f, b);
            }
        };
        // Such a rule runs at the start of a request, outside any call, so it hangs on the rinit
        // record and not on a function.
        if (r.request_start) {
            pd.has_rinit = true;
            attach(pd.rinit);
        } else {
            for (int fi : rule_functions(r)) attach(pd.functions[fi]);
        }
    }
    if (!pd.rinit.rules.empty()) pd.has_rinit = true;
    for (const auto &re : set_.exclude_list)
        pd.exclude_list.push_back({re.source, re.hs_exact, confirm_form(re.source)});
    // Anchored at both ends, so that only the whole name matches: "evil.example" does not match
    // "my.evil.example". The names were lowered by check_globals.
    for (const auto &d : set_.domain_blacklist)
        pd.domain_blacklist.push_back({"^" + escape_literal(d) + "\\z", true, ""});
}

void Analyser::plan_info() {
    // The region form gives every function the info the pattern database makes
    // for its record, so that the extension sees the same in both.
    plan_.function_info.resize(set_.functions.size());
    // Reads the flags that plan_pd gathered for each function, so it has to run after it; both
    // lists have the order of the dictionary.
    for (std::size_t i = 0; i < set_.functions.size(); ++i) {
        pd_function_info(static_cast<int8_t>(set_.functions[i].letter), plan_.pd.functions[i].flags,
                         plan_.function_info[i].data());
    }
}

bool Analyser::run() {
    // Errors may already have been recorded before this run, so success means that none were
    // added. Warnings do not count.
    const std::size_t before = diag_.error_count();
    check_dictionary();
    resolve_rules();
    check_globals();
    check_regexes();
    // Planning takes for granted that functions and groups are known and the regexes are checked,
    // so it does not start otherwise.
    if (diag_.error_count() != before) return false;
    plan_region();
    plan_pd();
    plan_info();
    plan_.sig = options_.sig;
    // Planning can fail as well. The plan is then only partly filled and must not be used.
    return diag_.error_count() == before;
}

}  // namespace

// Resolves ".", ".." and repeated slashes by text alone, without looking at the file system:
// "/a/./b//../c" becomes "/a/c". A relative path is read from the root, so "x" gives "/x". On
// failure out keeps its old value.
bool normalise_path(const std::string &path, std::string &out) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound includes the size, so an empty path and the end after a trailing slash make one
    // more empty part, which is skipped.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            // Nothing is left to go up from, as in "/../x" or "a/../../x".
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    out.clear();
    for (const auto &p : parts) out += "/" + p;
    // No parts are left for "", "/" or "a/..", which all mean the root.
    if (out.empty()) out = "/";
    return true;
}

// Keeps the shortest suffixes, in their given order: what ends with a longer one also ends with
// the shorter, so the result matches the same texts. {".php", "x.php", ".php"} gives {".php"}. An
// empty text would remove all the others, so the callers report it beforehand.
std::vector<std::string> reduce_suffixes(const std::vector<std::string> &texts) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        bool drop = false;
        for (std::size_t j = 0; j < texts.size() && !drop; ++j) {
            if (i == j) continue;
            // Equal texts end with each other, so without this case both copies would be dropped.
            if (texts[i] == texts[j])
                drop = j < i;  // keep the first of equal texts
            else
                drop = ends_with(texts[i], texts[j]);
        }
        if (!drop) out.push_back(texts[i]);
    }
    return out;
}

// Builds a fresh Analyser for each call, so ids and bits from an earlier rule set play no part.
bool analyse(RuleSet &set, const CompileOptions &options, Plan &plan, Diagnostics &diag) {
    Analyser a(set, options, plan, diag);
    return a.run();
}

}  // namespace vrex::rulec
