// What the checks derive from a loaded database for this process, defined
// for the database layer, which calls it at load, at the restore of a
// per-script rule list and before it releases either: the rule index by
// function and the quick forms of the stored patterns.
#include "database/loaded_database.h"
#include "detection/pattern_study.h"
#include "detection/rule_index.h"

namespace {

void database_loaded(const vrex_global_data *root) noexcept {
    vrex::detect::rule_index().build(root);
    vrex::detect::study_patterns(root);
}

void database_unloading() noexcept {
    vrex::detect::rule_index().clear();
    vrex::detect::forget_studied_patterns();
}

}  // namespace

namespace vrex {

constinit const DerivedDataHooks derived_data_hooks = {
    .loaded = database_loaded,
    .unloading = database_unloading,
    .rules_restored = detect::study_rule_list,
    .rules_releasing = detect::forget_rule_list,
};

}  // namespace vrex
