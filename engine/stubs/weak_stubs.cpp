// Temporary weak placeholders for engine functions and state that are still
// being written. A real (strong) definition anywhere in the engine replaces
// its placeholder at link time. This file goes away once every definition
// exists; do not add behaviour here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include <cstdarg>
#include <cstdlib>

#include "context/params.h"
#include "context/script.h"
#include "database/loader.h"
#include "database/pd_database.h"
#include "database/records.h"
#include "database/script_rules.h"
#include "database/whitelist.h"
#include "detection/checks.h"
#include "detection/match_rules.h"
#include "detection/recognizer.h"
#include "shared-storage/region.h"
#include "shared-storage/rev_ordered_set.h"
#include "shared-storage/string_map.h"
#include "util/sha256.h"
#include "vrex.h"

// Lets another definition of the same symbol take over at link time without a duplicate-symbol
// error, one symbol at a time. The linker does not search a static library just to override a weak
// symbol that is already defined, so overriding objects have to be linked in anyway. An initial
// value given here is dropped along with the weak variable.
#define W __attribute__((weak))

// ------------------------------------------------------------- state
W int db_version = 0;
W void *db_region = nullptr;
// Pairs with the null region above: free(nullptr) does nothing, so releasing before a load has no
// effect.
W brp_release_fn db_region_release = free;
W vrex_global_data *global_data = nullptr;
W vrex_global_data static_global_data = {};
W vrex_typed_map *func_dict_ref = nullptr;
W vrex_typed_map *domain_map_ref = nullptr;
W vrex_typed_map *aux_func_dict_ref = nullptr;
W vrex_fp_set *fp_index_ref = nullptr;
W rev_ordered_set *target_set_ref = nullptr;
W char current_db_path[VREX_PATH_MAX] = {};

W const char *pd_primary_path = nullptr;
W const char *pd_secondary_path = nullptr;
W const unsigned char *pd_base = nullptr;
W uint64_t pd_size = 0;
// -1 because 0 is a valid descriptor, so a test for fd >= 0 finds nothing open.
W int pd_fd = -1;
W hs_scratch_t *pd_scratch = nullptr;

W int32_t wl_api_version = 3;
W unsigned char *wl_buffer = nullptr;
// Nonzero while wl_buffer is still null: test the pointer, not the size, to learn whether there is
// a buffer.
W int32_t wl_buffer_size = 100000;
W const unsigned char *wl_global_entry = nullptr;
W const unsigned char *wl_script_entry = nullptr;

W void *slist_region = nullptr;
W brp_release_fn slist_release = free;
W vrex_typed_map *slist_root = nullptr;

// The outer bound 11 is written out, while the lengths have VREX_PARAM_MAX entries, so an index
// has to be within both. The zeroed slots read as empty strings.
W char vrex_params_new[11][kParamEntrySize] = {};
W int32_t vrex_params_new_len[VREX_PARAM_MAX] = {};
W int32_t vrex_params_new_numb = 0;
// One value per thread, unlike the process-wide state around it. An overriding definition has to
// be thread_local too, because such variables are reached in a different way.
W thread_local int32_t vrex_logger_rce = 0;

W char vrex_cur_php_fname[VREX_PATH_MAX] = {};
W uint64_t vrex_cur_php_fname_len = 0;
W const char *vrex_cur_php_fname_src = nullptr;
W const char *vrex_malware_dir = nullptr;
W int vrex_malware_dir_fd = -1;
W int vrex_test_env = 0;

