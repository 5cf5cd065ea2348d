// Back ends that write the compiled pattern database (through its builder)
// and the exclude list.
#include <hs/hs.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler/exclude_list_builder.h"
#include "compiler/pd_builder.h"
#include "compiler/rulec/backends.h"
#include "compiler/rulec/regex.h"
#include "database/layout.h"

namespace vrex::rulec {

namespace {

namespace pb = vrex::build::pd;

// Database entries refer to each other by name: "b" for a planned pattern, "v" for a veto copy and
// "x" for an exclusion, so equal numbers don't collide.
std::string bit_name(uint32_t bit) { return "b" + std::to_string(bit); }

// Word-0 bits that the scan neither sets nor clears, usable as veto bits of
// rules that have no pattern of their own.
constexpr uint32_t kSpareWord0Bits[] = {0, 5, 6};

}  // namespace

// Translates the plan into the builder's database, then builds and writes it. Veto bits must be
// settled for every rule before rules, exclusions and functions are translated, because all three
// look them up. On failure it reports to diag and returns false.
bool write_pd_database(const RuleSet &set, const Plan &plan, const CompileOptions &options,
                       const std::string &root, Diagnostics &diag) {
    const PdPlan &pd = plan.pd;
    pb::Database db;
    db.sig = plan.sig;
    db.generic_platform = options.generic_platform;
    db.masks = options.pd_masks == 1   ? pb::Masks::dense
               : options.pd_masks == 2 ? pb::Masks::sparse
                                       : pb::Masks::automatic;
    std::map<uint32_t, const PdPatternPlan *> pattern_of_bit;
    for (const auto &p : pd.patterns) {
        pattern_of_bit[p.bit] = &p;
        pb::Pattern out;
        out.name = bit_name(p.bit);
        // A confirmed pattern is run anchored by PCRE: give it search semantics.
        out.regex = p.exact ? p.expression : p.confirm;
        // An inexact expression is only a prefilter that may match too much, so its matches are
        // confirmed by PCRE.
        out.confirm = p.exact ? pb::Confirm::never : pb::Confirm::always;
        db.patterns.push_back(out);
    }
    // The bits that rules must have and exclusions clear (veto bits): a
    // private copy of one of the rule's patterns, or a spare bit of word 0.
    std::set<uint32_t> vetoes;
    for (const auto &ex : pd.exclusions) vetoes.insert(ex.clear_bit);
    std::map<uint32_t, std::string> veto_pattern;  // veto bit -> private pattern name
    std::map<uint32_t, uint32_t> veto_spare;       // veto bit -> spare word-0 bit
    std::map<uint32_t, const PdPatternPlan *> veto_source;
    std::size_t spare = 0;
    for (const auto &r : pd.rules) {
        // Zero stands for "no veto" here, so a veto bit needs a nonzero identifier.
        uint32_t veto = 0;
        const PdPatternPlan *source = nullptr;
        // Finds the rule's veto bit and its first ordinary pattern. With bits {70, 90} and 90 a
        // veto, veto becomes 90 and source the pattern of bit 70. Bits that no pattern sets are
        // passed over.
        for (uint32_t b : r.bits) {
            if (vetoes.count(b))
                veto = b;
            else if (!source && pattern_of_bit.count(b))
                source = pattern_of_bit[b];
        }
        if (!veto) continue;
        if (source) {
            // The pattern may serve other rules too. Clearing its own bit would suppress them as
            // well, so the exclusion gets a copy to clear that belongs to this rule.
            pb::Pattern copy;
            copy.name = "v" + std::to_string(veto);
            copy.regex = source->exact ? source->expression : source->confirm;
            copy.confirm = source->exact ? pb::Confirm::never : pb::Confirm::always;
            db.patterns.push_back(copy);
            veto_pattern[veto] = copy.name;
            veto_source[veto] = source;
        } else {
            // Each rule without a pattern uses up one spare bit, so a fourth such rule can't be
            // expressed.
            if (spare >= std::size(kSpareWord0Bits)) {
                diag.error(r.rule->pos, "rule " + std::to_string(r.rule->id) +
                                            ": too many rules with false positives and no test "
                                            "of their own (at most 3)");
                return false;
            }
            veto_spare[veto] = kSpareWord0Bits[spare++];
            // The scan does not set a spare bit, so the template supplies it; otherwise the rule's
            // requirement could not be met. Spare bit 5 adds 0x20.
            db.template_word0 |= uint64_t{1} << veto_spare[veto];
        }
    }
    // Requirements of a rule or an exclusion.
    auto require = [&](const std::vector<uint32_t> &bits, uint64_t &conditions,
                       std::vector<std::string> &patterns) {
        for (uint32_t b : bits) {
            if (veto_pattern.count(b))
                patterns.push_back(veto_pattern[b]);
            else if (veto_spare.count(b))
                conditions |= uint64_t{1} << veto_spare[b];
            else if (b < kPdFirstPatternBit)
                conditions |= uint64_t{1} << b;
            else
                patterns.push_back(bit_name(b));
        }
    };
    std::set<int32_t> group_ids;
    for (const auto &r : pd.rules) {
        pb::Rule out;
        const Rule &src = *r.rule;
        out.id = src.id;
        out.type = src.type;
        out.level = src.level;
        out.name = src.name;
        out.group = static_cast<uint32_t>(set.groups[src.group].id);
        // Exclusions require the source pattern that the veto copy shadows;
        // the rule requires the copy instead.
        std::vector<uint32_t> bits;
        // With bits {70, 90}, where veto 90 copies pattern 70, the rule drops 70 and requires only
        // "v90". A rule that has 70 but not 90 keeps "b70".
        for (uint32_t b : r.bits) {
            bool shadowed = false;
            for (const auto &[veto, source] : veto_source)
                shadowed = shadowed || (source->bit == b && std::find(r.bits.begin(), r.bits.end(),
                                                                      veto) != r.bits.end());
            if (!shadowed) bits.push_back(b);
        }
        require(bits, out.conditions, out.patterns);
        db.rules.push_back(std::move(out));
    }
    for (std::size_t i = 0; i < pd.exclusions.size(); ++i) {
        pb::Exclusion out;
        out.name = "x" + std::to_string(i);
        std::vector<uint32_t> bits;
        // An exclusion must not depend on a veto bit, so {70, 80, 90} with veto 90 becomes "b70"
        // and "b80".
        for (uint32_t b : pd.exclusions[i].bits)
            if (!vetoes.count(b)) bits.push_back(b);
        require(bits, out.conditions, out.patterns);
        // The bit to clear must belong to a planned rule, since only the loop over the rules fills
        // the two veto maps.
        const uint32_t veto = pd.exclusions[i].clear_bit;
        if (veto_pattern.count(veto))
            out.clears = veto_pattern[veto];
        else
            out.clear_bit = veto_spare[veto];
        db.exclusions.push_back(std::move(out));
    }
    for (const auto &g : set.groups)
        db.groups.push_back({static_cast<uint32_t>(g.id), g.enabled, g.name});
    auto function_of = [&](const PdFunctionPlan &f) {
        pb::Function out;
        out.name = f.name;
        out.letter = f.letter;
        out.flags = f.flags & kPdAux;
        // The order must follow PdDb, because the database number indexes this array.
        std::vector<std::string> *lists[kDbCount] = {&out.data, &out.param, &out.script,
                                                     &out.param0, &out.param1};
        for (int d = 0; d < kDbCount; ++d)
            for (int k : f.patterns[d]) lists[d]->push_back(bit_name(pd.patterns[k].bit));
        for (int x : f.exclusions) out.exclusions.push_back("x" + std::to_string(x));
        for (int ri : f.rules) {
            const PdRulePlan &r = pd.rules[ri];
            out.rules.push_back(r.rule->id);
            // A veto copy is not among the planned patterns, so it is added here to the list its
            // source is scanned in. Without that the copy would not be scanned for this function
            // and the rule could not match. The search keeps a copy from being listed twice.
            for (uint32_t b : r.bits) {
                auto it = veto_pattern.find(b);
                if (it == veto_pattern.end()) continue;
                std::vector<std::string> &list = *lists[veto_source[b]->db];
                if (std::find(list.begin(), list.end(), it->second) == list.end())
                    list.push_back(it->second);
            }
        }
        return out;
    };
    // The open function is stored apart from the others; with open_func at -1 no index matches and
    // all go into the common list.
    for (std::size_t i = 0; i < pd.functions.size(); ++i) {
        if (static_cast<int>(i) == pd.open_func)
            db.open_function = function_of(pd.functions[i]);
        else
            db.functions.push_back(function_of(pd.functions[i]));
    }
    if (pd.has_rinit) db.rinit_function = function_of(pd.rinit);
    for (const auto &p : pd.exclude_list) {
        pb::ListPattern lp;
        lp.regex = p.exact ? p.expression : p.confirm;
        lp.confirm = p.exact ? pb::Confirm::never : pb::Confirm::always;
        db.exclude_list.push_back(lp);
    }
    for (const auto &p : pd.domain_blacklist) {
        pb::ListPattern lp;
        lp.regex = p.expression;
        // Domain names don't distinguish case.
        lp.flags = HS_FLAG_CASELESS;
        lp.confirm = pb::Confirm::never;
        db.domain_black_list.push_back(lp);
    }
    try {
        const pb::Image image = pb::build(db);
        pb::write_file(image, root + database_dir(options) + std::string(vrex::layout::kPd));
        return true;
    } catch (const std::exception &e) {
        // A fault of one pattern is reported at the first rule that needs it.
        const std::string message = e.what();
        // db.rules was filled in the order of pd.rules, so one index serves both.
        for (std::size_t i = 0; i < db.rules.size(); ++i) {
            for (const std::string &name : db.rules[i].patterns) {
                // The quotes around the name keep 'b1' from matching a message about 'b12'.
                if (message.find("pattern '" + name + "'") == std::string::npos) continue;
                const Rule &src = *pd.rules[i].rule;
                diag.error(src.pos, "rule " + std::to_string(src.id) + " '" + src.name +
                                        "': writing the pattern database: " + message);
                return false;
            }
        }
        // Faults that name no rule's pattern, such as a failed file write, have no source position
        // to report.
        diag.error({}, "writing the pattern database: " + message);
        return false;
    }
}

bool write_exclude_list(const RuleSet &set, const std::string &root, Diagnostics &diag) {
    // An empty list writes nothing; an empty pattern would match, and so exclude, every path.
    if (set.exclude_list.empty()) return true;
    // One alternation, run unanchored over each resolved path: any regex
    // matching somewhere excludes the path.
    std::string pattern;
    // The groups keep an inline option such as (?i) inside its own regex. "^/a" and "b|c$" become
    // "(?:^/a)|(?:b|c$)".
    for (const auto &re : set.exclude_list)
        pattern += (pattern.empty() ? "(?:" : "|(?:") + re.source + ")";
    std::string error;
    if (!vrex::build::write_exclude_list_to_root(root, pattern, 0, &error)) {
        diag.error({}, "writing the exclude list: " + error);
        return false;
    }
    return true;
}

}  // namespace vrex::rulec
