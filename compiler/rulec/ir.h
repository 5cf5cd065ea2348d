// The rules compiler's intermediate representation: one rule set, as read
// from one or more sources, before it is lowered to a database form.
//
// Everything here is plain data. The front end (source.h) fills it and checks
// what can be checked on the source alone; the analysis (analysis.h) decides
// how every rule is expressed in each database form; the back ends
// (region_backend.h, pd_backend.h) write the files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vrex::rulec {

// A place in a source file, 1-based. line 0 means "no particular place".
struct SourcePos {
    std::string file;
    int line = 0;
    int column = 0;
};

// Database forms, as a bit set.
enum Form : unsigned {
    kFormRegion = 1u,  // the region image (.rules / .rulesdump)
    kFormPd = 2u,      // the compiled pattern database (.rules.v2)
    kFormBoth = kFormRegion | kFormPd,
};

// A checked regular expression. source is the author's text; the derived
// forms are filled by the regex layer (regex.h).
struct Regex {
    std::string source;
    SourcePos pos;
    // Search semantics ("matches somewhere") as a pattern that must be run
    // anchored at the first byte: what the region form stores and what the
    // pattern database confirms with.
    std::string anchored_search;
    // Hyperscan takes the pattern exactly; otherwise it is compiled in
    // prefilter mode and every match is confirmed with PCRE.
    bool hs_exact = true;
};

// What a value must look like.
enum class MatchKind {
    Regex,     // the regular expression matches somewhere in the value
    Literal,   // the value contains the text
    Prefix,    // the value starts with the text
    Suffix,    // the value ends with the text
    Suffixes,  // the value is longer than 4 bytes and ends with one of the texts
};

// Where the value comes from.
enum class Location {
    Subject,   // the subject text of the call
    AnyParam,  // some parameter of the call (the first ten)
    Param0,    // parameter 0
    Param1,    // parameter 1
    Script,    // the current script name
};

struct Matcher {
    Location where = Location::Subject;
    MatchKind kind = MatchKind::Regex;
    std::string text;                // Literal, Prefix, Suffix
    std::vector<std::string> texts;  // Suffixes (reduced: none ends with another)
    Regex regex;                     // Regex: the author's; others: the lowered regex
    SourcePos pos;
};

enum class Danger {
    None,
    Marked,            // some parameter names a danger-marked file
    MarkedOrExcluded,  // ... or the exclude list applies to the call
};

enum class Target {
    None,
    NotInParams,      // no parameter names a target path
    OnlyFromOutside,  // a parameter may name a target only from a script that is no target
};

// Exclude-list conditions of the pattern database, as a bit set.
enum ExcludeCond : unsigned {
    kExcludeInParams = 1u,           // some parameter matches the exclude list
    kExcludeNotInParams = 2u,        // no parameter matches the exclude list
    kExcludeScriptNotExcluded = 4u,  // the script name does not match it
};

// False positives: per script (the key is a suffix of the script name), the
// subjects that are known to be benign.
struct FpEntry {
    std::string script_key;
    std::vector<Regex> patterns;
    SourcePos pos;
};

struct FpSet {
    std::vector<FpEntry> entries;  // keys unique, none a suffix of another
    bool empty() const { return entries.empty(); }
};

// The current script of a test case that names none.
inline constexpr const char *kTestDefaultScript = "/var/www/html/index.php";

// A call that a rule's tests say must (or must not) make the rule answer.
struct RuleTest {
    bool expect_match = true;            // under tests.match; false: tests.no_match
    std::size_t index = 0;               // its place in its list, 0-based
    std::string function;                // empty for a request-start case
    std::vector<std::string> params;     // at most VREX_PARAM_MAX
    std::optional<std::string> script;   // the current (or requested) script
    std::optional<std::string> subject;  // default: parameter 0
    bool request_start = false;          // a request to script, not a call
    SourcePos pos;
};

struct Rule {
    uint32_t id = 0;
    std::string name;
    int group = -1;         // index into RuleSet::groups; -1 for per-script rules
    std::string group_ref;  // the group as the source names it (name or id)
    SourcePos group_pos;
    int32_t level = 1;
    uint32_t type = 0;
    // Hooked functions the rule is limited to; empty = every hooked function.
    std::vector<std::string> functions;
    std::vector<SourcePos> function_pos;
    std::vector<Matcher> matchers;  // all must hold
    Danger danger = Danger::None;
    bool mail = false;
    bool read_only_exempt = false;
    Target target = Target::None;
    unsigned exclude = 0;  // ExcludeCond bits
    bool domain_blacklist = false;
    FpSet fp;  // the rule's own false positives
    bool request_start = false;
    unsigned forms = kFormBoth;            // the forms the rule must be expressed in
    bool per_script = false;               // a rule of RuleSet::scripts
    std::vector<RuleTest> tests;           // tests.match, then tests.no_match
    std::vector<std::string> lint_ignore;  // linter warning ids not to report
    SourcePos tests_pos;
    SourcePos pos;
};

struct Group {
    int32_t id = 0;
    std::string name;
    bool enabled = true;
    SourcePos pos;
};

struct Function {
    std::string name;
    char letter = 0;  // 0: no mnemonic letter
    bool aux = false;
    SourcePos pos;
};

struct Mnemonic {
    char letter = 0;
    std::string name;
    SourcePos pos;
};

struct WhitelistEntry {
    std::string script;   // "" = every script; with caller: the calling file
    bool caller = false;  // an entry of caller_whitelist: for the calls this file makes
    bool all = false;     // every rule is whitelisted for the script
    std::vector<uint32_t> ids;
    SourcePos pos;
};

struct Whitelist {
    std::vector<WhitelistEntry> entries;
    bool empty() const { return entries.empty(); }
};

// Rules tried for one script (or "*": every script) when no group rule matched.
struct ScriptRules {
    std::string script;
    std::vector<Rule> rules;
    SourcePos pos;
};

// A parameter pattern of the region form's parameter check.
struct ParamPattern {
    Regex regex;  // run anchored at the first byte of a parameter
    bool rce = false;
    SourcePos pos;
};

struct RuleSet {
    std::vector<Mnemonic> mnemonics;
    std::vector<Function> functions;
    std::vector<Group> groups;
    std::vector<Rule> rules;  // in check order: group by group
    std::vector<ScriptRules> scripts;
    FpSet global_fp;                   // for every group rule without its own
    std::vector<std::string> targets;  // reduced: none ends with another
    std::vector<Regex> exclude_list;
    std::vector<std::string> domain_blacklist;
    std::vector<std::string> malware;  // normalised absolute paths
    std::vector<ParamPattern> param_patterns;
    Whitelist whitelist;
    std::map<std::string, Whitelist> applications;
    std::vector<std::string> source_files;

    const Function *find_function(const std::string &name) const {
        for (const auto &f : functions)
            if (f.name == name) return &f;
        return nullptr;
    }
};

// Text helpers shared by the front end and the back ends.
const char *location_name(Location where);
const char *match_kind_name(MatchKind kind);

}  // namespace vrex::rulec