// -------------------------------------------------- internal functions
W int vrex_wl_item_comp(const void *a, const void *b) { return 0; }
W void vrex_load_script_rules() {}
W vrex_script_rules *vrex_get_script_rules(const char *name, uint64_t token) { return nullptr; }
W void vrex_reset_script_rules() {}
// This and the next three have the shape of a Hyperscan match callback, where 0 lets the scan go
// on and nonzero stops it. The context is not touched, so a scan using them reports no hit through
// it.
W int match_set_index(unsigned int, unsigned long long, unsigned long long, unsigned int, void *) { return 0; }
W int match_set_index_exclude_list_args(unsigned int, unsigned long long, unsigned long long, unsigned int, void *) { return 0; }
W int match_set_index_exclude_list_script(unsigned int, unsigned long long, unsigned long long, unsigned int, void *) { return 0; }
W int match_set_index_domain_blak_list_args(unsigned int, unsigned long long, unsigned long long, unsigned int, void *) { return 0; }
// Returns null without writing through the uint64_t pointer, so a caller must not read that value
// after a null result unless it set it first.
W const pd_rule *match_rules(const pd_func_record *, const char *, uint64_t, int, int, uint64_t *) { return nullptr; }
// C++ functions outside extern "C" carry their parameter types in the symbol name: an override
// with other types would be a separate overload, and this body would stay in use.
W int vrex_default_recognizer_rule_match(const vrex_rule *, char *, uint64_t, const char *) { return 0; }
W const vrex_rule *vrex_script_default_recognizer(const char *, char *, uint64_t) { return nullptr; }
W int vrex_check_exclude_list() { return 0; }
W int vrex_target_detection_by_map_reverse(const char *, const rev_ordered_set *) { return 0; }
W int vrex_target_fpa_postivie_detection_by_map_reverse() { return 0; }
W int vrex_check_mail_heuristic(const char *) { return 0; }
W int vrex_precheck_param_fop(const vrex_pattern_slot *, int) { return 0; }
W int vrex_precheck_script_ext(const vrex_rule *) { return 0; }
W int vrex_check_fp_inner(const char *, int, int, const vrex_fp_set *) { return 0; }
namespace vrex {
// Leaves the output buffer as it was, without even a NUL, so a caller has to give it defined
// content before reading it.
W void sha256_hex(const void *, std::size_t, char *) {}
}

