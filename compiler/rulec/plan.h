// How a checked rule set is expressed in each database form: the analysis
// (analysis.h) makes a plan, the back ends write it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "compiler/rulec/ir.h"
#include "database/records.h"
#include "util/manifest.h"

namespace vrex::rulec {

// Options that decide what the compiler writes.
struct CompileOptions {
    unsigned write_forms = kFormRegion;  // forms written into the data root
    bool location_top = false;           // false: sigs/PA_RULES_VERSION/; true: the top
    int whitelist_version = 4;           // 3 or 4
    bool confirm_all = false;            // confirm every Hyperscan match with PCRE
    bool generic_platform = false;       // Hyperscan code for any x86-64, not this host
    int pd_masks = 0;                    // rule masks: 0 as small as can be, 1 dense, 2 sparse
    bool write_markers = false;          // write the malware markers
    manifest::algorithm manifest_digest =
        manifest::kDefaultAlgorithm;  // checksum in .vrex-manifest
    bool sig_given = false;
    int32_t sig = 0;
};

// ----------------------------------------------------------- region form

struct RegionSlotPlan {
    uint32_t kind = 0;    // 0 empty, 1 text, 2 pattern
    std::string text;     // kind 1: prefix of a parameter / suffix of the script name
    std::string pattern;  // kind 2: PCRE pattern, run unanchored
};

struct RegionRulePlan {
    const Rule *rule = nullptr;
    uint32_t match_mode = 0;   // 0 main pattern, 1 prefix
    std::string main_pattern;  // run anchored over the subject
    std::string prefix;
    RegionSlotPlan param_slot, param0_slot, param1_slot, script_slot;
    std::string param_suffix;            // empty: none
    std::vector<std::string> param_set;  // empty: none
    uint32_t danger_mode = 0;
    uint32_t mail_heuristic = 0;
    uint32_t mark_mode = 0;
    int32_t flags = 0;
    std::vector<std::string> function_names;  // empty: no limit
    const FpSet *fp = nullptr;                // the rule's own false positives, or null
};

// --------------------------------------------------- compiled pattern database

// The five scan databases of a function record.
enum PdDb : int { kDbData = 0, kDbParam, kDbScript, kDbParam0, kDbParam1, kDbCount };

// One Hyperscan pattern that sets one bit.
struct PdPatternPlan {
    PdDb db = kDbData;
    std::string expression;  // Hyperscan expression (search semantics)
    bool exact = true;       // false: prefilter, confirmed with PCRE
    std::string confirm;     // the form given when confirmed (confirm_form)
    uint32_t bit = 0;        // identifies the pattern; the builder assigns the real bit
};

struct PdRulePlan {
    const Rule *rule = nullptr;
    std::vector<uint32_t> bits;  // all must be set
};

struct PdExclusionPlan {
    uint32_t clear_bit = 0;      // the veto bit of the rule it suppresses
    std::vector<uint32_t> bits;  // fires when all are set
};

struct PdFunctionPlan {
    std::string name;  // empty for the request-start record
    char letter = 0;
    uint64_t flags = 0;
    std::array<std::vector<int>, kDbCount> patterns;  // indices into PdPlan::patterns
    std::vector<int> exclusions;                      // indices into PdPlan::exclusions
    std::vector<int> rules;                           // indices into PdPlan::rules, in order
};

// A global Hyperscan list (exclude list, domain black list): any match counts.
struct PdListPattern {
    std::string expression;
    bool exact = true;
    std::string confirm;
};

// Bits here are identifiers: the pattern database builder lays out the real
// match bit set. A veto bit is one that a rule with false positives requires
// and its exclusions clear.
struct PdPlan {
    std::vector<PdPatternPlan> patterns;
    std::vector<PdRulePlan> rules;
    std::vector<PdExclusionPlan> exclusions;
    std::vector<PdFunctionPlan> functions;  // every hooked function, dictionary order
    int open_func = -1;                     // index into functions ("fopen"), or -1
    PdFunctionPlan rinit;                   // the request-start record
    bool has_rinit = false;
    std::vector<PdListPattern> exclude_list;
    std::vector<PdListPattern> domain_blacklist;
};

struct Plan {
    int32_t sig = 0;
    std::vector<RegionRulePlan> region_rules;  // group rules of the region form, in check order
    std::vector<std::vector<RegionRulePlan>> script_rules;  // parallel to RuleSet::scripts
    // Three-byte function info of the region form, parallel to RuleSet::functions.
    std::vector<std::array<unsigned char, 3>> function_info;
    PdPlan pd;
};

}  // namespace vrex::rulec
