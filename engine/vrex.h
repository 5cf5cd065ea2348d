/*
 * vrex: the rules engine of a PHP request-protection extension.
 *
 * This is the engine's public C API. Its conventions:
 *
 *  1. It compiles as C and as C++. Every function declared VREX_API here is
 *     exported by libvrex.so. The library also exports the shared-storage
 *     functions its tools and tests use, declared in headers that are not
 *     installed: the region allocator brp_*, stat_wrap and mmapdumpfile_free
 *     (shared-storage/region.h), the string maps map_*_
 *     (shared-storage/string_map.h) and the reverse ordered sets
 *     vrex_*rev_ordered_set* / vrex_rev_ordered_find*
 *     (shared-storage/rev_ordered_set.h). No variable is exported; nothing
 *     else leaves the library. The functions declared here are defined in
 *     one file, engine/vrex_api.cpp: thin wrappers over the C++ core.
 *  2. The engine keeps process-wide state and serves one call at a time per
 *     process; the RCE logger flag alone is per thread. Nothing takes a lock
 *     in memory.
 *  3. Texts are NUL-terminated unless a length travels beside them. Lengths
 *     count bytes.
 *  4. The load and the verdict call return named codes, 0 for success
 *     (VREX_LOAD_*, VREX_JUDGED ...); other results are described at their
 *     functions. Checks never fail: when what they need is missing or
 *     damaged they answer that nothing matched.
 *  5. NULL is accepted wherever a pointer may be absent and then means
 *     "none"; no function crashes, throws, prints or aborts on bad input.
 *  6. Some texts are kept by address (the current script's name, the
 *     malware directory): keep them alive and unchanged while they are
 *     current.
 *  7. Records that only pass through the API in memory (vrex_call,
 *     vrex_check_result, vrex_load_ctx, vrex_func_params, vrex_func_param,
 *     rule_counter, map_iter) have natural C layout. vrex_call begins with
 *     its size, so that it can grow. Records that live inside database
 *     images are byte formats; they are opaque here.
 */
#ifndef VREX_H
#define VREX_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VREX_API __attribute__((visibility("default")))
#else
#define VREX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- limits */

#define VREX_PARAM_MAX 10         /* parameters examined per call */
#define VREX_PARAM_VALUE_MAX 1024 /* bytes kept of one parameter */
#define VREX_PATH_MAX 4096        /* path buffers */
#define VREX_HOST_MAX 256         /* host-name buffers */
#define VREX_QUEUE_CAPACITY 4048
#define VREX_QUEUE_MAX_ENTRIES 512

/* Debug log write modes. */
#define VREX_LOG_PLAIN 0
#define VREX_LOG_LINE 1
#define VREX_LOG_START 2

/* Results of vrex_make_global_copy. */
#define VREX_LOAD_OK 0
#define VREX_LOAD_NO_LOCK_FILE                                                                   \
    1                            /* an explicit image was asked for and its lock file is missing \
                                  */
#define VREX_LOAD_NO_DATABASE 2  /* nothing could be restored (missing, damaged, refused) */
#define VREX_LOAD_NO_ROOT 3      /* the image has no root object */
#define VREX_LOAD_LOCK_REFUSED 4 /* the read lock on the lock file was refused */
/* a file of the load (database, whitelist, script list) was refused: it
 * differs from what the data root's manifest (.vrex-manifest) records, or is
 * no regular file; vrex_get_db_error tells which and why. A file that fails
 * its own checksum is a damaged file: VREX_LOAD_NO_DATABASE for a database,
 * an empty whitelist or no script rules otherwise, with its reason there too */
#define VREX_LOAD_REFUSED 5

/* vrex_check_result.action */
#define VREX_ACTION_NONE 0     /* nothing answered */
#define VREX_ACTION_LOGGED 2   /* no rule matched; a logged result was asked for */
#define VREX_ACTION_MATCH 4    /* a rule matched */
#define VREX_ACTION_INTERNAL 5 /* the match is internal: no action is to be taken */

/* vrex_check_result.category */
#define VREX_CATEGORY_DEFAULT 0
#define VREX_CATEGORY_FILE 1   /* a rule of type 1, or one with an id in the file rules' range */
#define VREX_CATEGORY_DANGER 2 /* a rule on danger-marked files or the exclude list */

