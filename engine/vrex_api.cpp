// The C face of the loaded database and of the verdict: each exported
// function here is a thin wrapper over the core's types (the loaded
// database, its pattern-database mapping, its function lookups, the data
// root's layout, judge_call). No exception leaves through them.
#include <bit>

#include "database/functions.h"
#include "database/layout.h"
#include "database/loaded_database.h"
#include "database/loader.h"
#include "database/pd_database.h"
#include "detection/verdict.h"
#include "vrex.h"

extern "C" {

// ------------------------------------------------------------ the database

int vrex_make_global_copy(const vrex_load_ctx *ctx) { return vrex::loaded_database().load(ctx); }

void vrex_free_global_copy(void) { vrex::loaded_database().unload(); }

vrex_global_data *vrex_get_global_data(void) { return vrex::loaded_database().bound.root; }

int64_t vrex_get_current_db_sig(void) { return vrex::loaded_database().signature(); }

void vrex_set_database_version(int v) { vrex::loaded_database().version = v; }

int vrex_get_database_version(void) { return vrex::loaded_database().version; }

const char *vrex_get_current_db_path(void) { return vrex::loaded_database().path; }

int vrex_data_root_files(vrex_file_callback callback, void *ctx) {
    return callback != nullptr ? vrex::layout::list_files(callback, ctx) : 0;
}

// ------------------------------------------------ the compiled pattern database

void vrex_pd_set_v2_database_paths(const char *primary, const char *secondary) {
    pd_database_set_paths(primary, secondary);
}

int vrex_pd_database_init(void) { return pd_database_map(); }

void vrex_pd_database_deinit(void) { pd_database_release(); }

// ------------------------------------------------------------ hooked functions

void vrex_pd_database_make_info(const pd_func_record *record, unsigned char *info) {
    if (record == nullptr || info == nullptr) return;
    pd_function_info(record->letter, record->flags, info);
}

int vrex_pd_database_func_foreach(vrex_func_callback callback) {
    return vrex::for_each_pd_function(callback);
}

int vrex_func_foreach(vrex_func_callback callback) { return vrex::for_each_function(callback); }

unsigned char *vrex_is_function_hooked(const char *name, unsigned char *info) {
    return vrex::hooked_info(name, info) ? info : nullptr;
}

int vrex_get_params_flags(const unsigned char *info) { return info ? info[2] - '0' : 0; }

// ------------------------------------------------------------ the verdict

int vrex_judge_call(const vrex_call *call, vrex_check_result *result) {
    if (result == nullptr) return VREX_BAD_CALL;
    *result = vrex_check_result{};
    if (call == nullptr) return VREX_BAD_CALL;
    try {
        return vrex::judge_call(*call, *result);
    } catch (...) {
        *result = vrex_check_result{};
        return VREX_NO_MEMORY;
    }
}

int vrex_judge_call_match_detail(const vrex_call *call, const vrex_check_result *result,
                                 vrex_match_detail *detail) {
    return detail != nullptr ? vrex::judge_call_match_detail(call, result, *detail) : VREX_BAD_CALL;
}

int vrex_judge_call_matched_param(const vrex_call *call, const vrex_check_result *result) {
    vrex_match_detail detail{};
    detail.size = sizeof detail;
    if (vrex_judge_call_match_detail(call, result, &detail) != VREX_JUDGED) return -1;
    // One argument on its own (or the subject); not a combination.
    return std::popcount(detail.args) <= 1 ? detail.arg : -1;
}

}  // extern "C"
