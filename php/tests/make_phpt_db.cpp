// Builds a region image database for the PHPT suite from a small rules
// source (php/tests/rules/*.rules) and writes it, with its lock file and an
// optional rules whitelist, into a data root.
//
//   vrex-phpt-db RULES ROOT [SCRIPT=ID[,ID...]]...
//
// Each SCRIPT=IDS argument adds a whitelist record (version 4) that exempts
// SCRIPT from the rules IDS.
//
// Every rule judges the call in progress: its subject test accepts any
// subject, its function names limit it to the functions listed, and either a
// parameter pattern or the mail heuristic decides.
#include <pcre.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/region_builder.h"

namespace b = vrex::build::region;

namespace {

[[noreturn]] void die(const std::string &msg) {
    std::fprintf(stderr, "vrex-phpt-db: %s\n", msg.c_str());
    std::exit(1);
}

// "/REGEX/" or "/REGEX/i" -> the regex and its options.
b::PatternSlot param_slot(const std::string &spec, int line) {
    std::size_t end = spec.rfind('/');
    if (spec.size() < 2 || spec[0] != '/' || end == 0)
        die("line " + std::to_string(line) + ": expected /REGEX/ or /REGEX/i");
    int options = 0;
    for (char c : spec.substr(end + 1)) {
        if (c == 'i') options |= PCRE_CASELESS;
        else die("line " + std::to_string(line) + ": unknown flag " + std::string(1, c));
    }
    return b::PatternSlot::re(spec.substr(1, end - 1), options);
}

b::Database parse(const std::string &path) {
    std::ifstream in(path);
    if (!in) die("cannot read " + path);
    b::Database db;
    std::map<uint64_t, std::size_t> index;  // rule id -> position in db.rules
    b::Rule *cur = nullptr;
    std::string text;
    for (int line = 1; std::getline(in, text); line++) {
        std::istringstream words(text);
        std::string key;
        if (!(words >> key) || key[0] == '#') continue;
        if (key == "sig") {
            words >> db.db_sig;
        } else if (key == "function") {
            std::string name, letter;
            if (!(words >> name >> letter) || letter.size() != 1)
                die("line " + std::to_string(line) + ": function NAME LETTER");
            db.functions.push_back({.name = name, .letter = letter[0]});
        } else if (key == "rule") {
            b::Rule r;
            std::string name;
            if (!(words >> r.id >> name)) die("line " + std::to_string(line) + ": rule ID NAME");
            r.name = name;
            r.match_mode = 0;
            r.pattern = b::Pattern::re("(?:)");  // any subject
            index[r.id] = db.rules.size();
            db.rules.push_back(r);
            cur = &db.rules.back();
        } else if (key == "functions" || key == "param" || key == "mail") {
            if (!cur) die("line " + std::to_string(line) + ": " + key + " outside a rule");
            if (key == "functions") {
                std::vector<std::string> names;
                for (std::string n; words >> n;) names.push_back(n);
                cur->function_names = names;
                cur->use_function_names = 1;
            } else if (key == "param") {
                std::string rest;
                std::getline(words >> std::ws, rest);
                cur->param_slot = param_slot(rest, line);
            } else {
                cur->mail_heuristic = 1;
            }
        } else if (key == "group") {
            b::Group g;
            std::string name;
            if (!(words >> g.id >> name)) die("line " + std::to_string(line) + ": group ID NAME RULES");
            g.name = name;
            g.enabled = 1;
            for (uint64_t id; words >> id;) {
                auto it = index.find(id);
                if (it == index.end()) die("line " + std::to_string(line) + ": no rule " + std::to_string(id));
                g.rules.push_back(it->second);
            }
            db.groups.push_back(g);
            cur = nullptr;
        } else {
            die("line " + std::to_string(line) + ": unknown keyword " + key);
        }
    }
    return db;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) die("usage: vrex-phpt-db RULES ROOT [SCRIPT=ID[,ID...]]...");
    try {
        b::Database db = parse(argv[1]);
        std::vector<b::WhitelistRecord> whitelist;
        for (int i = 3; i < argc; i++) {
            std::string arg = argv[i];
            std::size_t eq = arg.rfind('=');
            if (eq == std::string::npos) die("expected SCRIPT=IDS, got " + arg);
            b::WhitelistRecord rec{.name = arg.substr(0, eq)};
            std::istringstream ids(arg.substr(eq + 1));
            for (std::string id; std::getline(ids, id, ',');) rec.ids.push_back(std::stoul(id));
            whitelist.push_back(rec);
        }
        b::Stage stage(argv[2]);
        stage.create_lock_file();
        stage.write_database(db);
        if (!whitelist.empty()) stage.write_whitelist(4, whitelist);
        stage.release_reservations();
    } catch (const b::BuildError &e) {
        die(e.what());
    } catch (const std::exception &e) {
        die(e.what());
    }
    return 0;
}