/* Rule ids with a fixed meaning. */
#define VREX_FILE_RULE_ID_FIRST 80000 /* file rules: VREX_CATEGORY_FILE */
#define VREX_FILE_RULE_ID_LAST 119999
/* Ids above VREX_FILE_RULE_ID_LAST (as signed 32-bit numbers) are internal rules. */

/* vrex_check_result.recognizer */
#define VREX_RECOGNIZER_COMMON "Common recognizer"     /* a rule matched */
#define VREX_RECOGNIZER_INTERNAL "Internal recognizer" /* an internal match */
#define VREX_RECOGNIZER_LOG "Log recognizer"           /* the logged result of no match */

/* ------------------------------------------------------- opaque records */

/* Root object of a region database (2392-byte image record). */
typedef struct vrex_global_data vrex_global_data;
/* A rule of the region database (464-byte image record). */
typedef struct vrex_rule vrex_rule;
/* A hooked function's record in the compiled pattern database. */
typedef struct pd_func_record pd_func_record;
/* A chained string hash map (16-byte image record); see string_map.h. */
typedef struct string_map string_map;

/* --------------------------------------------------------------- records */

/* Load context of vrex_make_global_copy. */
typedef struct vrex_load_ctx {
    const char *image_path; /* plain dump to restore instead, or NULL */
    const char *app_name;   /* per-application whitelist, or NULL; "-1..." = none */
} vrex_load_ctx;

/* Verdict of a check. */
typedef struct vrex_check_result {
    uint32_t matched;       /* 1: a rule matched or the log recognizer answered */
    uint32_t action;        /* VREX_ACTION_* */
    uint32_t rule_id;       /* low 32 bits of the rule id, or 0 */
    const char *rule_name;  /* the rule's name, or NULL */
    const char *recognizer; /* VREX_RECOGNIZER_*, or NULL */
    uint32_t category;      /* VREX_CATEGORY_* */
    uint32_t flags;         /* VREX_RESULT_* (in the record's tail padding: its size is
                               unchanged, and an older caller's record holds it) */
} vrex_check_result;

/* vrex_check_result.flags */
/* A regex reached PCRE's match or recursion limit on request data while the
 * call was judged (since its parameters were set, or at request start). With
 * the policy VREX_ON_LIMIT_BLOCK (the default) the rule being tried counted
 * as matched; with VREX_ON_LIMIT_ALLOW it did not. */
#define VREX_RESULT_LIMIT_REACHED 0x1u

/* A parameter list node (heap). */
typedef struct vrex_func_param {
    char *value;     /* owned NUL-terminated copy */
    char *value_add; /* owned copy of an additional text, or NULL */
    uint32_t index;  /* 1-based position */
    struct vrex_func_param *next;
    int32_t len; /* length given by the caller, capped at 1024 */
} vrex_func_param;

/* A caller-owned parameter list. */
typedef struct vrex_func_params {
    vrex_func_param *first;
    vrex_func_param *last;
    uint32_t count;
    uint32_t error; /* 1 once an append failed */
} vrex_func_params;

/* A per-rule time accumulator. */
typedef struct rule_counter {
    uint32_t rule_id; /* 0 marks an empty slot */
    uint64_t time_ns; /* accumulated nanoseconds */
} rule_counter;

/* Enumeration callback of vrex_func_foreach / vrex_pd_database_func_foreach.
 * name: the function name (NULL if the record has none); info: the 3 info
 * bytes in the region database, else NULL; record: the compiled pattern
 * database record, else NULL. The result is ignored. */
typedef int (*vrex_func_callback)(const char *name, const unsigned char *info, int has_letter,
                                  int in_aux, const pd_func_record *record);

/* ------------------------------------------------------------ data root */

/* Every fixed path of the engine lies under one data root, by default
 * "/usr/share/vrex-php-opts/" (set when the engine is built). dir replaces
 * it for the process (a trailing '/' is added when missing); NULL restores
 * the default. */
VREX_API void vrex_set_data_root(const char *dir);
/* The data root in force, ending with '/'. */
VREX_API const char *vrex_get_data_root(void);

