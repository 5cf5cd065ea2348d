// The C face of the engine: every exported vrex_* function is defined here,
// a one- or few-line wrapper over the core's C++ types and functions
// (namespace vrex, declared in each module's header). The sections follow
// the modules: the loaded database, the verdict, then context, database,
// detection, diagnostics and util. No exception leaves through them: where
// the core can throw (it does so only when memory runs out) the wrapper
// catches and answers as for missing data.
#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "context/buffers.h"
#include "context/env.h"
#include "context/malware_dir.h"
#include "context/param_list.h"
#include "context/params.h"
#include "context/script.h"
#include "context/settings.h"
#include "database/functions.h"
#include "database/layout.h"
#include "database/loaded_database.h"
#include "database/loader.h"
#include "database/pd_database.h"
#include "database/rule_groups.h"
#include "database/rules.h"
#include "database/script_rules.h"
#include "database/whitelist.h"
#include "detection/check_chain.h"
#include "detection/checks.h"
#include "detection/exclude_list.h"
#include "detection/open_read.h"
#include "detection/param_check.h"
#include "detection/pd_check.h"
#include "detection/result.h"
#include "detection/verdict.h"
#include "diagnostics/counters.h"
#include "diagnostics/debug_log.h"
#include "tool/dict_print.h"
#include "util/danger.h"
#include "util/data_root.h"
#include "util/db_file.h"
#include "util/numbers.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/sha256.h"
#include "util/strings.h"
#include "util/valid_ptr.h"
#include "vrex.h"

namespace {

// Runs the core's side of an exported call that can throw; an exception is
// dropped there (the state it leaves is the core's "nothing read").
template <class Work>
void guarded(Work &&work) noexcept {
    // The function is noexcept, so an exception that got past this try would end the process. The
    // catch-all below it is what keeps a failed allocation from taking the host down.
    try {
        // The lambda runs here, before guarded returns, so callers may capture their own
        // parameters by reference. Nothing is returned, which is why guarded fits wrappers that
        // have no status to hand back.
        work();
    } catch (...) {
    }
}

// Runs a check that fills result; an exception leaves result cleared: no
// rule matched.
template <class Work>
void guarded_check(vrex_check_result *result, Work &&work) noexcept {
    // Same boundary as in guarded, but a check may already have written part of a match when it
    // throws, so the handler has to undo that as well.
    try {
        work();
    } catch (...) {
        // The whole struct is zeroed, not just one field, so no rule id or text from a
        // half-finished check is left next to an empty match. Result is tested because the
        // wrappers pass it on unchecked, and memset on null would crash inside the handler.
        if (result != nullptr) std::memset(result, 0, sizeof *result);
    }
}

}  // namespace

