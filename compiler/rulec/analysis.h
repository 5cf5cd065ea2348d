// Checks that need the whole rule set (references, ids, the dictionary, the
// whitelists) and the lowering of every rule to both database forms. A rule
// that a form it must be expressed in cannot express is an error naming it.
#pragma once

#include "compiler/rulec/diagnostics.h"
#include "compiler/rulec/ir.h"
#include "compiler/rulec/plan.h"

namespace vrex::rulec {

// The hooked functions the engine's mail heuristic knows.
inline constexpr const char *kMailFunctions[] = {"mail", "fsockopen", "pfsockopen",
                                                 "stream_socket_client", "socket_connect"};

// Checks set (resolving group and function references, sorting the rules into
// check order and reducing suffix sets in place) and fills plan. Returns false
// on errors.
bool analyse(RuleSet &set, const CompileOptions &options, Plan &plan, Diagnostics &diag);

// Lexical normalisation of an absolute path: no empty, "." or ".." parts, no
// trailing '/'. Returns false when ".." climbs above the root.
bool normalise_path(const std::string &path, std::string &out);

// Drops duplicates and every text that ends with another text of the list.
std::vector<std::string> reduce_suffixes(const std::vector<std::string> &texts);

}  // namespace vrex::rulec