/* Kinds of the files of a data root. */
#define VREX_FILE_DATABASE 1     /* a rules database the loader chooses among */
#define VREX_FILE_LOCK 2         /* the lock file of the plain dumps */
#define VREX_FILE_WHITELIST 3    /* the rules whitelist (without an application name) */
#define VREX_FILE_EXCLUDE_LIST 4 /* the exclude list */
#define VREX_FILE_SCRIPT_RULES 5 /* the list of per-script rules (their images lie beside it) */

/* Receives one file: its full path, its VREX_FILE_* kind, and the caller's
 * ctx; a nonzero result stops the listing. */
typedef int (*vrex_file_callback)(const char *path, int kind, void *ctx);

/* Lists the files the data root in force may hold, present or not: the
 * databases first, in the loader's order of preference (the compiled pattern
 * database's paths set by vrex_pd_set_v2_database_paths included), then the
 * others. Returns the number of files handed to callback. */
VREX_API int vrex_data_root_files(vrex_file_callback callback, void *ctx);

/* -------------------------------------------------- loading and freeing */

/* Loads the data root's database; VREX_LOAD_*. */
VREX_API int vrex_make_global_copy(const vrex_load_ctx *ctx);
/* The last refusal of a database file, as one line ("" when none since the
 * last vrex_make_global_copy began): the load's own files, and the files read
 * later (the exclude list, per-script rule images). */
VREX_API const char *vrex_get_db_error(void);
VREX_API void vrex_free_global_copy(void);
VREX_API vrex_global_data *vrex_get_global_data(void);
VREX_API int64_t vrex_get_current_db_sig(void);
VREX_API void vrex_set_database_version(int v);
VREX_API int vrex_get_database_version(void);
VREX_API void vrex_rules_to_host_byte_order(vrex_global_data *root);

/* Compiled pattern database. */
VREX_API void vrex_pd_set_v2_database_paths(const char *primary, const char *secondary);
VREX_API int vrex_pd_database_init(void);
VREX_API void vrex_pd_database_deinit(void);
VREX_API void vrex_pd_database_make_info(const pd_func_record *record, unsigned char *info);
VREX_API int vrex_pd_database_func_foreach(vrex_func_callback callback);
VREX_API int vrex_func_foreach(vrex_func_callback callback);

/* Rules whitelist; map is a typed map (string_map.h), e.g. the root's. */
VREX_API void vrex_read_whitelist_from_file2(void *map, const char *path, int fd);
VREX_API void vrex_read_whitelist_from_file(void *map, const char *path);
VREX_API void vrex_free_rules_whitelist(void *map);
VREX_API void vrex_free_wl_buffer(void);
VREX_API int vrex_is_file_white_listed(uint32_t rule_id);

/* Script rules. */
VREX_API void vrex_free_queue(void);

/* ------------------------------------------------------ dictionary tool */

VREX_API void vrex_print_func_dict(void);
VREX_API void vrex_print_func_dict_letter(void);
VREX_API void vrex_print_groups_dict(void);
VREX_API int vrex_is_eval_in_func_list(void);
VREX_API uint32_t vrex_make_anyop_old(uint32_t a, uint32_t b);

/* ------------------------------------------------------ the verdict call */

/* vrex_call.options */
#define VREX_CALL_LOG_MODE 0x1u /* a logged result when nothing matches */
#define VREX_CALL_REQUEST_START                                \
    0x2u /* the request-start check of the script named by the \
            subject, instead of a call's check */
/* Every params[i] has a NUL byte at params[i][param_lens[i]], and none changes
 * until vrex_judge_call returns: the engine then reads long parameters
 * (longer than VREX_PARAM_VALUE_MAX) where they are instead of copying them.
 * Such a value is not kept after the call: a later check of the same slots
 * (without describing the call again) sees its first VREX_PARAM_VALUE_MAX
 * bytes and reports a limit (VREX_RESULT_LIMIT_REACHED). */
#define VREX_CALL_TERMINATED_PARAMS 0x4u

/* vrex_judge_call results */
#define VREX_JUDGED 0       /* the verdict is in *result */
#define VREX_NOT_HOOKED 1   /* the loaded database hooks no such function: nothing judged */
#define VREX_BAD_CALL (-1)  /* call or result is NULL, or the record is malformed */
#define VREX_NO_MEMORY (-2) /* the subject could not be copied */