// ---------------------------------------------------- exported functions
extern "C" {
W int vrex_write_debug_log(const char *prefix, int mode, const char *format, ...) { return 0; }
// Here and below, return {} gives the empty value of the return type: 0 for integers, null for
// pointers, an empty-initialized map_iter. With C linkage the name alone identifies the symbol, so
// parameter types have to match the header's declaration.
W int vrex_make_global_copy(const vrex_load_ctx *ctx) { return {}; }
W void vrex_free_global_copy(void) {}
W vrex_global_data * vrex_get_global_data(void) { return {}; }
W int64_t vrex_get_current_db_sig(void) { return {}; }
W void vrex_set_database_version(int v) {}
// Does not read db_version, and the setter above does not write it, so setter, getter and variable
// have to be overridden together for a set value to be seen.
W int vrex_get_database_version(void) { return {}; }
W void vrex_rules_to_host_byte_order(vrex_global_data *root) {}
W void vrex_pd_set_v2_database_paths(const char *primary, const char *secondary) {}
W int vrex_pd_database_init(void) { return {}; }
W void vrex_pd_database_deinit(void) {}
W void vrex_pd_database_make_info(const pd_func_record *record, unsigned char *info) {}
// The callback is not called, so state it would have gathered stays as the caller set it up.
W int vrex_pd_database_func_foreach(vrex_func_callback callback) { return {}; }
W int vrex_func_foreach(vrex_func_callback callback) { return {}; }
W void vrex_read_whitelist_from_file2(void *map, const char *path, int fd) {}
W void vrex_read_whitelist_from_file(void *map, const char *path) {}
W void vrex_free_rules_whitelist(void *map) {}
W void vrex_free_wl_buffer(void) {}
W int vrex_is_file_white_listed(uint32_t rule_id) { return {}; }
W void vrex_free_queue(void) {}
W void vrex_print_func_dict(void) {}
W void vrex_print_func_dict_letter(void) {}
W void vrex_print_groups_dict(void) {}
W int vrex_is_eval_in_func_list(void) { return {}; }
W uint32_t vrex_make_anyop_old(uint32_t a, uint32_t b) { return {}; }
// result is not written, so a caller sees whatever it put there; it has to be cleared beforehand
// to hold defined values.
W void vrex_check_chain(void *context, vrex_check_result *result, int log_mode, const char *function_name, char *subject, uint64_t length, int min_level, int group_id) {}
W void vrex_pd_database_check(vrex_check_result *result, const pd_func_record *function, const char *subject, uint64_t length, int log_mode, int min_level, int group_id) {}
W int vrex_pd_database_check_rinit(vrex_check_result *result, int min_level, int group_id, const char *subject, uint64_t length) { return {}; }
W void vrex_check_chain_rinit(vrex_check_result *result, int log_mode, int min_level, int group_id, const char *script_path) {}
W void vrex_set_exclude_list_opt(int opt) {}
W void vrex_load_exclude_list(const char *dir) {}
W void vrex_free_exclude_list(void) {}
// Returns 0 even when fallback is something else, so the argument has no influence here.
W int vrex_check_fp(const char *value, int len, int fallback) { return {}; }
W int vrex_check_null_file_size(const char *path) { return {}; }
W int vrex_precheck_params_for_inclusion_rinit(const char *path) { return {}; }
W int vrex_check_if_file_marked_as_danger(const char *path, const char *base, int dir_fd) { return {}; }
// Returns 0, which the debug log tests expect from a stored parameter, yet stores nothing:
// vrex_get_params_new_numb() below stays at 0 after it.
W int vrex_add_func_param_new(const char *src, uint64_t len) { return {}; }
W int vrex_add_func_param_value_new(const char *src, uint64_t len) { return {}; }
W int vrex_add_func_param_value_add_new(const char *src, uint64_t len) { return {}; }
W void vrex_free_func_params_new(void) {}
// Null is the sole signal here: index and length are not written, so a loop over the parameters
// has to end on the null result.
W const char * vrex_get_params_new(int *index, uint32_t *length) { return {}; }
W const char * vrex_get_params_index_new(int *index, uint32_t *length) { return {}; }
W int vrex_get_params_new_numb(void) { return {}; }
W const char * vrex_get_params_new_raw(int i) { return {}; }
W int vrex_add_func_param(vrex_func_params *list, const char *value, int32_t len) { return {}; }
W int vrex_add_func_param_value(vrex_func_params *list, const char *value, void *context, int32_t len) { return {}; }
W int vrex_add_func_param_value_add(vrex_func_params *list, const char *value, const char *value_add, int32_t len) { return {}; }
W void vrex_free_func_params(vrex_func_params *list) {}
W void vrex_set_logger_rce(void) {}
W void vrex_reset_logger_rce(void) {}
W int vrex_is_rce_logger_log_mode(void) { return {}; }
// Null for each name, with info unfilled: a caller must look at the return value before it uses
// info.
W unsigned char * vrex_is_function_hooked(const char *name, unsigned char *info) { return {}; }
W int vrex_get_params_flags(const unsigned char *info) { return {}; }
W void vrex_param_check(char *mark, void *context, uint32_t mask) {}
W void vrex_init_global_server(void) {}
W void vrex_init_global_server_no_env(void) {}
W void vrex_clean_global_server(void) {}
W void vrex_add_value_to_global_server(const char *value, int32_t len) {}
W vrex_func_params * vrex_get_global_server(void) { return {}; }
W const char * vrex_env_filter_check(const char *name, uint32_t len) { return {}; }
W int vrex_need_save_env_variable(const char *entry, int32_t len) { return {}; }
W uint8_t vrex_env_gencrc(const char *text) { return {}; }
// Returns null even when a fallback is given, so callers cannot count on getting the fallback
// back.
W char * vrex_getenv(const char *name, const char *fallback) { return {}; }
W void vrex_clear_prepared_buffer(void) {}
W int vrex_add_prepared_buffer_req_data(const char *text) { return {}; }
W int vrex_add_prepared_buffer_dyn_data(const char *text) { return {}; }
W void vrex_fix_prepared_buffer(void) {}
W void vrex_restore_buffer_for_dynamic(void) {}
W int vrex_is_prepared_buffer_fixed(void) { return {}; }
W int vrex_prepared_buffer_length(void) { return {}; }
W const char * vrex_prepared_buffer_get(int i) { return {}; }
W void vrex_queue_buffer_init(uint64_t threshold) {}
W void vrex_queue_buffer_anyop(void) {}
W void vrex_queue_buffer_add(char letter) {}
// Null rather than an empty string, with length 0: code has to go by the length, since
// strlen(nullptr) is undefined.
W const char * vrex_queue_buffer_string(void) { return {}; }
W uint64_t vrex_queue_buffer_string_len(void) { return {}; }
W void vrex_queue_buffer_uppercase_last(void) {}
W void vrex_set_cur_php_fname(const char *name, void *whitelist_map, int force) {}
W void vrex_free_cur_php_fname(void) {}
// Null, whereas the vrex_cur_php_fname array is an empty string; the two answers differ for code
// that tests the pointer.
W const char * vrex_get_cur_php_fname(void) { return {}; }
W void vrex_extract_correct_php_script_name(char *name) {}
W void vrex_set_malware_directory_config(const char *path) {}
W void vrex_check_test_enabled(void) {}
W int vrex_is_test_env_enabled(void) { return {}; }
W void vrex_read_internal_config(const char *path) {}
W const char * vrex_get_config_key(const char *key) { return {}; }
W void vrex_free_internal_config(void) {}
W int vrex_check_open_read(const char *function_name, void *context, int32_t action, int32_t rule_id) { return {}; }
W const char * vrex_get_current_db_path(void) { return {}; }
W void vrex_print_params(const vrex_func_params *list, const char *function_name, const char *prefix) {}
W void vrex_print_params_new(const char *function_name, const char *prefix) {}
W void vrex_counter_saver_set_active(uint32_t flag1, uint32_t flag2) {}
W int vrex_counter_saver_is_active(void) { return {}; }
W void vrex_counter_saver_reset(void) {}
W void vrex_counter_saver_savetimer(uint64_t *t) {}
// Leaves *t unchanged, whereas vrex::counter_saver_savetimer_alltime writes it whatever the flags,
// so t needs an initial value.
W void vrex_counter_saver_savetimer_alltime(uint64_t *t) {}
W uint64_t vrex_counter_saver_get_differ(uint64_t t) { return {}; }
// 0 here goes with an inactive saver, a pair that counters.cpp does not produce: there an inactive
// add returns 1 and 0 means a dropped time.
W int vrex_counter_saver_add_rule(uint32_t rule_id, uint64_t start) { return {}; }
W int vrex_dbgcounter_saver_add_rule(uint32_t rule_id, uint64_t start) { return {}; }
W void vrex_counter_saver_add_pd(uint64_t *t) {}
W void vrex_counter_saver_add_script(uint64_t *t) {}
W uint64_t vrex_counter_saver_global_counter_get(void) { return {}; }
W uint64_t vrex_counter_saver_global_counter_in_pd_get(void) { return {}; }
W uint32_t vrex_counter_saver_get_items(void) { return {}; }
W uint32_t vrex_dbgcounter_saver_get_items(void) { return {}; }
// Null at once with *i unchanged, so a loop that runs until null does no rounds.
W rule_counter * vrex_counter_saver_iterate(uint32_t *i) { return {}; }
W rule_counter * vrex_counter_saver_index(uint32_t i) { return {}; }
W rule_counter * vrex_dbgcounter_saver_iterate(uint32_t *i) { return {}; }
W rule_counter * vrex_dbgcounter_saver_index(uint32_t i) { return {}; }
W void vrex_packets_stats_rinit(void) {}
W void vrex_packets_stats_new_sent(void) {}
W uint64_t vrex_packets_stats_get_rinit_cnt(void) { return {}; }
W uint64_t vrex_packets_stats_by_id(int id) { return {}; }
W void vrex_connections_stats_new_conn(void) {}
W uint64_t vrex_connections_stats_get_total(void) { return {}; }
// Null, with dst not written: only the return value may be examined.
W char * vrex_resolve_path(const char *src, char *dst) { return {}; }
W char * vrex_realpath_local(const char *path, const char *base, char *dst, int size) { return {}; }
W int vrex_translate_to_real_path(const char *path, const char *base, char *out, int size) { return {}; }
W char * vrex_my_strtrim(const char *s) { return {}; }
// This and the next three return 0 and put neither digits nor a NUL into buf.
W int vrex_itoa(int32_t value, char *buf, int32_t base) { return {}; }
W int vrex_ltoa(int64_t value, char *buf, int64_t base) { return {}; }
W int vrex_lltoa(long long value, char *buf, long long base) { return {}; }
W int vrex_hex(uint64_t value, char *buf) { return {}; }
W void vrex_make_sha256_ex(const void *data, uint64_t len, char *out) {}
W void vrex_strnadd(char *buf, const char *src, uint64_t src_len, uint64_t buf_size, uint64_t *remaining) {}
W int vrex_is_valid_ptr(const void *p) { return {}; }
W int vrex_has_prefix(const char *s, const char *prefix) { return {}; }
W int vrex_name_has_ci(const char *haystack, const char *needle) { return {}; }
W void vrex_extract_domain_name(const char *url, char *dst) {}
W int brp_get_alloc_alg(void *region) { return {}; }
W int brp_malloc_init2(void *region, uint64_t size) { return {}; }
W int brp_malloc_init3(void *region, uint64_t size) { return {}; }
W int brp_malloc_init_1(void *region, uint64_t size, uint32_t alg) { return {}; }
// Null for each request, as from an exhausted allocator. The matching frees do nothing, so passing
// them that null has no effect.
W void * brp_malloc(void *region, uint64_t size) { return {}; }
W void brp_free(void *region, void *p) {}
// Returns null and leaves p's block alone, so assigning the result straight to p would lose the
// block.
W void * brp_realloc(void *region, void *p, uint64_t size) { return {}; }
W void * brp_calloc(void *region, uint32_t count, uint32_t elem_size) { return {}; }
W void brp_free_null(void *region, void *p) {}
W void * brp_realloc_null(void *region, void *p, uint64_t size) { return {}; }
W char * brp_strdup(void *region, const char *s) { return {}; }
W char * brp_strndup(void *region, const char *s, uint64_t n) { return {}; }
W void * brp_dup(void *region, const void *p, uint64_t n) { return {}; }
W void * brp_malloc_internal(void *region, uint64_t n) { return {}; }
// The _1 calls are separate symbols, not aliases of the ones above, so overriding one set leaves
// the other as it is.
W void * brp_malloc_1(void *region, uint64_t size) { return {}; }
W void brp_free_1(void *region, void *p) {}
W void * brp_realloc_1(void *region, void *p, uint64_t size) { return {}; }
W void * brp_calloc_1(void *region, uint32_t count, uint32_t elem_size) { return {}; }
W void brp_free_null_1(void *region, void *p) {}
W void * brp_realloc_null_1(void *region, void *p, uint64_t size) { return {}; }
W void * brp_get_next_region_info(void *region, void *prev, void **hdr_out) { return {}; }
W void * brp_get_next_elem(void *region) { return {}; }
W uint64_t brp_get_free(void *region) { return {}; }
W uint64_t brp_get_inuse(void *region) { return {}; }
W void brp_return_allocation_picture(void *region, char *buf, uint64_t buflen) {}
W void brp_return_allocation_stdout(void *region) {}
W int brp_make_pointers_table(void *region, uint32_t count) { return {}; }
W void * brp_get_pointer_with_number(void *region, uint64_t n) { return {}; }
W void brp_set_pointer_to_number(void *region, uint64_t n, void *pointer) {}
W uint64_t brp_get_region_size(void *region) { return {}; }
W uint64_t brp_summary_allocation_size(void *region) { return {}; }
// 0 is what stat() returns on success, but statbuf is not filled here, so its fields cannot be
// relied on after the call.
W int stat_wrap(const char *path, struct stat *statbuf) { return {}; }
W int brp_dump_area(void *region, void *twin, const char *path, uint8_t key) { return {}; }
W void * brp_restore_dump(const char *path, uint8_t key) { return {}; }
W int brp_create_mmap_dump(const char *plain_path, const char *mmap_path) { return {}; }
// release_out is not written along with the null result; a caller that keeps the function pointer
// has to set it first.
W void * brp_restore_mmap_dump(const char *path, brp_release_fn *release_out) { return {}; }
W void mmapdumpfile_free(void *region) {}
W void * map_get_(string_map *map, const char *key) { return {}; }
W int map_set_(string_map *map, const char *key, const void *value, int vsize) { return {}; }
W int map_increment_int_(string_map *map, const char *key, int vsize) { return {}; }
W void map_remove_(string_map *map, const char *key) {}
W void map_deinit_(string_map *map) {}
W map_iter map_iter_(void) { return {}; }
// Null on the first call, so a walk over a map ends before map_value_() is needed.
W const char * map_next_(string_map *map, map_iter *iter) { return {}; }
W void * map_value_(map_iter *iter) { return {}; }
// The set is not touched, so its members hold whatever they held before; zeroing it first gives
// them defined values.
W void vrex_initialize_rev_ordered_set(rev_ordered_set *set, uint32_t capacity, void *region) {}
W int vrex_rev_ordered_set_insert(rev_ordered_set *set, const char *s, uint32_t len) { return {}; }
W int vrex_rev_ordered_find(const rev_ordered_set *set, const char *s, uint32_t len) { return {}; }
W int vrex_rev_ordered_find_partial(const rev_ordered_set *set, const char *s, uint32_t len) { return {}; }
W void vrex_deallocated_rev_ordered_set(rev_ordered_set *set) {}
}  // extern "C"
