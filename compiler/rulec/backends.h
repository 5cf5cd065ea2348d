// The back ends: each writes one kind of file of a data root from the plan.
// root is the directory being filled (it ends with '/'). Each returns false
// after reporting what failed.
#pragma once

#include <string>

#include "compiler/rulec/diagnostics.h"
#include "compiler/rulec/ir.h"
#include "compiler/rulec/plan.h"

namespace vrex::rulec {

// Where a database form goes inside a data root: "sigs/PA_RULES_VERSION/" or "".
std::string database_dir(const CompileOptions &options);

// Every file of a data root that options ask for, into root (an existing
// directory, ending with '/').
bool write_data_root(const RuleSet &set, const Plan &plan, const CompileOptions &options,
                     const std::string &root, Diagnostics &diag);

// The region image: .rules and .rulesdump.
bool write_region_database(const RuleSet &set, const Plan &plan, const CompileOptions &options,
                           const std::string &root, Diagnostics &diag);
// The compiled pattern database: .rules.v2.
bool write_pd_database(const RuleSet &set, const Plan &plan, const CompileOptions &options,
                       const std::string &root, Diagnostics &diag);
// rules_whitelist and applications/NAME_rules_whitelist.
bool write_whitelists(const RuleSet &set, const CompileOptions &options, const std::string &root,
                      Diagnostics &diag);
// pd-combined-compiled.
bool write_exclude_list(const RuleSet &set, const std::string &root, Diagnostics &diag);
// phpkestrel.compiled.rules/.
bool write_script_rules(const RuleSet &set, const Plan &plan, const std::string &root,
                        Diagnostics &diag);
// malware/: one marker per path.
bool write_markers(const RuleSet &set, const std::string &root, Diagnostics &diag);

}  // namespace vrex::rulec