/* One hooked call. Set size to sizeof(vrex_call) and leave unused fields
 * zero: fields added later are read only when size covers them. */
/* Explaining a verdict: with vrex_call.trace set, the check reports every
 * rule it considers, in order, with the step that settled it. */
#define VREX_TRACE_MATCHED 1         /* the rule answers */
#define VREX_TRACE_LEVEL 2           /* its level is below the check's */
#define VREX_TRACE_GROUP_OFF 3       /* its group is disabled and not named */
#define VREX_TRACE_WHITELISTED 4     /* the rule is whitelisted for the script */
#define VREX_TRACE_NO_TEST 5         /* region: the rule has no usable subject test */
#define VREX_TRACE_SUBJECT 6         /* the subject test did not match */
#define VREX_TRACE_FUNCTION 7        /* the function is not one the rule names */
#define VREX_TRACE_DANGER 8          /* no danger-marked file (nor the exclude list) */
#define VREX_TRACE_MAIL 9            /* the mail heuristic sees no mail */
#define VREX_TRACE_SCRIPT 10         /* the script test did not match */
#define VREX_TRACE_PARAM_SUFFIX 11   /* no parameter ends with the rule's suffix */
#define VREX_TRACE_PARAM 12          /* no parameter matched the parameter test */
#define VREX_TRACE_PARAM0 13         /* the parameter 0 test did not match */
#define VREX_TRACE_PARAM1 14         /* the parameter 1 test did not match */
#define VREX_TRACE_PARAM_SET 15      /* no parameter ends with an entry of the suffix set */
#define VREX_TRACE_TARGET 16         /* the target conditions (read-only open, target paths) */
#define VREX_TRACE_FALSE_POSITIVE 17 /* a false-positive entry covers the call */
#define VREX_TRACE_CONDITION 18      /* pattern database: a required condition is not met */
#define VREX_TRACE_PATTERN 19        /* pattern database: a required pattern did not match */

/* Where a value of a trace event lies: a parameter (0-based) or these. */
#define VREX_TRACE_IN_NONE (-1)
#define VREX_TRACE_IN_SUBJECT (-2)
#define VREX_TRACE_IN_SCRIPT (-3)

typedef struct vrex_trace_event {
    uint32_t rule_id;
    const char *rule_name;    /* valid during the callback */
    int32_t database_version; /* 0 region image, 1 compiled pattern database */
    int32_t step;             /* VREX_TRACE_* */
    int32_t per_script;       /* 1: a per-script rule, tried after every other */
    int32_t where;            /* VREX_TRACE_IN_* or a parameter of the match or the step */
    int64_t from, to;         /* bytes of that match in the value, -1 unknown */
    int64_t bit;              /* pattern database: the bit of the step, -1 none */
    const char *detail;       /* more of the step in words, or NULL (valid during the callback) */
} vrex_trace_event;

typedef void (*vrex_trace_fn)(const vrex_trace_event *event, void *user);

typedef struct vrex_call {
    uint32_t size;    /* sizeof(vrex_call) */
    uint32_t options; /* VREX_CALL_* */
    const char *function_name;
    /* The function as vrex_func_foreach reported it: its info bytes and its
     * compiled pattern database record (either may be NULL). When both are
     * NULL the engine looks the function up by name. */
    const unsigned char *function_info;
    const pd_func_record *function_record;
    const char *const *params; /* param_count values of param_lens[i] bytes each */
    const size_t *param_lens;  /* (binary-safe; at most VREX_PARAM_MAX are taken) */
    const char *subject;       /* the value the rules' subject tests describe */
    size_t subject_len;
    uint32_t param_count;
    int32_t min_level; /* rules below this level take no part */
    int32_t group_id;  /* a group that takes part even when disabled, or 0 */
    /* The working directory that relative file names of the call are
     * opened from, or NULL: the process's (read only when one is needed). */
    const char *cwd;
    /* Called for every rule the check considers, or NULL; the verdict is the
     * same with and without it. */
    vrex_trace_fn trace;
    void *trace_user;
    /* The file whose code makes the call (the extension: the executing
     * file), or NULL. Whitelist entries for calling files
     * (caller_whitelist in the rules source) apply to the calls it makes;
     * the decoration of eval'd code ("a.php(3) : eval()'d code") is cut off
     * as from script names. */
    const char *caller;
} vrex_call;

