// Back ends whose builders are not in the tree yet.
#include "compiler/rulec/backends.h"

namespace vrex::rulec {

bool write_pd_database(const RuleSet &, const Plan &, const CompileOptions &, const std::string &,
                       Diagnostics &diag) {
    diag.error({}, "the pattern database writer is not available in this build");
    return false;
}
bool write_exclude_list(const RuleSet &, const std::string &, Diagnostics &) { return true; }

}  // namespace vrex::rulec
