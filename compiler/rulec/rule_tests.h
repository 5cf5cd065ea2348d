// The tests that rules carry (tests.match, tests.no_match): every case is
// judged by the engine itself, once with the region image and once with the
// compiled pattern database, each loaded in a child process of its own (the
// engine's state is process-wide).
#pragma once

#include <cstddef>

#include "compiler/rulec/diagnostics.h"
#include "compiler/rulec/ir.h"
#include "compiler/rulec/plan.h"

namespace vrex::rulec {

struct TestSummary {
    std::size_t cases = 0;   // cases run
    std::size_t failed = 0;  // cases that failed in some form
};

// True when some rule of set carries tests.
bool has_rule_tests(const RuleSet &set);

// Writes a data root per form from plan (which must hold both forms) into a
// temporary directory, runs every case against each and reports every failed
// case as an error naming the rule, the case and both forms' verdicts.
// Returns false when a case failed or the forms could not be built or loaded.
bool run_rule_tests(const RuleSet &set, const Plan &plan, const CompileOptions &options,
                    Diagnostics &diag, TestSummary &summary);

}  // namespace vrex::rulec