/* Judges one call the way the reference extension does: fills the
 * parameter slots, runs the parameter check and the queue step, then the
 * loaded database's check (the region check chain on a copy of the subject,
 * or the compiled pattern database's check). With VREX_CALL_REQUEST_START it
 * runs the request-start check of the script named by the subject instead.
 * The current script and the request state are those set by the
 * step-by-step calls below. */
VREX_API int vrex_judge_call(const vrex_call *call, vrex_check_result *result);

/* What a matched rule matched, for reports. Set size to
 * sizeof(vrex_match_detail) before the call. */
typedef struct vrex_match_detail {
    uint32_t size;
    /* 0: the subject alone (a test of the call itself, every parameter
     * empty); N: parameter N (1-based), alone or, when only a combination
     * matches, the first parameter of that combination; -1: nothing found. */
    int32_t arg;
    /* Bit N-1 set: parameter N is one of the arguments that together match
     * (one bit for a single parameter; 0 for the subject alone or nothing
     * found). Parameter 1 goes with the subject. */
    uint32_t args;
    /* 1: parameter arg matched through the path the call opens, which is
     * held in opened_path (the parameter as written did not match). */
    uint32_t opened;
    uint32_t opened_path_len;
    char opened_path[VREX_PATH_MAX];
} vrex_match_detail;

/* After vrex_judge_call matched a rule (action 4) on call: fills *detail
 * (arg -1 when the result is no match or nothing alone explains it) and
 * returns VREX_JUDGED; VREX_BAD_CALL when call, result or detail is NULL,
 * detail's size is too small, or call is malformed. Tries the subject alone,
 * each parameter alone as written, each path parameter with the path it
 * opens, then leaves out one parameter after the other from the whole call
 * while the rule still matches. Runs the check again without the parameter
 * check or the queue step, so the request's state stays as the call left
 * it; meant for the rare matched call, not for every call. */
VREX_API int vrex_judge_call_match_detail(const vrex_call *call, const vrex_check_result *result,
                                          vrex_match_detail *detail);

/* After vrex_judge_call matched a rule (action 4) on call: which argument
 * the rule matched, for reports. 0: the rule matches the subject with every
 * parameter empty (a test of the call itself); N: the first parameter N
 * (1-based) that the rule matches on its own (as written, or through the
 * path it opens), the other slots empty and
 * parameter 1 going with the subject; -1: only a combination matches, or
 * nothing matched (vrex_judge_call_match_detail tells more). Runs the check
 * again without the parameter check or the queue step, so the request's
 * state stays as the call left it; meant for the rare matched call, not for
 * every call. */
VREX_API int vrex_judge_call_matched_param(const vrex_call *call, const vrex_check_result *result);

/* The group of rule rule_id in the loaded database, for reports of a match:
 * 1 with the group's id in *group_id and its name in *group_name (NULL when
 * the database stores none: a compiled pattern database written before
 * groups had names there; valid while the database stays loaded); 0 when no
 * group holds the rule (a per-script rule, an unknown id, nothing loaded),
 * with 0 and NULL. Either pointer may be NULL. Walks the rules: meant for a
 * matched call, not for every call. */
VREX_API int vrex_get_rule_group(uint32_t rule_id, int32_t *group_id, const char **group_name);

/* ------------------------------------------------- checks and verdicts */

VREX_API void vrex_check_chain(void *context, vrex_check_result *result, int log_mode,
                               const char *function_name, char *subject, uint64_t length,
                               int min_level, int group_id);
VREX_API void vrex_pd_database_check(vrex_check_result *result, const pd_func_record *function,
                                     const char *subject, uint64_t length, int log_mode,
                                     int min_level, int group_id);
VREX_API int vrex_pd_database_check_rinit(vrex_check_result *result, int min_level, int group_id,
                                          const char *subject, uint64_t length);
VREX_API void vrex_check_chain_rinit(vrex_check_result *result, int log_mode, int min_level,
                                     int group_id, const char *script_path);
/* 0 for an internal verdict (VREX_ACTION_INTERNAL), else action. */
VREX_API int vrex_result_action(const vrex_check_result *result, int action);