extern "C" {

// ------------------------------------------------------------ the database

int vrex_make_global_copy(const vrex_load_ctx *ctx) { return vrex::loaded_database().load(ctx); }

// Load, unload and the getters below work on the one object that loaded_database() returns by
// reference, so unloading here affects what each later getter reports.
void vrex_free_global_copy(void) { vrex::loaded_database().unload(); }

// The caller gets the loaded database's own root pointer, not a copy. It is read afresh at each
// call, so ask again after a load or unload instead of keeping an old value.
vrex_global_data *vrex_get_global_data(void) { return vrex::loaded_database().bound.root; }

int64_t vrex_get_current_db_sig(void) { return vrex::loaded_database().signature(); }

// Writes the field directly: no load is triggered and the number is not checked. The getter below
// reads the same field back.
void vrex_set_database_version(int v) { vrex::loaded_database().version = v; }

int vrex_get_database_version(void) { return vrex::loaded_database().version; }

// The text is not copied. The pointer comes from the loaded database's own state, so a caller that
// needs the path beyond the next load or unload should copy it first.
const char *vrex_get_current_db_path(void) { return vrex::loaded_database().path; }

int vrex_data_root_files(vrex_file_callback callback, void *ctx) {
    // A missing callback counts as nothing listed and gives 0 without starting the walk. The ctx
    // pointer is handed through untouched for the callback's use.
    return callback != nullptr ? vrex::layout::list_files(callback, ctx) : 0;
}

// ------------------------------------------------ the compiled pattern database

void vrex_pd_set_v2_database_paths(const char *primary, const char *secondary) {
    // The pd_database_* calls in this section are written without vrex::, unlike their neighbours.
    // Keep that in mind when searching for their definitions.
    pd_database_set_paths(primary, secondary);
}

int vrex_pd_database_init(void) { return pd_database_map(); }

void vrex_pd_database_deinit(void) { pd_database_release(); }

// ------------------------------------------------------------ hooked functions

void vrex_pd_database_make_info(const pd_func_record *record, unsigned char *info) {
    // Both pointers are tested first because *record forms a reference, which must not be done
    // with null. When either is null, info stays as it was and the caller is not told, so info
    // should be initialised beforehand if its content matters.
    if (record != nullptr && info != nullptr) vrex::pd_record_info(*record, info);
}

int vrex_pd_database_func_foreach(vrex_func_callback callback) {
    return vrex::for_each_pd_function(callback);
}

int vrex_func_foreach(vrex_func_callback callback) { return vrex::for_each_function(callback); }

unsigned char *vrex_is_function_hooked(const char *name, unsigned char *info) {
    // On a hit the return value is the caller's own info buffer, so there is nothing new to free.
    // Passing a null info yields null whether or not the function is hooked, so a real buffer is
    // needed to tell the two apart.
    return vrex::hooked_info(name, info) ? info : nullptr;
}

int vrex_get_params_flags(const unsigned char *info) { return vrex::param_check_flags(info); }

// ------------------------------------------------------------ the verdict

int vrex_judge_call(const vrex_call *call, vrex_check_result *result) {
    // This test comes first because each later path writes through result. The result is then
    // cleared before call is examined, so a null call still leaves an empty result and not the
    // previous call's match.
    if (result == nullptr) return VREX_BAD_CALL;
    *result = vrex_check_result{};
    if (call == nullptr) return VREX_BAD_CALL;
    // The try is written out here instead of using guarded_check because this wrapper has to
    // return a separate code for the failure, while guarded_check can merely clear the result.
    try {
        return vrex::judge_call(*call, *result);
    } catch (...) {
        *result = vrex_check_result{};
        // By this point the partly filled result has been reset, so a caller that ignores the
        // return code sees no match. The catch takes every exception type, which relies on the
        // core throwing for lack of memory and nothing else.
        return VREX_NO_MEMORY;
    }
}

int vrex_judge_call_match_detail(const vrex_call *call, const vrex_check_result *result,
                                 vrex_match_detail *detail) {
    // Detail is tested here because it is dereferenced to form a reference. Call and result travel
    // on as pointers, so handling null for those two is left to the core.
    return detail != nullptr ? vrex::judge_call_match_detail(call, result, *detail) : VREX_BAD_CALL;
}

int vrex_judge_call_matched_param(const vrex_call *call, const vrex_check_result *result) {
    vrex_match_detail detail{};
    // The size has to be set after the zeroing above and before the call, since it tells the
    // callee how large a struct it was given.
    detail.size = sizeof detail;
    // Every answer other than VREX_JUDGED becomes -1, the same value used below for a combination.
    // A caller that must tell those apart should use vrex_judge_call_match_detail directly.
    if (vrex_judge_call_match_detail(call, result, &detail) != VREX_JUDGED) return -1;
    // One argument on its own (or the subject); not a combination.
    return std::popcount(detail.args) <= 1 ? detail.arg : -1;
}

// ------------------------------------------------------------ the request context

void vrex_clear_prepared_buffer(void) { vrex::clear_prepared_buffer(); }

int vrex_add_prepared_buffer_req_data(const char *text) {
    return vrex::add_prepared_buffer_req_data(text);
}

int vrex_add_prepared_buffer_dyn_data(const char *text) {
    return vrex::add_prepared_buffer_dyn_data(text);
}

void vrex_fix_prepared_buffer(void) { vrex::fix_prepared_buffer(); }

void vrex_restore_buffer_for_dynamic(void) { vrex::restore_buffer_for_dynamic(); }

int vrex_is_prepared_buffer_fixed(void) { return vrex::is_prepared_buffer_fixed(); }

int vrex_prepared_buffer_length(void) { return vrex::prepared_buffer_length(); }

const char *vrex_prepared_buffer_get(int i) { return vrex::prepared_buffer_get(i); }

void vrex_queue_buffer_init(uint64_t threshold) { vrex::queue_buffer_init(threshold); }

void vrex_queue_buffer_anyop(void) { vrex::queue_buffer_anyop(); }

void vrex_queue_buffer_add(char letter) { vrex::queue_buffer_add(letter); }

const char *vrex_queue_buffer_string(void) { return vrex::queue_buffer_string(); }

uint64_t vrex_queue_buffer_string_len(void) { return vrex::queue_buffer_string_len(); }

void vrex_queue_buffer_uppercase_last(void) { vrex::queue_buffer_uppercase_last(); }

void vrex_free_internal_config(void) { vrex::free_internal_config(); }

void vrex_read_internal_config(const char *path) {
    // No status comes back, so to the caller a read stopped by an exception looks like one that
    // finished. Guarded does no clean-up of its own; the core must leave its configuration
    // consistent when it throws.
    guarded([&] { vrex::read_internal_config(path); });
}

const char *vrex_get_config_key(const char *key) { return vrex::get_config_key(key); }

void vrex_check_test_enabled(void) { vrex::check_test_enabled(); }

int vrex_is_test_env_enabled(void) { return vrex::is_test_env_enabled(); }

void vrex_clean_global_server(void) { vrex::clean_global_server(); }

// There is no guard here, unlike in vrex_init_global_server below, which means the core function
// must not throw. If it, or another core function called bare in this file, gains an allocation
// that can fail, its wrapper needs guarded too.
void vrex_init_global_server_no_env(void) { vrex::init_global_server_no_env(); }

void vrex_init_global_server(void) {
    guarded([] { vrex::init_global_server(); });
}

void vrex_add_value_to_global_server(const char *value, int32_t len) {
    vrex::add_value_to_global_server(value, len);
}

vrex_func_params *vrex_get_global_server(void) { return vrex::get_global_server(); }

const char *vrex_env_filter_check(const char *name, uint32_t len) {
    return vrex::env_filter_check(name, len);
}

int vrex_need_save_env_variable(const char *entry, int32_t len) {
    return vrex::need_save_env_variable(entry, len);
}

uint8_t vrex_env_gencrc(const char *text) { return vrex::env_gencrc(text); }

// The vrex:: qualifier matters: the C library has a getenv of its own, which takes one argument
// and knows no fallback.
char *vrex_getenv(const char *name, const char *fallback) { return vrex::getenv(name, fallback); }

void vrex_set_malware_directory_config(const char *path) {
    vrex::set_malware_directory_config(path);
}

int vrex_add_func_param(vrex_func_params *list, const char *value, int32_t len) {
    // The final nullptr means there is no additional text. This wrapper and the two after it share
    // param_list_append_text, so a change there affects all three exported names.
    return vrex::param_list_append_text(list, value, len, nullptr);
}

// The context parameter is unnamed because it is ignored. It stays in the signature for callers
// that pass it, and the call below is identical to the one in vrex_add_func_param.
int vrex_add_func_param_value(vrex_func_params *list, const char *value, void * /*context*/,
                              int32_t len) {
    return vrex::param_list_append_text(list, value, len, nullptr);
}

int vrex_add_func_param_value_add(vrex_func_params *list, const char *value, const char *value_add,
                                  int32_t len) {
    // The order changes between the two layers: value_add comes before len in the exported
    // function and after it in the core. Both texts have the same type, so the compiler would not
    // notice value and value_add being swapped.
    return vrex::param_list_append_text(list, value, len, value_add);
}

void vrex_free_func_params(vrex_func_params *list) { vrex::param_list_clear(list); }

// The _new family takes no list argument, so the parameters go into storage the core keeps itself.
// This function and the next two all make the same append_param call and behave alike.
int vrex_add_func_param_new(const char *src, uint64_t len) { return vrex::append_param(src, len); }

int vrex_add_func_param_value_new(const char *src, uint64_t len) {
    return vrex::append_param(src, len);
}

// Despite the name, there is no second text here: src and len are all that is stored, just as in
// the two functions above.
int vrex_add_func_param_value_add_new(const char *src, uint64_t len) {
    return vrex::append_param(src, len);
}

void vrex_free_func_params_new(void) { vrex::free_func_params_new(); }

const char *vrex_get_params_index_new(int *index, uint32_t *length) {
    return vrex::get_params_index_new(index, length);
}

const char *vrex_get_params_new(int *index, uint32_t *length) {
    return vrex::get_params_new(index, length);
}

int vrex_get_params_new_numb(void) { return vrex::get_params_new_numb(); }

const char *vrex_get_params_new_raw(int i) { return vrex::get_params_new_raw(i); }

void vrex_set_logger_rce(void) { vrex::set_logger_rce(); }

void vrex_reset_logger_rce(void) { vrex::reset_logger_rce(); }

int vrex_is_rce_logger_log_mode(void) { return vrex::is_rce_logger_log_mode(); }

void vrex_extract_correct_php_script_name(char *name) {
    // Nothing is returned, so any result comes back through name itself. The caller must pass
    // writable memory, not a string literal.
    vrex::extract_correct_php_script_name(name);
}

void vrex_set_cur_php_fname(const char *name, void *whitelist_map, int force) {
    vrex::set_cur_php_fname(name, whitelist_map, force);
}

void vrex_free_cur_php_fname(void) { vrex::free_cur_php_fname(); }

const char *vrex_get_cur_php_fname(void) { return vrex::get_cur_php_fname(); }

// ------------------------------------------------------------ whitelist, rules, groups

int vrex_get_rule_group(uint32_t rule_id, int32_t *group_id, const char **group_name) {
    // The group name is delivered as a pointer through group_name, not copied into a buffer, so
    // the caller supplies a pointer variable and no text space.
    return vrex::get_rule_group(rule_id, group_id, group_name);
}

void vrex_rules_to_host_byte_order(vrex_global_data *root) { vrex::rules_to_host_byte_order(root); }

void vrex_free_queue(void) { vrex::free_queue(); }

// Has the shape that qsort and bsearch expect of a comparator, and being inside extern "C" it also
// has the C linkage such a callback should have.
int vrex_wl_item_comp(const void *a, const void *b) { return vrex::wl_item_comp(a, b); }

void vrex_read_whitelist_from_file2(void *map, const char *path, int fd) {
    // If the core throws, guarded leaves map alone. Any entries added before the exception are for
    // the core to deal with, not this wrapper.
    guarded([&] { vrex::read_whitelist_from_file2(map, path, fd); });
}

void vrex_read_whitelist_from_file(void *map, const char *path) {
    guarded([&] { vrex::read_whitelist_from_file(map, path); });
}

void vrex_free_rules_whitelist(void *map_arg) { vrex::free_rules_whitelist(map_arg); }

void vrex_free_wl_buffer(void) { vrex::free_wl_buffer(); }

int vrex_is_file_white_listed(uint32_t rule_id) { return vrex::is_file_white_listed(rule_id); }

// ------------------------------------------------------------ checks

void vrex_check_chain(void * /*context*/, vrex_check_result *result, int log_mode,
                      const char *function_name, char *subject, uint64_t length, int min_level,
                      int group_id) {
    // The outcome travels solely through result, as the function returns nothing. That is why
    // guarded_check is used: after an exception the caller reads a zeroed result, the same as no
    // match. The context argument is not forwarded.
    guarded_check(result, [&] {
        vrex::check_chain(result, log_mode, function_name, subject, length, min_level, group_id);
    });
}

void vrex_check_chain_rinit(vrex_check_result *result, int log_mode, int min_level, int group_id,
                            const char *script_path) {
    guarded_check(result, [&] {
        vrex::check_chain_rinit(result, log_mode, min_level, group_id, script_path);
    });
}

int vrex_check_fp(const char *value, int len, int fallback) {
    return vrex::check_fp(value, len, fallback);
}

void vrex_set_exclude_list_opt(int opt) { vrex::set_exclude_list_opt(opt); }

void vrex_load_exclude_list(const char * /*dir*/) {
    // The directory argument is ignored and the lambda captures nothing; the core function takes
    // no path, so passing a different directory here changes nothing.
    guarded([] { vrex::load_exclude_list(); });
}

void vrex_free_exclude_list(void) { vrex::free_exclude_list(); }

int vrex_check_null_file_size(const char *path) { return vrex::check_null_file_size(path); }

int vrex_precheck_params_for_inclusion_rinit(const char *path) {
    return vrex::precheck_params_for_inclusion_rinit(path);
}

int vrex_check_open_read(const char *function_name, void * /*context*/, int32_t action,
                         int32_t rule_id) {
    // Context is dropped and the remaining three arguments keep their order. Action and rule_id
    // have the same type, so a swap would compile without complaint.
    return vrex::check_open_read(function_name, action, rule_id);
}

void vrex_param_check(char *mark, void * /*context*/, uint32_t mask) {
    // Plain guarded is used because there is no vrex_check_result to clear. After an exception
    // mark holds whatever the core had written to it by then.
    guarded([&] { vrex::param_check(mark, mask); });
}

void vrex_pd_database_check(vrex_check_result *result, const pd_func_record *function,
                            const char *subject, uint64_t length, int log_mode, int min_level,
                            int group_id) {
    // The exported order (result, function, subject, length, log_mode, min_level, group_id) is
    // also the core's order. The last three are all int, so a mix-up would pass the compiler.
    guarded_check(result, [&] {
        vrex::pd_database_check(result, function, subject, length, log_mode, min_level, group_id);
    });
}

int vrex_pd_database_check_rinit(vrex_check_result *result, int min_level, int group_id,
                                 const char *subject, uint64_t length) {
    // Declared outside the lambda so that it outlives the call, and started at 0 so that an
    // exception reports no match, in agreement with the result that guarded_check clears.
    int matched = 0;
    guarded_check(result, [&] {
        // The assignment happens after the core call has returned. If that call throws, matched
        // keeps its 0.
        matched = vrex::pd_database_check_rinit(result, min_level, group_id, subject, length);
    });
    return matched;
}

int vrex_result_action(const vrex_check_result *result, int action) {
    return vrex::result_action(result, action);
}

// ------------------------------------------------------------ counters and debug log

void vrex_counter_saver_set_active(uint32_t flag1, uint32_t flag2) {
    vrex::counter_saver_set_active(flag1, flag2);
}

int vrex_counter_saver_is_active(void) { return vrex::counter_saver_is_active(); }

void vrex_counter_saver_reset(void) { vrex::counter_saver_reset(); }

void vrex_counter_saver_savetimer(uint64_t *t) { vrex::counter_saver_savetimer(t); }

void vrex_counter_saver_savetimer_alltime(uint64_t *t) { vrex::counter_saver_savetimer_alltime(t); }

uint64_t vrex_counter_saver_get_differ(uint64_t t) { return vrex::counter_saver_get_differ(t); }

// Start is passed by value, so the caller's saved time is not changed, whereas the savetimer,
// add_pd and add_script wrappers take a pointer to it.
int vrex_counter_saver_add_rule(uint32_t rule_id, uint64_t start) {
    return vrex::counter_saver_add_rule(rule_id, start);
}

int vrex_dbgcounter_saver_add_rule(uint32_t rule_id, uint64_t start) {
    return vrex::dbgcounter_saver_add_rule(rule_id, start);
}

void vrex_counter_saver_add_pd(uint64_t *t) { vrex::counter_saver_add_pd(t); }

void vrex_counter_saver_add_script(uint64_t *t) { vrex::counter_saver_add_script(t); }

uint64_t vrex_counter_saver_global_counter_get(void) {
    return vrex::counter_saver_global_counter_get();
}

uint64_t vrex_counter_saver_global_counter_in_pd_get(void) {
    return vrex::counter_saver_global_counter_in_pd_get();
}

uint32_t vrex_counter_saver_get_items(void) { return vrex::counter_saver_get_items(); }

uint32_t vrex_dbgcounter_saver_get_items(void) { return vrex::dbgcounter_saver_get_items(); }

// The position is passed by pointer and so lives in the caller's variable, which lets separate
// walks each keep their own. The index variant below takes a plain number instead.
rule_counter *vrex_counter_saver_iterate(uint32_t *i) { return vrex::counter_saver_iterate(i); }

rule_counter *vrex_counter_saver_index(uint32_t i) { return vrex::counter_saver_index(i); }

rule_counter *vrex_dbgcounter_saver_iterate(uint32_t *i) {
    return vrex::dbgcounter_saver_iterate(i);
}

rule_counter *vrex_dbgcounter_saver_index(uint32_t i) { return vrex::dbgcounter_saver_index(i); }

void vrex_packets_stats_rinit(void) { vrex::packets_stats_rinit(); }

void vrex_packets_stats_new_sent(void) { vrex::packets_stats_new_sent(); }

uint64_t vrex_packets_stats_get_rinit_cnt(void) { return vrex::packets_stats_get_rinit_cnt(); }

uint64_t vrex_packets_stats_by_id(int id) { return vrex::packets_stats_by_id(id); }

void vrex_connections_stats_new_conn(void) { vrex::connections_stats_new_conn(); }

uint64_t vrex_connections_stats_get_total(void) { return vrex::connections_stats_get_total(); }

int vrex_write_debug_log(const char *prefix, int mode, const char *format, ...) {
    va_list args;
    // C variadic arguments cannot be passed on directly to another function, so they are gathered
    // into a va_list for the core's _v variant. The second operand of va_start must be the last
    // named parameter; adding one after format means changing it here.
    va_start(args, format);
    // The return value is kept in a local so that va_end can run before the function returns. The
    // arguments must match the conversions in format, as with printf.
    const int written = vrex::write_debug_log_v(prefix, mode, format, args);
    // Each va_start needs its va_end in the same function, so an early return must not be added
    // between the two.
    va_end(args);
    return written;
}

void vrex_print_params(const vrex_func_params *list, const char *function_name,
                       const char *prefix) {
    // Prints the list it is given. The _new variant below has no list parameter and works from the
    // parameters the core holds itself.
    vrex::print_params(list, function_name, prefix);
}

void vrex_print_params_new(const char *function_name, const char *prefix) {
    vrex::print_params_new(function_name, prefix);
}

// ------------------------------------------------------------ helpers

int vrex_check_if_file_marked_as_danger(const char *path, const char *base, int dir_fd) {
    return vrex::check_if_file_marked_as_danger(path, base, dir_fd);
}

void vrex_set_data_root(const char *dir) { vrex::set_data_root(dir); }

const char *vrex_get_data_root(void) { return vrex::get_data_root(); }

const char *vrex_get_db_error(void) { return vrex::db_error(); }

// No buffer size is passed, so the caller must provide room for the longest result. In base 10,
// -2147483648 takes 11 characters before any terminator, and smaller bases need more.
int vrex_itoa(int32_t value, char *buf, int32_t base) { return vrex::itoa(value, buf, base); }

int vrex_ltoa(int64_t value, char *buf, int64_t base) { return vrex::ltoa(value, buf, base); }

int vrex_lltoa(long long value, char *buf, long long base) { return vrex::lltoa(value, buf, base); }

// A 64-bit value can need up to 16 hex digits, and the buffer size is not passed, so buf must be
// sized for that plus any terminator or prefix.
int vrex_hex(uint64_t value, char *buf) { return vrex::hex(value, buf); }

char *vrex_resolve_path(const char *src, char *dst) { return vrex::resolve_path(src, dst); }

char *vrex_realpath_local(const char *path, const char *base, char *dst, int size) {
    return vrex::realpath_local(path, base, dst, size);
}

// Unlike vrex_resolve_path, this one takes the output size, as a signed int. It must describe the
// real capacity of out.
int vrex_translate_to_real_path(const char *path, const char *base, char *out, int size) {
    return vrex::translate_to_real_path(path, base, out, size);
}

int vrex_set_on_limit(int policy) { return vrex::set_on_limit(policy); }

int vrex_get_on_limit(void) { return vrex::get_on_limit(); }

void vrex_make_sha256_ex(const void *data, uint64_t len, char *out) {
    // The cast makes the change from the fixed 64-bit length to size_t explicit; on a 64-bit
    // target the value stays the same. A SHA-256 digest is 32 bytes, so its hex form fills 64
    // characters of out, plus any terminator, and no size is passed to check that.
    vrex::sha256_hex(data, static_cast<std::size_t>(len), out);
}

char *vrex_my_strtrim(const char *s) { return vrex::my_strtrim(s); }

void vrex_strnadd(char *buf, const char *src, uint64_t src_len, uint64_t buf_size,
                  uint64_t *remaining) {
    // Remaining is a pointer, so the count of free space stays with the caller from one append to
    // the next, while buf_size is given by value each time.
    vrex::strnadd(buf, src, src_len, buf_size, remaining);
}

int vrex_has_prefix(const char *s, const char *prefix) { return vrex::has_prefix(s, prefix); }

int vrex_name_has_ci(const char *haystack, const char *needle) {
    return vrex::name_has_ci(haystack, needle);
}

// Dst has no accompanying size, so the caller has to make it large enough for whatever domain the
// url may hold.
void vrex_extract_domain_name(const char *url, char *dst) { vrex::extract_domain_name(url, dst); }

int vrex_is_valid_ptr(const void *p) { return vrex::is_valid_ptr(p); }

// ------------------------------------------------------------ dictionary tool

void vrex_print_func_dict(void) { vrex::print_func_dict(); }

void vrex_print_func_dict_letter(void) { vrex::print_func_dict_letter(); }

void vrex_print_groups_dict(void) { vrex::print_groups_dict(); }

int vrex_is_eval_in_func_list(void) { return vrex::is_eval_in_func_list(); }

// Works on plain values, with no pointers involved, so the combined number reaches the caller
// through the return value alone. The operands are passed in the order given.
uint32_t vrex_make_anyop_old(uint32_t a, uint32_t b) { return vrex::make_anyop_old(a, b); }

}  // extern "C"
