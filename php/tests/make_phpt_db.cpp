// Builds a rules database for the PHPT suite from a small rules source
// (php/tests/rules/*.rules) and writes it, with its lock file and an
// optional rules whitelist, into a data root.
//
//   vrex-phpt-db [--pd] RULES ROOT [SCRIPT=ID[,ID...]]...
//
// Without --pd the database is a region image (ROOT/.rules), with --pd a
// compiled pattern database (ROOT/.rules.v2) of the same rules. Each
// SCRIPT=IDS argument adds a whitelist record (version 4) that exempts SCRIPT
// from the rules IDS (caller:FILE: the calls FILE makes, a caller entry).
//
// Every rule judges the call in progress: its function names limit it to the
// functions listed (none: every function), and either a parameter pattern
// (matching somewhere in some parameter) or the mail heuristic decides.
#include <pcre.h>

#include <hs/hs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/region_builder.h"

namespace b = vrex::build::region;
namespace pd = vrex::build::pd;

namespace {

// Callers use values right after a check that ends here, so this must not return. std::exit does
// not unwind the stack: destructors of the callers' local objects do not run.
[[noreturn]] void die(const std::string &msg) {
    std::fprintf(stderr, "vrex-phpt-db: %s\n", msg.c_str());
    std::exit(1);
}

// "/REGEX/" or "/REGEX/i" -> the regex and its options.
b::PatternSlot param_slot(const std::string &spec, int line) {
    // The last slash closes the regex, so inner slashes need no escape: "/a/b/i" has its end at 4,
    // giving the regex "a/b" and the flag "i".
    std::size_t end = spec.rfind('/');
    // An end of 0 means the opening slash is the only one, as in "/abc". The size test comes
    // first, so an empty spec stops there.
    if (spec.size() < 2 || spec[0] != '/' || end == 0)
        die("line " + std::to_string(line) + ": expected /REGEX/ or /REGEX/i");
    int options = 0;
    // Anything after the closing slash counts as a flag, so a trailing space on the line is an
    // error too.
    for (char c : spec.substr(end + 1)) {
        if (c == 'i')
            options |= PCRE_CASELESS;
        else
            die("line " + std::to_string(line) + ": unknown flag " + std::string(1, c));
    }
    return b::PatternSlot::re(spec.substr(1, end - 1), options);
}

// What the pd form needs besides the region description.
struct PdSide {
    // Both maps are filled by parse and read by to_pd. A second param line in a rule replaces this
    // entry and the rule's slot together.
    std::map<uint64_t, std::pair<std::string, int>> param_regex;  // rule id -> regex, PCRE options
    std::map<uint64_t, std::string> script_regex;                 // request-start rule id -> regex
};

// Reads one statement per line. A rule line opens a rule, the functions, param, mail and
// request_start lines refine it, and a group line closes it. The first malformed line that a check
// catches ends the program, with its line number in the message.
b::Database parse(const std::string &path, PdSide &side) {
    std::ifstream in(path);
    if (!in) die("cannot read " + path);
    b::Database db;
    // The source names rules by id, while b::Group wants positions. A rule must therefore stand
    // before the group that lists it.
    std::map<uint64_t, std::size_t> index;  // rule id -> position in db.rules
    // Points into db.rules, whose growth can move the elements. It stays valid because it is set
    // again right after each push_back; keep that pairing if rules are added elsewhere.
    b::Rule *cur = nullptr;
    std::string text;
    for (int line = 1; std::getline(in, text); line++) {
        std::istringstream words(text);
        std::string key;
        // A blank line fails the extraction, and that test runs first, so key[0] is read from a
        // non-empty word. Indented comments are skipped as well.
        if (!(words >> key) || key[0] == '#') continue;
        if (key == "sig") {
            words >> db.db_sig;
        } else if (key == "function") {
            std::string name, letter;
            if (!(words >> name >> letter) || letter.size() != 1)
                die("line " + std::to_string(line) + ": function NAME LETTER [CHECK]");
            b::Function f{.name = name, .letter = letter[0]};
            int check = 0;
            if (words >> check) {
                if (check < 0 || check > 9)
                    die("line " + std::to_string(line) + ": CHECK is a digit");
                // Stored as a character, not a number: a CHECK of 3 becomes '3'. Without CHECK the
                // field keeps its default.
                f.info2 = static_cast<uint8_t>('0' + check);
            }
            db.functions.push_back(f);
        } else if (key == "param_pattern") {
            std::string re, rce;
            words >> re >> rce;
            // The regex is read as one word, so unlike that of a param line it cannot contain
            // spaces. The size test guards front and back.
            if (re.size() < 2 || re.front() != '/' || re.back() != '/' ||
                (!rce.empty() && rce != "rce"))
                die("line " + std::to_string(line) + ": param_pattern /REGEX/ [rce]");
            db.param_patterns.push_back(
                {.regex = re.substr(1, re.size() - 2), .rce = rce.empty() ? 0u : 1u});
        } else if (key == "domain") {
            std::string host;
            if (!(words >> host)) die("line " + std::to_string(line) + ": domain HOST");
            db.domains.push_back(host);
        } else if (key == "rule") {
            b::Rule r;
            std::string name;
            if (!(words >> r.id >> name)) die("line " + std::to_string(line) + ": rule ID NAME");
            r.name = name;
            // The main pattern accepts everything, which leaves the decision to the lines that
            // follow under this rule.
            r.match_mode = 0;
            r.pattern = b::Pattern::re("(?:)");  // any subject
            // Taken before the push_back, the size is the position the rule is about to get: 0 for
            // the first.
            index[r.id] = db.rules.size();
            db.rules.push_back(r);
            cur = &db.rules.back();
        } else if (key == "functions" || key == "param" || key == "mail" ||
                   key == "request_start") {
            if (!cur) die("line " + std::to_string(line) + ": " + key + " outside a rule");
            if (key == "functions") {
                std::vector<std::string> names;
                for (std::string n; words >> n;) names.push_back(n);
                cur->function_names = names;
                cur->use_function_names = 1;
            } else if (key == "param") {
                std::string rest;
                // Takes the rest of the line, so the regex may contain spaces. A missing regex
                // leaves rest empty, which param_slot rejects.
                std::getline(words >> std::ws, rest);
                cur->param_slot = param_slot(rest, line);
                // Read back from the slot just built, so the region and pd forms carry the same
                // regex and options.
                side.param_regex[cur->id] = {*cur->param_slot.pattern.regex,
                                             cur->param_slot.pattern.options};
            } else if (key == "request_start") {
                // A request-start rule: the requested script's name matches.
                std::string rest;
                std::getline(words >> std::ws, rest);
                if (rest.size() < 2 || rest.front() != '/' || rest.back() != '/')
                    die("line " + std::to_string(line) + ": request_start /REGEX/");
                // No flag may follow the closing slash here: "/x/i" fails the check above. The
                // regex goes to the slot for the region form and to side for the pd form.
                cur->flags = kRuleRequestStart;
                cur->mark_mode = 1;
                cur->script_slot = b::ScriptSlot::re(rest.substr(1, rest.size() - 2));
                side.script_regex[cur->id] = rest.substr(1, rest.size() - 2);
            } else {
                cur->mail_heuristic = 1;
            }
        } else if (key == "group") {
            b::Group g;
            std::string name;
            if (!(words >> g.id >> name))
                die("line " + std::to_string(line) + ": group ID NAME RULES");
            g.name = name;
            g.enabled = 1;
            for (uint64_t id; words >> id;) {
                auto it = index.find(id);
                if (it == index.end())
                    die("line " + std::to_string(line) + ": no rule " + std::to_string(id));
                g.rules.push_back(it->second);
            }
            db.groups.push_back(g);
            // Closes the current rule, so a param line after a group is an error until the next
            // rule line.
            cur = nullptr;
        } else {
            die("line " + std::to_string(line) + ": unknown keyword " + key);
        }
    }
    return db;
}

// The same rules as a compiled pattern database: one pattern per parameter
// regex, scanned over every parameter of the rule's functions.
pd::Database to_pd(const b::Database &db, const PdSide &side) {
    // Carries over the signature, groups, function names and letters, and rules. The param_pattern
    // and domain lines and the CHECK digits have no counterpart in what is built here.
    pd::Database out;
    out.sig = static_cast<int32_t>(db.db_sig);
    for (const auto &g : db.groups)
        out.groups.push_back({.id = static_cast<uint32_t>(g.id),
                              .enabled = g.enabled != 0,
                              .name = g.name.value_or("")});
    std::map<std::size_t, uint32_t> group_of;  // rule index -> group id
    // A later group overwrites an earlier one: a rule listed in groups 1 and 2 ends up in 2, since
    // a pd rule holds a single group. A rule in no group keeps the default.
    for (const auto &g : db.groups)
        for (std::size_t i : g.rules) group_of[i] = static_cast<uint32_t>(g.id);
    for (const auto &f : db.functions)
        out.functions.push_back({.name = f.name, .letter = f.letter});
    for (std::size_t i = 0; i < db.rules.size(); i++) {
        const b::Rule &r = db.rules[i];
        pd::Rule pr{.id = static_cast<uint32_t>(r.id), .name = r.name.value_or("")};
        if (group_of.count(i)) pr.group = group_of[i];
        std::string pattern;
        auto re = side.param_regex.find(r.id);
        if (re != side.param_regex.end()) {
            // The prefixes keep a rule's two possible patterns apart: rule 12 gives "r12" for its
            // parameter regex and "s12" for its script regex.
            pattern = "r" + std::to_string(r.id);
            // Caseless is the one option param_slot can set, so it is the one translated. A new
            // flag there needs a mapping here.
            unsigned flags = (re->second.second & PCRE_CASELESS) ? HS_FLAG_CASELESS : 0;
            out.patterns.push_back({.name = pattern, .regex = re->second.first, .flags = flags});
            pr.patterns = {pattern};
        }
        if (r.mail_heuristic) pr.conditions |= kPdMailHeuristic;
        auto sr = side.script_regex.find(r.id);
        if (sr != side.script_regex.end()) {
            pattern = "s" + std::to_string(r.id);
            out.patterns.push_back({.name = pattern, .regex = sr->second});
            pr.patterns = {pattern};
            out.rules.push_back(pr);
            // Created by the first request-start rule, so a source without one leaves it unset.
            if (!out.rinit_function) out.rinit_function = pd::Function{.name = "request start"};
            out.rinit_function->script.push_back(pattern);
            out.rinit_function->rules.push_back(pr.id);
            // A request-start rule must not reach the loop below, which would attach it to
            // functions.
            continue;
        }
        out.rules.push_back(pr);
        for (auto &f : out.functions) {
            // A rule without a functions line joins every function. One that has the line joins
            // those it names, and none if the list is empty.
            if (r.function_names && std::find(r.function_names->begin(), r.function_names->end(),
                                              f.name) == r.function_names->end())
                continue;
            // A mail rule without a param line has no pattern to scan; the function just gets its
            // id.
            if (!pattern.empty()) f.param.push_back(pattern);
            f.rules.push_back(pr.id);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    int first = 1;
    bool as_pd = false;
    if (argc > 1 && std::string(argv[1]) == "--pd") {
        as_pd = true;
        first = 2;
    }
    if (argc - first < 2) die("usage: vrex-phpt-db [--pd] RULES ROOT [SCRIPT=ID[,ID...]]...");
    try {
        PdSide side;
        b::Database db = parse(argv[first], side);
        std::vector<b::WhitelistRecord> whitelist;
        for (int i = first + 2; i < argc; i++) {
            std::string arg = argv[i];
            // Split at the last equals sign, so the script name may contain one: "a=b.php=7,9"
            // gives the name "a=b.php" and the ids 7 and 9.
            std::size_t eq = arg.rfind('=');
            if (eq == std::string::npos) die("expected SCRIPT=IDS, got " + arg);
            b::WhitelistRecord rec{.name = arg.substr(0, eq)};
            std::istringstream ids(arg.substr(eq + 1));
            // std::stoul throws on an item that does not start with a number, such as the empty
            // one in "7,,9"; the handler below reports it. "SCRIPT=" gives a record with no ids.
            for (std::string id; std::getline(ids, id, ',');) rec.ids.push_back(std::stoul(id));
            whitelist.push_back(rec);
        }
        // The source and the arguments are fully parsed by now, so a mistake in them ends the
        // program before anything is written to ROOT.
        b::Stage stage(argv[first + 1]);
        stage.create_lock_file();
        if (as_pd) {
            pd::write_file(pd::build(to_pd(db, side)), stage.path(".rules.v2"));
        } else {
            stage.write_database(db);
        }
        if (!whitelist.empty()) stage.write_whitelist(4, whitelist);
        stage.release_reservations();
    } catch (const std::exception &e) {
        // Unwinding has already destroyed the stage when this runs, so failures while building or
        // writing end with a message and exit status 1.
        die(e.what());
    }
    return 0;
}