/* What a regex that reaches PCRE's match or recursion limit on request data
 * counts as. BLOCK (the default): as a match of the rule being tried (fail
 * closed; a limit never makes a false positive or an exclusion apply).
 * ALLOW: as no match (fail open). The policy is process-wide; any other
 * value is refused with -1. */
#define VREX_ON_LIMIT_BLOCK 0
#define VREX_ON_LIMIT_ALLOW 1
VREX_API int vrex_set_on_limit(int policy);
VREX_API int vrex_get_on_limit(void);

/* Exclusion and heuristic checks. */
VREX_API void vrex_set_exclude_list_opt(int opt);
VREX_API void vrex_load_exclude_list(const char *dir);
VREX_API void vrex_free_exclude_list(void);
VREX_API int vrex_check_fp(const char *value, int len, int fallback);
VREX_API int vrex_check_null_file_size(const char *path);
VREX_API int vrex_precheck_params_for_inclusion_rinit(const char *path);
VREX_API int vrex_check_if_file_marked_as_danger(const char *path, const char *base, int dir_fd);

/* ------------------------------------------- call parameters (fixed slots) */

VREX_API int vrex_add_func_param_new(const char *src, uint64_t len);
VREX_API int vrex_add_func_param_value_new(const char *src, uint64_t len);
VREX_API int vrex_add_func_param_value_add_new(const char *src, uint64_t len);
VREX_API void vrex_free_func_params_new(void);
VREX_API const char *vrex_get_params_new(int *index, uint32_t *length);
VREX_API const char *vrex_get_params_index_new(int *index, uint32_t *length);
VREX_API int vrex_get_params_new_numb(void);
VREX_API const char *vrex_get_params_new_raw(int i);

/* Parameter lists. */
VREX_API int vrex_add_func_param(vrex_func_params *list, const char *value, int32_t len);
VREX_API int vrex_add_func_param_value(vrex_func_params *list, const char *value, void *context,
                                       int32_t len);
VREX_API int vrex_add_func_param_value_add(vrex_func_params *list, const char *value,
                                           const char *value_add, int32_t len);
VREX_API void vrex_free_func_params(vrex_func_params *list);

/* RCE logger flag (per thread). */
VREX_API void vrex_set_logger_rce(void);
VREX_API void vrex_reset_logger_rce(void);
VREX_API int vrex_is_rce_logger_log_mode(void);

/* Hooked functions and the parameter check. */
VREX_API unsigned char *vrex_is_function_hooked(const char *name, unsigned char *info);
VREX_API int vrex_get_params_flags(const unsigned char *info);
VREX_API void vrex_param_check(char *mark, void *context, uint32_t mask);

/* ------------------------------------------------- request environment */

VREX_API void vrex_init_global_server(void);
VREX_API void vrex_init_global_server_no_env(void);
VREX_API void vrex_clean_global_server(void);
VREX_API void vrex_add_value_to_global_server(const char *value, int32_t len);
VREX_API vrex_func_params *vrex_get_global_server(void);
VREX_API const char *vrex_env_filter_check(const char *name, uint32_t len);
VREX_API int vrex_need_save_env_variable(const char *entry, int32_t len);
VREX_API uint8_t vrex_env_gencrc(const char *text);
VREX_API char *vrex_getenv(const char *name, const char *fallback);

/* ----------------------------------------------------- request buffers */

VREX_API void vrex_clear_prepared_buffer(void);
VREX_API int vrex_add_prepared_buffer_req_data(const char *text);
VREX_API int vrex_add_prepared_buffer_dyn_data(const char *text);
VREX_API void vrex_fix_prepared_buffer(void);
VREX_API void vrex_restore_buffer_for_dynamic(void);
VREX_API int vrex_is_prepared_buffer_fixed(void);
VREX_API int vrex_prepared_buffer_length(void);
VREX_API const char *vrex_prepared_buffer_get(int i);

VREX_API void vrex_queue_buffer_init(uint64_t threshold);
VREX_API void vrex_queue_buffer_anyop(void);
VREX_API void vrex_queue_buffer_add(char letter);
VREX_API const char *vrex_queue_buffer_string(void);
VREX_API uint64_t vrex_queue_buffer_string_len(void);
VREX_API void vrex_queue_buffer_uppercase_last(void);

/* ------------------------------------------- settings and current script */

