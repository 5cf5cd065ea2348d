// Back ends that write region images and whitelist files through the region
// database builder.
#include <algorithm>
#include <set>

#include "compiler/region_builder.h"
#include "compiler/rulec/backends.h"
#include "compiler/rulec/regex.h"
#include "database/whitelist.h"

namespace vrex::rulec {

namespace {

namespace b = vrex::build::region;

// A slot of any other kind falls through to a default-constructed PatternSlot, so rule_of can
// convert all three parameter slots without asking first whether the rule uses them.
b::PatternSlot slot_of(const RegionSlotPlan &s) {
    if (s.kind == kSlotText) return b::PatternSlot::text(s.text);
    if (s.kind == kSlotPattern) return b::PatternSlot::re(s.pattern);
    return {};
}

// A false-positive set: each pattern of an entry becomes a rule of its list,
// compiled in its anchored form (whose text never begins with 'A').
b::FpSet fp_set_of(const FpSet &fp) {
    b::FpSet out;
    for (const auto &e : fp.entries) {
        b::FpEntry entry;
        entry.script = e.script_key;
        for (const auto &p : e.patterns) {
            b::Rule r;
            // Serves a rule's own false positives and the global index alike. The rules made here
            // carry just a pattern; their other fields stay at the defaults of b::Rule.
            r.pattern = b::Pattern::re(anchored_search(p.source));
            entry.rules.push_back(std::move(r));
        }
        out.entries.push_back(std::move(entry));
    }
    return out;
}

// Takes id, name, level and type from the source rule and everything that depends on the chosen
// layout from the plan. p.rule is dereferenced unchecked, so the RuleSet behind the plan must
// still be alive.
b::Rule rule_of(const RegionRulePlan &p) {
    const Rule &src = *p.rule;
    b::Rule r;
    r.id = src.id;
    r.name = src.name;
    r.match_mode = p.match_mode;
    // Mode 0 stores a main regex and every other mode a prefix, so one of the two fields is filled
    // and the other keeps its default.
    if (p.match_mode == 0)
        r.pattern = b::Pattern::re(p.main_pattern);
    else
        r.prefix = p.prefix;
    r.mark_mode = p.mark_mode;
    r.param_slot = slot_of(p.param_slot);
    r.param0_slot = slot_of(p.param0_slot);
    r.param1_slot = slot_of(p.param1_slot);
    if (!p.param_suffix.empty()) r.param_suffix = p.param_suffix;
    // A script text is stored as a suffix, while slot_of stores a parameter text through
    // PatternSlot::text, so slot_of cannot be used here.
    if (p.script_slot.kind == kSlotText)
        r.script_slot = b::ScriptSlot::suffix(p.script_slot.text);
    else if (p.script_slot.kind == kSlotPattern)
        r.script_slot = b::ScriptSlot::re(p.script_slot.pattern);
    r.mail_heuristic = p.mail_heuristic;
    r.level = src.level;
    // The names and their use flag are set together; a rule without names leaves both at their
    // defaults. The parameter set below follows the same pattern.
    if (!p.function_names.empty()) {
        r.function_names = p.function_names;
        r.use_function_names = 1;
    }
    r.type = src.type;
    r.danger_mode = p.danger_mode;
    if (!p.param_set.empty()) {
        r.use_param_set = 1;
        r.param_set = p.param_set;
    }
    if (p.fp) r.fp_set = fp_set_of(*p.fp);
    r.flags = p.flags;
    return r;
}

b::Location location_of(const CompileOptions &o) {
    return o.location_top ? b::Location::b : b::Location::a;
}

// Runs f and turns an exception into an error that starts with what and has no source position, so
// the writers below report a failure by returning false.
template <typename F>
bool guarded(Diagnostics &diag, const std::string &what, F &&f) {
    try {
        f();
        return true;
    } catch (const std::exception &e) {
        diag.error({}, what + ": " + e.what());
        return false;
    }
}

std::vector<b::WhitelistRecord> records_of(const Whitelist &wl) {
    std::vector<b::WhitelistRecord> out;
    // The entry for every script goes first: only the first such record counts.
    std::vector<const WhitelistEntry *> order;
    // Two passes rather than a sort keep the source order within each group.
    for (const auto &e : wl.entries)
        if (e.script.empty()) order.push_back(&e);
    for (const auto &e : wl.entries)
        if (!e.script.empty()) order.push_back(&e);
    for (const WhitelistEntry *e : order) {
        b::WhitelistRecord r;
        // A calling-file entry shares the record list with script entries and is told apart by the
        // prefix on its name.
        r.name = e->caller ? std::string(kWhitelistCallerPrefix) + e->script : e->script;
        if (e->all) {
            r.ids = {0};  // one id, all zero: every rule
        } else {
            // The set drops repeated ids and the reverse walk stores them in descending order: 7,
            // 3, 7, 9 becomes 9, 7, 3.
            std::set<uint32_t> unique(e->ids.begin(), e->ids.end());
            r.ids.assign(unique.rbegin(), unique.rend());
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

bool write_region_database(const RuleSet &set, const Plan &plan, const CompileOptions &options,
                           const std::string &root, Diagnostics &diag) {
    return guarded(diag, "writing the region image", [&] {
        b::Database db;
        for (const auto &pp : set.param_patterns) {
            b::ParamPattern p;
            p.regex = anchored_search(pp.regex.source);
            p.rce = pp.rce ? 1 : 0;
            db.param_patterns.push_back(std::move(p));
        }
        for (std::size_t i = 0; i < set.functions.size(); ++i) {
            const Function &f = set.functions[i];
            if (f.aux) db.aux_functions.push_back(f.name);
            // An auxiliary function without a letter stops here, in the aux list alone; one with a
            // letter goes into both lists.
            if (!f.letter) continue;
            // function_info runs parallel to set.functions, so it is indexed by i and not by the
            // position in db.functions, which lags behind after a skipped function.
            const auto &info = plan.function_info[i];
            db.functions.push_back({f.name, f.letter, info[1], info[2]});
        }
        for (const auto &m : set.mnemonics)
            db.mnemonics.push_back({std::string(1, m.letter), m.name});
        db.domains = set.domain_blacklist;
        db.targets = set.targets;
        db.fp_index = fp_set_of(set.global_fp);
        db.db_sig = plan.sig;
        for (const auto &g : set.groups) {
            b::Group group;
            group.id = g.id;
            group.name = g.name;
            group.enabled = g.enabled ? 1 : 0;
            db.groups.push_back(std::move(group));
        }
        for (const auto &p : plan.region_rules) {
            // The size is read before the push, so it is the index the rule is about to get: with
            // 5 rules stored, the group notes 5 and the rule lands at rules[5]. p.rule->group
            // indexes db.groups, so the groups must be filled first and in the order of the set.
            db.groups[p.rule->group].rules.push_back(db.rules.size());
            db.rules.push_back(rule_of(p));
        }
        // The stage is opened once the database is complete, so an exception while filling it
        // leaves root untouched.
        b::Stage stage(root);
        stage.write_database(db, location_of(options));
    });
}

bool write_script_rules(const RuleSet &set, const Plan &plan, const std::string &root,
                        Diagnostics &diag) {
    // Without script rules no stage is opened, and that counts as success.
    if (set.scripts.empty()) return true;
    return guarded(diag, "writing the script rules", [&] {
        b::Stage stage(root);
        std::vector<b::ScriptListEntry> list;
        for (std::size_t i = 0; i < set.scripts.size(); ++i) {
            // The base name comes from the position, since a script name may contain '/': the
            // first script gives s1, the third s3, and '*' gives any wherever it stands.
            const std::string base =
                set.scripts[i].script == "*" ? std::string("any") : "s" + std::to_string(i + 1);
            std::vector<b::Rule> rules;
            for (const auto &p : plan.script_rules[i]) rules.push_back(rule_of(p));
            stage.write_script_rules(base, rules);
            list.push_back({set.scripts[i].script, base});
        }
        stage.write_script_list(list);
    });
}

bool write_whitelists(const RuleSet &set, const CompileOptions &options, const std::string &root,
                      Diagnostics &diag) {
    return guarded(diag, "writing the whitelists", [&] {
        b::Stage stage(root);
        const auto version = static_cast<uint32_t>(options.whitelist_version);
        stage.write_whitelist(version, records_of(set.whitelist));
        // The top-level whitelist is written without a name, each application's under its own, and
        // all of them with the same version number.
        for (const auto &[name, wl] : set.applications)
            stage.write_whitelist(version, records_of(wl), name);
    });
}

}  // namespace vrex::rulec
