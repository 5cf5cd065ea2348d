// The rules source front end: reads YAML rules sources into a rule set and
// checks each file on its own (keys, types, values, regexes). Checks that
// need the whole rule set are analysis.h's.
#pragma once

#include <string>
#include <vector>

#include "compiler/rulec/diagnostics.h"
#include "compiler/rulec/ir.h"
#include "compiler/rulec/regex.h"

namespace vrex::rulec {

// Reads the text of one source named name and adds what it holds to set.
// Returns false when the source had errors (they are in diag).
bool read_source_text(const std::string &name, const std::string &text, RuleSet &set,
                      Diagnostics &diag);

// Reads the file at path (errors name it as given).
bool read_source_file(const std::string &path, RuleSet &set, Diagnostics &diag);

}  // namespace vrex::rulec