VREX_API void vrex_set_cur_php_fname(const char *name, void *whitelist_map, int force);
VREX_API void vrex_free_cur_php_fname(void);
VREX_API const char *vrex_get_cur_php_fname(void);
VREX_API void vrex_extract_correct_php_script_name(char *name);
VREX_API void vrex_set_malware_directory_config(const char *path);
VREX_API void vrex_check_test_enabled(void);
VREX_API int vrex_is_test_env_enabled(void);
VREX_API void vrex_read_internal_config(const char *path);
VREX_API const char *vrex_get_config_key(const char *key);
VREX_API void vrex_free_internal_config(void);
VREX_API int vrex_check_open_read(const char *function_name, void *context, int32_t action,
                                  int32_t rule_id);
VREX_API const char *vrex_get_current_db_path(void);

/* ------------------------------------------------------------ debug log */

VREX_API int vrex_write_debug_log(const char *prefix, int mode, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
VREX_API void vrex_print_params(const vrex_func_params *list, const char *function_name,
                                const char *prefix);
VREX_API void vrex_print_params_new(const char *function_name, const char *prefix);

/* ------------------------------------------------ counters and statistics */

VREX_API void vrex_counter_saver_set_active(uint32_t flag1, uint32_t flag2);
VREX_API int vrex_counter_saver_is_active(void);
VREX_API void vrex_counter_saver_reset(void);
VREX_API void vrex_counter_saver_savetimer(uint64_t *t);
VREX_API void vrex_counter_saver_savetimer_alltime(uint64_t *t);
VREX_API uint64_t vrex_counter_saver_get_differ(uint64_t t);
VREX_API int vrex_counter_saver_add_rule(uint32_t rule_id, uint64_t start);
VREX_API int vrex_dbgcounter_saver_add_rule(uint32_t rule_id, uint64_t start);
VREX_API void vrex_counter_saver_add_pd(uint64_t *t);
VREX_API void vrex_counter_saver_add_script(uint64_t *t);
VREX_API uint64_t vrex_counter_saver_global_counter_get(void);
VREX_API uint64_t vrex_counter_saver_global_counter_in_pd_get(void);
VREX_API uint32_t vrex_counter_saver_get_items(void);
VREX_API uint32_t vrex_dbgcounter_saver_get_items(void);
VREX_API rule_counter *vrex_counter_saver_iterate(uint32_t *i);
VREX_API rule_counter *vrex_counter_saver_index(uint32_t i);
VREX_API rule_counter *vrex_dbgcounter_saver_iterate(uint32_t *i);
VREX_API rule_counter *vrex_dbgcounter_saver_index(uint32_t i);

VREX_API void vrex_packets_stats_rinit(void);
VREX_API void vrex_packets_stats_new_sent(void);
VREX_API uint64_t vrex_packets_stats_get_rinit_cnt(void);
VREX_API uint64_t vrex_packets_stats_by_id(int id);
VREX_API void vrex_connections_stats_new_conn(void);
VREX_API uint64_t vrex_connections_stats_get_total(void);

/* ------------------------------------------------------------- helpers */

VREX_API char *vrex_resolve_path(const char *src, char *dst);
VREX_API char *vrex_realpath_local(const char *path, const char *base, char *dst, int size);
VREX_API int vrex_translate_to_real_path(const char *path, const char *base, char *out, int size);
VREX_API char *vrex_my_strtrim(const char *s);
VREX_API int vrex_itoa(int32_t value, char *buf, int32_t base);
VREX_API int vrex_ltoa(int64_t value, char *buf, int64_t base);
VREX_API int vrex_lltoa(long long value, char *buf, long long base);
VREX_API int vrex_hex(uint64_t value, char *buf);
VREX_API void vrex_make_sha256_ex(const void *data, uint64_t len, char *out);
VREX_API void vrex_strnadd(char *buf, const char *src, uint64_t src_len, uint64_t buf_size,
                           uint64_t *remaining);
VREX_API int vrex_is_valid_ptr(const void *p);
VREX_API int vrex_has_prefix(const char *s, const char *prefix);
VREX_API int vrex_name_has_ci(const char *haystack, const char *needle);
VREX_API void vrex_extract_domain_name(const char *url, char *dst);

#ifdef __cplusplus
}
#endif

#endif /* VREX_H */
