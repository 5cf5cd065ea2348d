// The rules linter: faults that compile but let attacks through or cost the
// worker its time. Each finding is a warning that names the rule, the place
// in the source and the reason, ending with a stable id in brackets:
//
//   nested-quantifier  a quantified group whose body repeats too: PCRE
//                      backtracks exponentially on a crafted text
//   recursion-per-byte a repeated group that PCRE recurses into at every
//                      repetition, a byte or a few at a time: a long benign
//                      value reaches the engine's recursion limit
//   case-fold          a scheme (php:, phar:, data: ...) or a PHP function
//                      name before '(' tested case-sensitively
//   dot-newline        '.' without (?s) where the value may hold newlines
//                      (evaluated code, shell commands, mail, serialized data)
//   path-prefix        a test anchored at the start of a path that '//' or
//                      '/./' in front sidesteps
//   empty-match        a test that holds for every value
//   corpus-every       a test of the path a rule's function opens or includes
//                      that matches every benign path of the corpus
//   corpus-some        an include rule decided by one test that matches
//                      benign paths (an application includes its own files)
//   untested           a rule no test case makes match (--lint only: rules
//                      without tests are no fault of a compile)
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "compiler/rulec/diagnostics.h"
#include "compiler/rulec/ir.h"

namespace vrex::rulec {

struct LintOptions {
    bool report_untested = true;
    // Benign paths (one per line of --lint-corpus); empty: no corpus checks.
    std::vector<std::string> corpus;
    std::string corpus_name;
};

// The ids above, in that order.
const std::vector<std::string> &lint_ids();

// Lints every rule of an analysed rule set; each finding is a warning in
// diag. Returns the number of findings.
std::size_t lint_rules(const RuleSet &set, const LintOptions &options, Diagnostics &diag);

}  // namespace vrex::rulec
