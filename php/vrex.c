/*
 * The vrex PHP extension.
 *
 * At module start it loads the rules database into the process and, once
 * every extension has registered its functions, replaces the handlers of
 * the internal functions that the database names. For each call of such a
 * function it hands the call's arguments to the engine, asks for a verdict
 * and either blocks the call (an Error naming the rule; the function does
 * not run) or logs it. include/require and eval are judged in the compile
 * hooks. At request start it sets up the request context, runs the
 * request-start check and, at most once per reload interval, reloads the
 * database when a newer one has been installed.
 *
 * The engine keeps its state per process (one database, one call and one
 * request at a time), so this extension is for NTS builds only and keeps
 * its own state in plain process globals as well.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

/* php.h comes first: the other PHP headers rely on what it defines. */
/* clang-format off */
#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
#include "zend_exceptions.h"
#include "zend_smart_str.h"
#include "main/php_syslog.h"
#include "main/php_variables.h"
#include "zend_smart_str.h"
#include "php_vrex.h"
/* clang-format on */

#include <vrex.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

ZEND_DECLARE_MODULE_GLOBALS(vrex)

/* Actions the extension applies; vrex_result_action() turns either into 0
 * for an internal match. */
#define VREX_ACT_NONE 0
#define VREX_ACT_LOG 1
#define VREX_ACT_BLOCK 2

/* Distinct script names kept with a stable address (see vrex_intern_script). */
#define VREX_SCRIPT_NAMES_MAX 8192

/* One function or language construct that the loaded database names. */
typedef struct vrex_hook {
    zend_string *name;            /* persistent copy of the database's name */
    unsigned char info[3];        /* function info: mnemonic letter, two info bytes */
    const pd_func_record *record; /* its record in a compiled pattern database */
    zend_internal_function *fn;   /* the hooked internal function, or NULL */
    zif_handler orig;             /* fn's own handler */
    char call_text[258];          /* "name()", as verdicts name the call (made once) */
} vrex_hook;

/* The constructs judged in the compile hooks (include, require and eval). */
enum {
    VREX_K_INCLUDE,
    VREX_K_INCLUDE_ONCE,
    VREX_K_REQUIRE,
    VREX_K_REQUIRE_ONCE,
    VREX_K_EVAL,
    VREX_KINDS
};
static const char *const vrex_kind_names[VREX_KINDS] = {"include", "include_once", "require",
                                                        "require_once", "eval"};

/* Database files whose change triggers a reload. */
typedef struct vrex_db_stamp {
    int64_t newest_ns; /* newest modification time among the candidates */
    bool cur_exists;   /* the file the loader chose, as it was at load */
    dev_t cur_dev;
    ino_t cur_ino;
    off_t cur_size;
    int64_t cur_mtime_ns;
} vrex_db_stamp;

#define VREX_RINIT_MEMO 8

/* A request-start verdict and what it was given. */
typedef struct vrex_rinit_memo {
    const char *script; /* interned */
    uint64_t generation;
    int32_t min_level, group_id;
    uint32_t options;
    int on_limit;
    vrex_check_result result;
} vrex_rinit_memo;

static struct {
    bool started;      /* module start ran with vrex.enable on */
    bool loaded;       /* a database is bound */
    bool hooks_wanted; /* startup is over: function tables are complete */
    bool in_request;
    int request_block; /* 1: the request-start check blocked this request */
    vrex_check_result request_result;
    vrex_db_stamp stamp;
    bool stamp_valid;
    int64_t last_check_s; /* monotonic seconds of the last reload check */
    bool checked_once;
    bool failure_logged; /* a failed load was reported for the stamp below */
    vrex_db_stamp failure_stamp;
    uint64_t reloads;
    uint64_t reload_failures;
    uint64_t blocked_calls;
    uint64_t logged_calls;
    HashTable hooks;         /* name -> vrex_hook* (owns the hooks) */
    HashTable hooks_by_fn;   /* zend_function address -> vrex_hook* */
    HashTable orig_handlers; /* zend_function address -> original handler; kept for life */
    HashTable script_names;  /* script name -> persistent copy with a stable address */
    /* The record each construct is judged by (see vrex_find_kind_hooks). */
    const vrex_hook *kind_hooks[VREX_KINDS];
    char primary_v2[VREX_PATH_MAX];
    char secondary_v2[VREX_PATH_MAX];
    char malware_dir[VREX_PATH_MAX];
    bool malware_dir_set;
    char app_name[VREX_PATH_MAX];
    char data_root[VREX_PATH_MAX];       /* vrex.data_root as last applied ("" = the default) */
    char malware_default[VREX_PATH_MAX]; /* <data root>malware when it exists, else "" */
    bool late_start;                     /* loaded by a php-fpm pool, after PHP's startup */
    bool skip_rinit;                     /* the loader's own request-start call right after that */
    bool engine_ready;          /* the database was loaded (or tried) with this process' settings */
    bool failure_logged_now;    /* this request start reported a failed load */
    const char *request_script; /* interned name of the requested script, or NULL */
    const char *script_given;   /* the name last given to vrex_set_cur_php_fname */
    /* The request as the SAPI describes it, for log lines ("" = unknown). */
    char req_method[16];
    char req_uri[1024];
    char req_client[64];
    /* The request environment is read from the SAPI when first needed. */
    bool env_pending;
    bool env_filled; /* this request gave the engine its environment */
    bool slots_used; /* this request filled the engine's parameter slots */
    /* The exclude list was looked at since the engine started. */
    bool exclude_checked;
    /* Counts database loads: what depends on the database is kept with it. */
    uint64_t db_generation;
    /* The last requested script given to the engine at request start, with
     * the database generation it was given under (it stays current between
     * requests: nothing is judged there). */
    const char *rinit_script;
    size_t rinit_script_len;
    uint64_t rinit_script_generation;
    /* Request-start verdicts of recent scripts (see vrex_request_start_check). */
    vrex_rinit_memo rinit_memo[VREX_RINIT_MEMO];
    unsigned rinit_memo_next;
    /* Recent match lines (by content) for the rate limit of repeats. */
    struct {
        uint64_t key;
        int64_t written_s; /* when a line with this content was last written */
        uint64_t suppressed;
    } recent[32];
} vx;

static zend_op_array *(*vrex_orig_compile_file)(zend_file_handle *, int);
static zend_op_array *(*vrex_orig_compile_string)(zend_string *, const char *,
                                                  zend_compile_position);
static zend_result (*vrex_orig_stream_open)(zend_file_handle *);
static zend_result (*vrex_orig_post_startup)(void);

static ZEND_NAMED_FUNCTION(vrex_call_handler);
static void vrex_need_request_env(void);

/* ------------------------------------------------------------- logging */

static void vrex_log(int severity, const char *fmt, ...) ZEND_ATTRIBUTE_FORMAT(printf, 2, 3);

static void vrex_log(int severity, const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    php_log_err_with_severity(buf, severity);
}

static const char *vrex_nz(const char *s) { return s ? s : ""; }

static const char *vrex_debug_prefix(void) {
    const char *p = VREX_G(debug_log);
    return (p && *p) ? p : NULL;
}

/* ---------------------------------------------------- database stamps */

static int64_t vrex_mtime_ns(const struct stat *st) {
    return (int64_t)st->st_mtim.tv_sec * 1000000000 + st->st_mtim.tv_nsec;
}

static int vrex_stamp_file(const char *path, int kind, void *ctx) {
    vrex_db_stamp *s = ctx;
    struct stat st;
    if (kind == VREX_FILE_DATABASE && stat(path, &st) == 0 && vrex_mtime_ns(&st) > s->newest_ns)
        s->newest_ns = vrex_mtime_ns(&st);
    return 0;
}

static void vrex_take_stamp(vrex_db_stamp *s) {
    struct stat st;

    memset(s, 0, sizeof *s);
    vrex_data_root_files(vrex_stamp_file, s); /* every database the loader may choose */
    const char *cur = vrex_get_current_db_path();
    if (cur && *cur && strnlen(cur, VREX_PATH_MAX) < VREX_PATH_MAX && stat(cur, &st) == 0) {
        s->cur_exists = true;
        s->cur_dev = st.st_dev;
        s->cur_ino = st.st_ino;
        s->cur_size = st.st_size;
        s->cur_mtime_ns = vrex_mtime_ns(&st);
        if (s->cur_mtime_ns > s->newest_ns) s->newest_ns = s->cur_mtime_ns;
    }
}

/* A newer database has been installed: some candidate file is newer than
 * everything that was there at load time, or the chosen file was replaced.
 * A file that merely disappeared does not count: the loaded copy stays. */
static bool vrex_stamp_changed(const vrex_db_stamp *was, const vrex_db_stamp *now) {
    if (now->newest_ns > was->newest_ns) return true;
    if (now->cur_exists && was->cur_exists &&
        (now->cur_dev != was->cur_dev || now->cur_ino != was->cur_ino ||
         now->cur_size != was->cur_size || now->cur_mtime_ns != was->cur_mtime_ns))
        return true;
    return false;
}

static bool vrex_stamp_equal(const vrex_db_stamp *a, const vrex_db_stamp *b) {
    return a->newest_ns == b->newest_ns && a->cur_exists == b->cur_exists &&
           a->cur_dev == b->cur_dev && a->cur_ino == b->cur_ino && a->cur_size == b->cur_size &&
           a->cur_mtime_ns == b->cur_mtime_ns;
}

static int64_t vrex_now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec;
}

/* ------------------------------------------------------- script names */

/* Sets the engine's current script; the extension is the only one that
 * sets it, so the name it gave last tells whether a call must set it again. */
static void vrex_give_script(const char *name, int force) {
    vrex_set_cur_php_fname(name, NULL, force);
    vx.script_given = name;
}

/* The engine identifies the current script by the address of the name it
 * was given, and remembers answers per address. Every distinct name gets
 * one persistent copy whose address is never reused for another name while
 * the engine may remember it. */
static const char *vrex_intern_script(const char *name, size_t len) {
    const char *p = zend_hash_str_find_ptr(&vx.script_names, name, len);
    if (p) return p;
    if (zend_hash_num_elements(&vx.script_names) >= VREX_SCRIPT_NAMES_MAX) {
        /* Forget every remembered answer before the addresses go. */
        vrex_give_script(NULL, 0);
        vrex_free_queue();
        zend_hash_clean(&vx.script_names);
        vx.request_script = NULL;
        vx.rinit_script = NULL;
        memset(vx.rinit_memo, 0, sizeof vx.rinit_memo);
    }
    char *copy = pemalloc(len + 1, 1);
    memcpy(copy, name, len);
    copy[len] = '\0';
    zend_hash_str_add_ptr(&vx.script_names, name, len, copy);
    return copy;
}

static void vrex_script_name_dtor(zval *zv) { pefree(Z_PTR_P(zv), 1); }

/* The current script that rules and whitelists see. By default it is the
 * requested script (SCRIPT_FILENAME under a web server, the command line's
 * script), set at request start, so that a whitelist for a script covers
 * the code it includes; with vrex.current_script=caller it is the file
 * whose code makes the call (the engine strips the decoration of eval'd
 * code, "a.php(3) : eval()'d code"). Without a requested script (php -r)
 * the calling file stands in. */
static void vrex_set_script_for_call(void) {
    if (!VREX_G(script_is_caller) && vx.request_script) {
        if (vx.script_given != vx.request_script) vrex_give_script(vx.request_script, 0);
        return;
    }
    zend_string *f = zend_get_executed_filename_ex();
    if (!f) return;
    const char *name = vrex_intern_script(ZSTR_VAL(f), ZSTR_LEN(f));
    if (vx.script_given != name) vrex_give_script(name, 0);
}

/* ------------------------------------------------------------- hooks */

static void vrex_hook_dtor(zval *zv) {
    vrex_hook *h = Z_PTR_P(zv);
    zend_string_release_ex(h->name, 1);
    pefree(h, 1);
}

/* The key of a function record in the tables of hooks and original
 * handlers: its address, mixed so that the records' alignment does not put
 * them all into a few of a table's slots (a bijection: distinct records
 * keep distinct keys, none of them 0). */
static zend_ulong vrex_fn_key(const zend_function *f) {
    uint64_t h = (uint64_t)(uintptr_t)f * 0x9E3779B97F4A7C15ull;
    return (zend_ulong)((h >> 32) | (h << 32));
}

static zend_function *vrex_find_function(const char *name, size_t len) {
    char lc[256];
    if (len == 0 || len >= sizeof lc) return NULL;
    zend_str_tolower_copy(lc, name, len);
    const char *sep = memchr(lc, ':', len);
    if (!sep) return zend_hash_str_find_ptr(CG(function_table), lc, len);
    /* "class::method" */
    if ((size_t)(sep - lc) + 2 >= len || sep[1] != ':') return NULL;
    zend_class_entry *ce = zend_hash_str_find_ptr(CG(class_table), lc, (size_t)(sep - lc));
    if (!ce) return NULL;
    return zend_hash_str_find_ptr(&ce->function_table, sep + 2, len - (size_t)(sep - lc) - 2);
}

static void vrex_attach(vrex_hook *h) {
    zend_function *f = vrex_find_function(ZSTR_VAL(h->name), ZSTR_LEN(h->name));
    if (!f || f->type != ZEND_INTERNAL_FUNCTION) return; /* a construct, or not in this PHP */
    zend_internal_function *fn = &f->internal_function;
    zend_ulong key = vrex_fn_key(f);
    if (zend_hash_index_exists(&vx.hooks_by_fn, key)) return; /* named twice */
    if (!zend_hash_index_exists(&vx.orig_handlers, key)) {
        if (fn->handler == vrex_call_handler) return; /* cannot happen: we keep every original */
        zend_hash_index_add_ptr(&vx.orig_handlers, key, (void *)fn->handler);
    }
    h->fn = fn;
    h->orig = zend_hash_index_find_ptr(&vx.orig_handlers, key);
    zend_hash_index_add_ptr(&vx.hooks_by_fn, key, h);
    fn->handler = vrex_call_handler;
}

static int vrex_collect_cb(const char *name, const unsigned char *info, int has_letter, int in_aux,
                           const pd_func_record *record) {
    (void)has_letter;
    (void)in_aux;
    if (!name || !*name) return 0;
    size_t len = strnlen(name, 255);
    if (zend_hash_str_exists(&vx.hooks, name, len)) return 0;
    vrex_hook *h = pecalloc(1, sizeof *h, 1);
    h->name = zend_string_init(name, len, 1);
    snprintf(h->call_text, sizeof h->call_text, "%s()", ZSTR_VAL(h->name));
    h->record = record;
    if (info) {
        memcpy(h->info, info, 3);
    } else if (record) {
        vrex_pd_database_make_info(record, h->info);
    }
    zend_hash_str_add_ptr(&vx.hooks, name, len, h);
    return 0;
}

static const vrex_hook *vrex_construct(const char *name) {
    return zend_hash_str_find_ptr(&vx.hooks, name, strlen(name));
}

/* The database's record for each construct, found once per hooking: the
 * exact construct, else the plainer one (include_once -> include,
 * require_once -> require -> include). */
static void vrex_find_kind_hooks(void) {
    for (int k = 0; k < VREX_KINDS; k++) vx.kind_hooks[k] = vrex_construct(vrex_kind_names[k]);
    const vrex_hook *include = vx.kind_hooks[VREX_K_INCLUDE];
    if (!vx.kind_hooks[VREX_K_INCLUDE_ONCE]) vx.kind_hooks[VREX_K_INCLUDE_ONCE] = include;
    if (!vx.kind_hooks[VREX_K_REQUIRE_ONCE])
        vx.kind_hooks[VREX_K_REQUIRE_ONCE] = vx.kind_hooks[VREX_K_REQUIRE];
    if (!vx.kind_hooks[VREX_K_REQUIRE_ONCE]) vx.kind_hooks[VREX_K_REQUIRE_ONCE] = include;
    if (!vx.kind_hooks[VREX_K_REQUIRE]) vx.kind_hooks[VREX_K_REQUIRE] = include;
}

/* Puts back every original handler and forgets the hooks (their records
 * point into the database that is about to go). */
static void vrex_unhook_all(void) {
    zend_ulong key;
    vrex_hook *h;
    ZEND_HASH_FOREACH_NUM_KEY_PTR(&vx.hooks_by_fn, key, h) {
        zif_handler orig = zend_hash_index_find_ptr(&vx.orig_handlers, key);
        if (orig && h->fn) h->fn->handler = orig;
    }
    ZEND_HASH_FOREACH_END();
    zend_hash_clean(&vx.hooks_by_fn);
    zend_hash_clean(&vx.hooks);
    memset(vx.kind_hooks, 0, sizeof vx.kind_hooks);
}

static void vrex_hook_all(void) {
    vrex_unhook_all();
    if (!vx.loaded) return;
    vrex_func_foreach(vrex_collect_cb);
    vrex_find_kind_hooks();
    vrex_hook *h;
    ZEND_HASH_FOREACH_PTR(&vx.hooks, h) { vrex_attach(h); }
    ZEND_HASH_FOREACH_END();
}

/* ------------------------------------------------- loading and reload */

static int vrex_load(void) {
    /* The newest time is taken before the load: a file installed while the
     * loader reads makes the next check reload again rather than be missed. */
    vrex_db_stamp before;
    vrex_take_stamp(&before);
    vrex_load_ctx ctx = {NULL, vx.app_name};
    vx.db_generation++;
    int rc = vrex_make_global_copy(vx.app_name[0] ? &ctx : NULL);
    vx.loaded = (rc == 0);
    if (vx.loaded) {
        vrex_take_stamp(&vx.stamp); /* the file the loader chose */
        if (vx.stamp.newest_ns > before.newest_ns) vx.stamp.newest_ns = before.newest_ns;
        vx.stamp_valid = true;
        vx.failure_logged = false;
    }
    return rc;
}

/* The malware directory when vrex.malware_dir is empty: the data root's
 * malware/ folder, where vrex-rulec --markers writes and vrex-check looks,
 * when it exists; looked for at each load. */
static void vrex_find_malware_default(void) {
    struct stat st;
    snprintf(vx.malware_default, sizeof vx.malware_default, "%smalware",
             vrex_nz(vrex_get_data_root()));
    if (stat(vx.malware_default, &st) != 0 || !S_ISDIR(st.st_mode)) vx.malware_default[0] = '\0';
}

/* Reports a failed load once per state of the database files, so that a
 * retry at every request does not flood the log. */
static void vrex_report_failure(const char *what, int rc, const char *then) {
    vrex_db_stamp now;
    vrex_take_stamp(&now);
    vx.reload_failures++;
    if (vx.failure_logged && vrex_stamp_equal(&now, &vx.failure_stamp)) return;
    vx.failure_logged = true;
    vx.failure_stamp = now;
    vx.failure_logged_now = true;
    static const char *const reasons[] = {
        [VREX_LOAD_NO_LOCK_FILE] = "the data root has no lock file .vrex-lock",
        [VREX_LOAD_NO_DATABASE] = "no database file there could be read and checked",
        [VREX_LOAD_NO_ROOT] = "the database holds no rules",
        [VREX_LOAD_LOCK_REFUSED] = "the database's lock could not be taken",
        [VREX_LOAD_REFUSED] = "a file differs from the data root's manifest or is no regular file",
    };
    char text[640];
    const char *why = "the loader gave an unknown answer";
    if (rc > 0 && rc < (int)(sizeof reasons / sizeof reasons[0])) {
        why = reasons[rc];
        /* The refused file and why, when this process made the load (a
         * trial child's text stays in the child). */
        const char *detail = vrex_get_db_error();
        if (rc == VREX_LOAD_REFUSED && detail != NULL && detail[0] != '\0') {
            snprintf(text, sizeof text, "%s: %.512s", why, detail);
            why = text;
        }
    } else if (rc > 128) {
        snprintf(text, sizeof text, "loading it ended the trial process by signal %d", rc - 128);
        why = text;
    }
    vrex_log(LOG_ERR, "vrex: %s of the rules database under %s failed (code %d: %s); %s", what,
             vrex_nz(vrex_get_data_root()), rc, why, then);
}

static const char vrex_unchecked[] = "calls are not checked until a later request loads it";

/* Loads the database files as they are now in a short-lived child process
 * and gives the loader's result there: 0 when they load, a loader code, or
 * 128 + the signal that ended the child (a file that crashes the loader).
 * -1 when no child could be made or its end is not known; the caller then
 * reloads as without a trial. */
static int vrex_trial_load(void) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        /* The child's copy of the loaded database goes first, as in a
         * reload (its mapping would take the address an mmap dump needs). */
        vrex_free_global_copy();
        vrex_load_ctx ctx = {NULL, vx.app_name};
        int rc = vrex_make_global_copy(vx.app_name[0] ? &ctx : NULL);
        _exit(rc >= 0 && rc < 128 ? rc : 127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1; /* e.g. SIGCHLD ignored: reaped elsewhere */
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

static void vrex_reload(void) {
    long long old_sig = (long long)vrex_get_current_db_sig();
    vrex_unhook_all();
    vrex_free_global_copy();
    vx.loaded = false;
    int rc = vrex_load();
    if (rc != 0) {
        vrex_report_failure("reload", rc, vrex_unchecked);
        return;
    }
    vx.reloads++;
    if (vx.hooks_wanted) vrex_hook_all();
    vrex_find_malware_default();
    vrex_log(LOG_NOTICE, "vrex: reloaded the rules database under %s: signature %lld -> %lld (%s)",
             vrex_nz(vrex_get_data_root()), old_sig, (long long)vrex_get_current_db_sig(),
             vrex_nz(vrex_get_current_db_path()));
    const char *dbg = vrex_debug_prefix();
    if (dbg) {
        vrex_write_debug_log(dbg, VREX_LOG_LINE, "RELOAD %s version %d sig %lld",
                             vrex_nz(vrex_get_current_db_path()), vrex_get_database_version(),
                             (long long)vrex_get_current_db_sig());
    }
}

static void vrex_look_for_database(void) {
    if (!vx.loaded) {
        bool had_one = vx.stamp_valid;
        int rc = vrex_load();
        if (rc != 0) {
            vrex_report_failure(had_one ? "reload" : "load", rc, vrex_unchecked);
            return;
        }
        if (had_one) vx.reloads++; /* a retry after a failed reload */
        if (vx.hooks_wanted) vrex_hook_all();
        return;
    }
    vrex_db_stamp cur;
    vrex_take_stamp(&cur);
    if (vx.stamp_valid && !vrex_stamp_changed(&vx.stamp, &cur)) return;
    if (VREX_G(reload_trial)) {
        /* New files are tried in a child first: files that do not load
         * there leave the database in use in place; they are tried again at
         * a later check (the failure is logged once per state of the files). */
        int rc = vrex_trial_load();
        if (rc > 0) {
            vrex_report_failure("trial reload", rc, "the database loaded before stays in use");
            return;
        }
    }
    vrex_reload();
}

/* At most once per vrex.reload_interval: looks for a newer database and
 * loads it. false: it was not time to look. */
static bool vrex_maybe_reload(void) {
    zend_long interval = VREX_G(reload_interval);
    if (interval < 0) return false;
    int64_t now = vrex_now_s();
    if (vx.checked_once && interval > 0 && now - vx.last_check_s < interval) return false;
    vx.checked_once = true;
    vx.last_check_s = now;
    vrex_look_for_database();
    return true;
}

static zend_result vrex_post_startup(void) {
    if (vrex_orig_post_startup) {
        zend_result (*cb)(void) = vrex_orig_post_startup;
        vrex_orig_post_startup = NULL;
        if (cb() != SUCCESS) return FAILURE;
    }
    vx.hooks_wanted = true;
    vrex_hook_all();
    return SUCCESS;
}

/* -------------------------------------------------------------- verdicts */

static const char *vrex_rule_name(const vrex_check_result *r) {
    return r->rule_name ? r->rule_name : "unnamed";
}

/* ------------------------------------------------------ match lines */

/* Length of the well-formed UTF-8 sequence at s (at most len bytes), or 0. */
static size_t vrex_utf8_len(const unsigned char *s, size_t len) {
    size_t n = s[0] >= 0xc2 && s[0] <= 0xdf   ? 2
               : s[0] >= 0xe0 && s[0] <= 0xef ? 3
               : s[0] >= 0xf0 && s[0] <= 0xf4 ? 4
                                              : 0;
    if (n == 0 || n > len) return 0;
    for (size_t i = 1; i < n; i++)
        if ((s[i] & 0xc0) != 0x80) return 0;
    return n;
}

static void vrex_json_text(smart_str *out, const char *s, size_t len) {
    static const char hex[] = "0123456789abcdef";
    smart_str_appendc(out, '"');
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\') {
            smart_str_appendc(out, '\\');
            smart_str_appendc(out, (char)c);
        } else if (c >= 0x80 && vrex_utf8_len((const unsigned char *)s + i, len - i) > 1) {
            size_t n = vrex_utf8_len((const unsigned char *)s + i, len - i);
            smart_str_appendl(out, s + i, n);
            i += n - 1;
        } else if (c < 0x20 || c >= 0x7f) {
            /* Control bytes, and bytes that are not UTF-8, as \u00XX: the
             * line stays valid JSON whatever the argument holds. */
            smart_str_appendl(out, "\\u00", 4);
            smart_str_appendc(out, hex[c >> 4]);
            smart_str_appendc(out, hex[c & 15]);
        } else {
            smart_str_appendc(out, (char)c);
        }
    }
    smart_str_appendc(out, '"');
}

static void vrex_json_key(smart_str *out, const char *key) {
    if (ZSTR_LEN(out->s ? out->s : ZSTR_EMPTY_ALLOC()) > 1) smart_str_appendc(out, ',');
    smart_str_appendc(out, '"');
    smart_str_appends(out, key);
    smart_str_appendl(out, "\":", 2);
}

static void vrex_json_str(smart_str *out, const char *key, const char *s, size_t len) {
    vrex_json_key(out, key);
    if (s)
        vrex_json_text(out, s, len);
    else
        smart_str_appendl(out, "null", 4);
}

static void vrex_json_cstr(smart_str *out, const char *key, const char *s) {
    vrex_json_str(out, key, s && *s ? s : NULL, s ? strlen(s) : 0);
}

static void vrex_json_long(smart_str *out, const char *key, bool known, zend_long v) {
    vrex_json_key(out, key);
    if (known)
        smart_str_append_long(out, v);
    else
        smart_str_appendl(out, "null", 4);
}

/* The arguments that matched: [0] the subject, [N] parameter N alone,
 * [N, M, ...] a combination; null when not known. */
static void vrex_json_args(smart_str *out, const vrex_match_detail *d) {
    vrex_json_key(out, "args");
    if (d->arg < 0) {
        smart_str_appendl(out, "null", 4);
        return;
    }
    smart_str_appendc(out, '[');
    if (d->args == 0) smart_str_append_long(out, d->arg);
    bool first = true;
    for (uint32_t i = 0; i < 32; i++) {
        if (!((d->args >> i) & 1u)) continue;
        if (!first) smart_str_appendc(out, ',');
        smart_str_append_long(out, (zend_long)i + 1);
        first = false;
    }
    smart_str_appendc(out, ']');
}

static uint64_t vrex_hash_bytes(uint64_t h, const char *s, size_t len) {
    for (size_t i = 0; i < len; i++) h = (h ^ (unsigned char)s[i]) * 1099511628211ull;
    return h;
}

/* The rate limit of repeated identical lines: false when a line with this
 * content was written less than vrex.log_repeat_seconds ago (it is counted
 * instead); true with *repeat the count of those not written since. */
static bool vrex_line_due(uint64_t key, uint64_t *repeat) {
    zend_long window = VREX_G(log_repeat_seconds);
    *repeat = 0;
    if (window <= 0) return true;
    int64_t now = vrex_now_s();
    size_t n = sizeof vx.recent / sizeof vx.recent[0], oldest = 0;
    for (size_t i = 0; i < n; i++) {
        if (vx.recent[i].key == key && vx.recent[i].written_s) {
            if (now - vx.recent[i].written_s < window) {
                vx.recent[i].suppressed++;
                return false;
            }
            *repeat = vx.recent[i].suppressed;
            vx.recent[i].suppressed = 0;
            vx.recent[i].written_s = now;
            return true;
        }
        if (vx.recent[i].written_s < vx.recent[oldest].written_s) oldest = i;
    }
    vx.recent[oldest].key = key;
    vx.recent[oldest].written_s = now;
    vx.recent[oldest].suppressed = 0;
    return true;
}

/* One JSON line for a blocked or logged call (the format is documented in
 * docs/operations.md; log tools read it): PHP's error log, or syslog with
 * vrex.log_target=syslog. */
static void vrex_log_match(const vrex_check_result *r, const char *function, const char *action,
                           const vrex_call *call) {
    vrex_need_request_env();
    vrex_match_detail detail = {.size = sizeof detail, .arg = -1};
    const char *arg_text = NULL;
    size_t arg_len = 0;
    if (call && r->action == VREX_ACTION_MATCH &&
        vrex_judge_call_match_detail(call, r, &detail) == VREX_JUDGED) {
        if (detail.arg == 0 && call->subject) {
            arg_text = call->subject;
            arg_len = call->subject_len;
        } else if (detail.arg > 0 && (uint32_t)detail.arg <= call->param_count) {
            arg_text = call->params[detail.arg - 1];
            arg_len = call->param_lens[detail.arg - 1];
        } else {
            detail.arg = -1;
        }
    }
    zend_long cut = VREX_G(log_arg_length);
    bool arg_cut = arg_text && cut >= 0 && arg_len > (size_t)cut;
    if (arg_cut) arg_len = (size_t)cut;
    size_t opened_len = detail.opened ? detail.opened_path_len : 0;
    if (cut >= 0 && opened_len > (size_t)cut) opened_len = (size_t)cut;
    int32_t group_id = 0;
    const char *group_name = NULL;
    bool grouped = r->rule_id != 0 && vrex_get_rule_group(r->rule_id, &group_id, &group_name);
    zend_string *file = zend_get_executed_filename_ex();
    uint32_t line = file ? zend_get_executed_lineno() : 0;
    const char *script = vx.request_script ? vx.request_script : vrex_get_cur_php_fname();

    /* Everything but the time and the repeat count makes the content. */
    smart_str body = {0};
    smart_str_appendc(&body, '{');
    vrex_json_cstr(&body, "action", action);
    vrex_json_long(&body, "rule_id", r->rule_id != 0, (zend_long)r->rule_id);
    vrex_json_cstr(&body, "rule_name", r->rule_name);
    vrex_json_long(&body, "group", grouped, group_id);
    vrex_json_cstr(&body, "group_name", grouped ? group_name : NULL);
    vrex_json_cstr(&body, "function", function);
    vrex_json_long(&body, "arg", detail.arg >= 0, detail.arg);
    vrex_json_args(&body, &detail);
    vrex_json_str(&body, "arg_text", arg_text, arg_len);
    vrex_json_key(&body, "arg_cut");
    smart_str_appends(&body, arg_cut ? "true" : "false");
    vrex_json_str(&body, "opened_path", detail.opened ? detail.opened_path : NULL, opened_len);
    vrex_json_cstr(&body, "script", script);
    vrex_json_str(&body, "file", file ? ZSTR_VAL(file) : NULL, file ? ZSTR_LEN(file) : 0);
    vrex_json_long(&body, "line", file != NULL, (zend_long)line);
    vrex_json_cstr(&body, "method", vx.req_method);
    vrex_json_cstr(&body, "uri", vx.req_uri);
    vrex_json_cstr(&body, "client", vx.req_client);
    vrex_json_cstr(&body, "app", vx.app_name);
    vrex_json_long(&body, "db_sig", vx.loaded, (zend_long)vrex_get_current_db_sig());
    smart_str_0(&body);

    uint64_t repeat;
    const char *text = ZSTR_VAL(body.s);
    size_t text_len = ZSTR_LEN(body.s);
    if (vrex_line_due(vrex_hash_bytes(14695981039346656037ull, text, text_len), &repeat)) {
        struct timespec ts;
        struct tm tm;
        char when[40];
        clock_gettime(CLOCK_REALTIME, &ts);
        gmtime_r(&ts.tv_sec, &tm);
        size_t n = strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
        snprintf(when + n, sizeof when - n, ".%03ldZ", (long)(ts.tv_nsec / 1000000));
        smart_str out = {0};
        smart_str_appends(&out, "vrex: {\"time\":\"");
        smart_str_appends(&out, when);
        smart_str_appendl(&out, "\",", 2);
        smart_str_appendl(&out, text + 1, text_len - 1); /* after its '{' */
        smart_str_appendl(&out, ",\"repeat\":", 10);
        smart_str_append_unsigned(&out, (zend_ulong)repeat);
        smart_str_appendc(&out, '}');
        smart_str_0(&out);
        if (VREX_G(log_to_syslog))
            php_syslog(LOG_WARNING, "%s", ZSTR_VAL(out.s));
        else
            php_log_err_with_severity(ZSTR_VAL(out.s), LOG_WARNING);
        smart_str_free(&out);
    }
    smart_str_free(&body);
}

/* A regex reached PCRE's limit on the call's data: with vrex.on_limit=block
 * the rule counted as matched, with allow it did not. */
static const char *vrex_limit_note(const vrex_check_result *r) {
    return (r->flags & VREX_RESULT_LIMIT_REACHED) ? " [limit reached]" : "";
}

static void vrex_debug_verdict(const char *prefix, const char *what, const vrex_check_result *r,
                               int act) {
    vrex_need_request_env();
    vrex_write_debug_log(
        prefix, VREX_LOG_LINE,
        "VERDICT %s: matched %u action %u rule %u (%s) recognizer %s category %u -> %s%s", what,
        r->matched, r->action, r->rule_id, vrex_rule_name(r),
        r->recognizer ? r->recognizer : "none", r->category,
        act == VREX_ACT_BLOCK ? "block"
        : act == VREX_ACT_LOG ? "log"
                              : "none",
        vrex_limit_note(r));
    /* The request part of the prepared buffer with this call appended. */
    char entry[VREX_PATH_MAX];
    vrex_restore_buffer_for_dynamic();
    snprintf(entry, sizeof entry, "VREX_CALL=%s", what);
    vrex_add_prepared_buffer_dyn_data(entry);
    const char *cur = vrex_get_cur_php_fname();
    snprintf(entry, sizeof entry, "VREX_SCRIPT=%s", cur ? cur : "");
    vrex_add_prepared_buffer_dyn_data(entry);
    vrex_write_debug_log(prefix, VREX_LOG_START, "REQUEST");
    for (int i = 0; i < vrex_prepared_buffer_length(); i++) {
        const char *e = vrex_prepared_buffer_get(i);
        if (e) vrex_write_debug_log(prefix, VREX_LOG_PLAIN, " %s", e);
    }
    vrex_write_debug_log(prefix, 3, "%s", "");
    vrex_restore_buffer_for_dynamic();
}

/* Turns a verdict into the action to apply and reports it. what names the
 * call ("system()", "include", "request"); call is the call judged (NULL:
 * the request-start check). */
static int vrex_apply(const vrex_check_result *r, const char *what, const vrex_call *call) {
    const char *dbg = vrex_debug_prefix();
    if (!r->matched) {
        if (dbg) vrex_debug_verdict(dbg, what, r, VREX_ACT_NONE);
        return VREX_ACT_NONE;
    }
    int want = r->action == VREX_ACTION_MATCH ? (VREX_G(block) ? VREX_ACT_BLOCK : VREX_ACT_LOG)
                                              : VREX_ACT_LOG;
    int act = vrex_result_action(r, want);
    if (dbg) vrex_debug_verdict(dbg, what, r, act);
    if (act == VREX_ACT_NONE) return act;

    char function[256];
    size_t flen = strnlen(what, sizeof function - 1);
    memcpy(function, what, flen);
    function[flen] = '\0';
    if (flen > 2 && strcmp(function + flen - 2, "()") == 0) function[flen - 2] = '\0';
    /* A pattern that ran into its match limit decided the verdict (blocked
     * in block mode, as a match): the line says so. */
    const char *action = (r->flags & VREX_RESULT_LIMIT_REACHED) ? "limit reached"
                         : act == VREX_ACT_BLOCK                ? "blocked"
                                                                : "logged";
    vrex_log_match(r, function, action, call);
    if (act == VREX_ACT_BLOCK)
        vx.blocked_calls++;
    else
        vx.logged_calls++;
    return act;
}

static void vrex_throw_blocked(const char *what, const vrex_check_result *r) {
    zend_throw_error(NULL, "vrex: %s blocked by rule %u (%s)", what, r->rule_id, vrex_rule_name(r));
}

/* A call record with the settings in force. */
static vrex_call vrex_call_for(uint32_t options) {
    vrex_call call = {0};
    call.size = sizeof call;
    /* Every text handed over is a zend_string's, a literal or a formatted
     * buffer: NUL-terminated, and alive until the call is judged. */
    call.options =
        options | VREX_CALL_TERMINATED_PARAMS | (VREX_G(log_calls) ? VREX_CALL_LOG_MODE : 0);
    call.min_level = (int32_t)VREX_G(min_level);
    call.group_id = (int32_t)VREX_G(group_id);
    return call;
}

/* Judges a call. The subject is the call's first argument as text (an
 * included file's name, eval'd code), the value that the rules' subject
 * tests describe. */
static int vrex_judge(const vrex_hook *h, const char *what, const char *const *params,
                      const size_t *param_lens, uint32_t param_count, const char *subject,
                      size_t subject_len, vrex_check_result *res) {
    const char *name = ZSTR_VAL(h->name);
    vrex_set_script_for_call();

    vrex_call call = vrex_call_for(0);
    call.function_name = name;
    call.function_info = h->info;
    call.function_record = h->record;
    call.params = params;
    call.param_lens = param_lens;
    call.param_count = param_count;
    call.subject = subject;
    call.subject_len = subject_len;
    /* The file whose code makes the call: whitelist entries for calling
     * files apply to it, whatever vrex.current_script says. */
    zend_string *caller = zend_get_executed_filename_ex();
    call.caller = caller ? ZSTR_VAL(caller) : NULL;
    vx.slots_used = true;
    int rc = vrex_judge_call(&call, res);
    const char *dbg = vrex_debug_prefix();
    if (dbg) vrex_print_params_new(name, dbg);
    return rc == VREX_JUDGED ? vrex_apply(res, what, &call) : VREX_ACT_NONE;
}

static bool vrex_active(void) { return vx.loaded && vx.in_request; }

/* ------------------------------------------------ hooked function calls */

static const char *vrex_arg_text(zval *arg, char *buf, size_t size, size_t *len) {
    ZVAL_DEREF(arg);
    switch (Z_TYPE_P(arg)) {
        case IS_STRING:
            *len = Z_STRLEN_P(arg);
            return Z_STRVAL_P(arg);
        case IS_LONG: {
            char *end = buf + size - 1;
            *end = '\0';
            char *start = zend_print_long_to_buf(end, Z_LVAL_P(arg));
            *len = (size_t)(end - start);
            return start;
        }
        case IS_DOUBLE:
            *len = (size_t)snprintf(
                buf, size, "%.*G", (int)EG(precision) > 0 ? (int)EG(precision) : 17, Z_DVAL_P(arg));
            return buf;
        case IS_TRUE:
            *len = 1;
            return "1";
        default: /* false, null, arrays, objects, resources: an empty slot keeps the positions */
            *len = 0;
            return "";
    }
}

/* How a callee uses an array argument that the rules should see as text. */
typedef enum vrex_array_use {
    VREX_ARRAY_NONE,
    VREX_ARRAY_WORDS,   /* a command line: the words joined by spaces */
    VREX_ARRAY_HEADERS, /* mail headers: "Name: value" lines joined by CRLF */
    VREX_ARRAY_ENV,     /* an environment: "NAME=value" entries joined by LF */
} vrex_array_use;

static vrex_array_use vrex_array_use_of(const char *fn, uint32_t i) {
    static const struct {
        const char *name;
        uint32_t arg;
        vrex_array_use use;
    } uses[] = {
        {"proc_open", 0, VREX_ARRAY_WORDS},  {"proc_open", 4, VREX_ARRAY_ENV},
        {"pcntl_exec", 1, VREX_ARRAY_WORDS}, {"pcntl_exec", 2, VREX_ARRAY_ENV},
        {"mail", 3, VREX_ARRAY_HEADERS},     {"mb_send_mail", 3, VREX_ARRAY_HEADERS},
    };
    for (size_t k = 0; k < sizeof uses / sizeof uses[0]; k++) {
        if (uses[k].arg == i && strcmp(uses[k].name, fn) == 0) return uses[k].use;
    }
    return VREX_ARRAY_NONE;
}

/* The argument info of parameter i of an internal function (the variadic
 * one for later arguments), or NULL. */
static const zend_internal_arg_info *vrex_arg_info(const zend_function *f, uint32_t i) {
    if (f->type != ZEND_INTERNAL_FUNCTION || !f->internal_function.arg_info) return NULL;
    uint32_t n = f->common.num_args;
    if (i < n) return &f->internal_function.arg_info[i];
    if (f->common.fn_flags & ZEND_ACC_VARIADIC) return &f->internal_function.arg_info[n];
    return NULL;
}

/* Parameter i takes a string by value and no object: PHP's parameter
 * parsing turns an object given there into a string (weak mode only). */
static bool vrex_param_converts_objects(const zend_function *f, uint32_t i) {
    const zend_internal_arg_info *ai = vrex_arg_info(f, i);
    if (!ai || ZEND_ARG_SEND_MODE(ai) != 0) return false;
    uint32_t mask = ZEND_TYPE_PURE_MASK(ai->type);
    return (mask & MAY_BE_STRING) && !(mask & MAY_BE_OBJECT) && !ZEND_TYPE_IS_COMPLEX(ai->type) &&
           !ZEND_ARG_USES_STRICT_TYPES();
}

/* Replaces the object in *zv by the string it converts to, the way the
 * callee would convert it. false: the conversion threw (the exception is
 * pending, as it would be from the callee's own parsing). An object that
 * does not convert is left as it is. */
static bool vrex_stringify_object(zval *zv) {
    zend_object *obj = Z_OBJ_P(zv);
    zval tmp;
    if (obj->handlers->cast_object(obj, &tmp, IS_STRING) == SUCCESS && Z_TYPE(tmp) == IS_STRING) {
        zval_ptr_dtor(zv);
        ZVAL_COPY_VALUE(zv, &tmp);
        return true;
    }
    return !EG(exception);
}

/* A command array whose elements hold objects becomes a copy in which
 * they are the strings they convert to (the callee converts them too, so
 * its own conversion then has nothing left to do). false: a conversion
 * threw. */
static bool vrex_stringify_words(zval *arg) {
    bool any = false;
    zval *el;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(arg), el) {
        zval *v = el;
        ZVAL_DEREF(v);
        if (Z_TYPE_P(v) == IS_OBJECT) any = true;
    }
    ZEND_HASH_FOREACH_END();
    if (!any) return true;
    zval copy;
    ZVAL_ARR(&copy, zend_array_dup(Z_ARRVAL_P(arg)));
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL(copy), el) {
        zval *v = el;
        ZVAL_DEREF(v);
        if (Z_TYPE_P(v) != IS_OBJECT) continue;
        zend_string *s = zval_try_get_string_func(v);
        if (!s) {
            zval_ptr_dtor(&copy);
            return false;
        }
        zval_ptr_dtor(el);
        ZVAL_STR(el, s);
    }
    ZEND_HASH_FOREACH_END();
    zval_ptr_dtor(arg);
    ZVAL_COPY_VALUE(arg, &copy);
    return true;
}

/* Text of a scalar array element as PHP converts it; NULL for others. */
static zend_string *vrex_scalar_string(zval *v) {
    ZVAL_DEREF(v);
    return Z_TYPE_P(v) <= IS_STRING ? zval_get_string(v) : NULL;
}

/* The call's arguments as the rules see them. Texts the extension had to
 * make are owned here until the call has been judged. */
typedef struct vrex_call_args {
    uint32_t count;
    const char *text[VREX_PARAM_MAX];
    size_t len[VREX_PARAM_MAX];
    char num[VREX_PARAM_MAX][64];
    zend_string *owned[VREX_PARAM_MAX];
    uint32_t owned_count;
} vrex_call_args;

static void vrex_call_args_add(vrex_call_args *a, const char *text, size_t len) {
    if (a->count >= VREX_PARAM_MAX) return;
    a->text[a->count] = text;
    a->len[a->count] = len;
    a->count++;
}

static void vrex_call_args_add_owned(vrex_call_args *a, zend_string *s) {
    if (a->count >= VREX_PARAM_MAX || a->owned_count >= VREX_PARAM_MAX) {
        zend_string_release(s);
        return;
    }
    a->owned[a->owned_count++] = s;
    vrex_call_args_add(a, ZSTR_VAL(s), ZSTR_LEN(s));
}

static void vrex_call_args_free(vrex_call_args *a) {
    for (uint32_t i = 0; i < a->owned_count; i++) zend_string_release(a->owned[i]);
    a->owned_count = 0;
}

/* "Name: value" lines as mail() builds them from a header array; a value
 * that is an array gives one line per element. */
static void vrex_header_lines(smart_str *out, HashTable *ht) {
    zend_string *key;
    zval *val;
    ZEND_HASH_FOREACH_STR_KEY_VAL(ht, key, val) {
        if (!key) continue; /* mail() refuses numbered headers */
        ZVAL_DEREF(val);
        zval *v;
        if (Z_TYPE_P(val) == IS_STRING) {
            if (out->s) smart_str_appends(out, "\r\n");
            smart_str_append(out, key);
            smart_str_appends(out, ": ");
            smart_str_append(out, Z_STR_P(val));
        } else if (Z_TYPE_P(val) == IS_ARRAY) {
            ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(val), v) {
                ZVAL_DEREF(v);
                if (Z_TYPE_P(v) != IS_STRING) continue;
                if (out->s) smart_str_appends(out, "\r\n");
                smart_str_append(out, key);
                smart_str_appends(out, ": ");
                smart_str_append(out, Z_STR_P(v));
            }
            ZEND_HASH_FOREACH_END();
        }
    }
    ZEND_HASH_FOREACH_END();
}

/* Collects the call's arguments: argument i is slot i; the words of a
 * command array follow the call's own arguments in the slots left.
 * Objects that the callee turns into strings are turned into them here,
 * once, in the call's frame. false: such a conversion threw. */
static bool vrex_collect_args(zend_execute_data *execute_data, const vrex_hook *h,
                              vrex_call_args *a) {
    zend_function *f = EX(func);
    uint32_t n = EX_NUM_ARGS();
    if (n > VREX_PARAM_MAX) n = VREX_PARAM_MAX;
    a->count = 0;
    a->owned_count = 0;
    HashTable *words = NULL;
    for (uint32_t i = 0; i < n; i++) {
        zval *arg = ZEND_CALL_ARG(execute_data, i + 1);
        if (Z_TYPE_P(arg) == IS_OBJECT && vrex_param_converts_objects(f, i) &&
            !vrex_stringify_object(arg))
            return false;
        if (Z_TYPE_P(arg) == IS_ARRAY) {
            vrex_array_use use = vrex_array_use_of(ZSTR_VAL(h->name), i);
            if (use == VREX_ARRAY_WORDS || use == VREX_ARRAY_ENV) {
                if (!vrex_stringify_words(arg)) return false;
                smart_str line = {0};
                bool first = true;
                zend_string *key;
                zval *el;
                ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL_P(arg), key, el) {
                    zend_string *w = vrex_scalar_string(el);
                    if (!first) smart_str_appendc(&line, use == VREX_ARRAY_ENV ? '\n' : ' ');
                    first = false;
                    if (use == VREX_ARRAY_ENV && key) {
                        smart_str_append(&line, key);
                        smart_str_appendc(&line, '=');
                    }
                    if (w) {
                        smart_str_append(&line, w);
                        zend_string_release(w);
                    }
                }
                ZEND_HASH_FOREACH_END();
                vrex_call_args_add_owned(a, line.s ? smart_str_extract(&line) : ZSTR_EMPTY_ALLOC());
                if (use == VREX_ARRAY_WORDS && !words) words = Z_ARRVAL_P(arg);
                continue;
            }
            if (use == VREX_ARRAY_HEADERS) {
                smart_str lines = {0};
                vrex_header_lines(&lines, Z_ARRVAL_P(arg));
                vrex_call_args_add_owned(a,
                                         lines.s ? smart_str_extract(&lines) : ZSTR_EMPTY_ALLOC());
                continue;
            }
        }
        size_t len;
        const char *s = vrex_arg_text(arg, a->num[i], sizeof a->num[i], &len);
        vrex_call_args_add(a, s, len);
    }
    if (words) {
        zval *el;
        ZEND_HASH_FOREACH_VAL(words, el) {
            if (a->count >= VREX_PARAM_MAX) break;
            zend_string *w = vrex_scalar_string(el);
            vrex_call_args_add_owned(a, w ? w : ZSTR_EMPTY_ALLOC());
        }
        ZEND_HASH_FOREACH_END();
    }
    return true;
}

/* The record whose handler was replaced for the function f runs: f itself,
 * or, for a closure made of the function (Closure::fromCallable, strlen(...),
 * ReflectionFunction::getClosure), the record it was copied from, found
 * again by its class and name. */
static zend_ulong vrex_handler_key(const zend_function *f) {
    zend_ulong key = vrex_fn_key(f);
    if (EXPECTED(zend_hash_index_exists(&vx.orig_handlers, key))) return key;
    if (f->type != ZEND_INTERNAL_FUNCTION || !f->common.function_name) return 0;
    const HashTable *table =
        f->common.scope ? &f->common.scope->function_table : CG(function_table);
    const zend_function *orig = zend_hash_find_ptr_lc(table, f->common.function_name);
    if (!orig || orig == f || orig->type != ZEND_INTERNAL_FUNCTION) return 0;
    return vrex_fn_key(orig);
}

static ZEND_NAMED_FUNCTION(vrex_call_handler) {
    zend_function *f = EX(func);
    /* A hooked function's own record: its hook holds the original handler. */
    vrex_hook *h = zend_hash_index_find_ptr(&vx.hooks_by_fn, vrex_fn_key(f));
    zif_handler orig = h ? h->orig : NULL;
    if (UNEXPECTED(!orig)) {
        zend_ulong key = vrex_handler_key(f);
        orig = key ? zend_hash_index_find_ptr(&vx.orig_handlers, key) : NULL;
        if (!orig) {
            zend_throw_error(NULL, "vrex: the handler of %s() is unknown",
                             f->common.function_name ? ZSTR_VAL(f->common.function_name) : "?");
            return;
        }
        h = zend_hash_index_find_ptr(&vx.hooks_by_fn, key);
    }
    if (h && vrex_active()) {
        const char *what = h->call_text;
        vrex_check_result res;
        vrex_call_args args;
        if (!vrex_collect_args(execute_data, h, &args)) {
            vrex_call_args_free(&args);
            return; /* an argument's conversion threw, as the callee's would */
        }
        int act = vrex_judge(h, what, args.text, args.len, args.count,
                             args.count ? args.text[0] : "", args.count ? args.len[0] : 0, &res);
        if (args.owned_count) vrex_call_args_free(&args);
        if (act == VREX_ACT_BLOCK) {
            vrex_throw_blocked(what, &res);
            return;
        }
    }
    orig(execute_data, return_value);
}

/* ---------------------------------------- include, require and eval */

static bool vrex_check_request_block(void) {
    if (!vx.in_request || !vx.request_block) return false;
    vrex_throw_blocked("request", &vx.request_result);
    return true;
}

/* The kind of inclusion under way, from the opcode that asked for it, as an
 * index into vrex_kind_names; -1 for the request's own script. */
static int vrex_include_kind(int type, uint32_t *kind) {
    zend_execute_data *ex = EG(current_execute_data);
    *kind = 0;
    if (!ex) return -1; /* the request's own script */
    if (ex->func && ZEND_USER_CODE(ex->func->type) && ex->opline &&
        ex->opline->opcode == ZEND_INCLUDE_OR_EVAL) {
        *kind = ex->opline->extended_value;
        switch (*kind) {
            case ZEND_INCLUDE_ONCE:
                return VREX_K_INCLUDE_ONCE;
            case ZEND_REQUIRE_ONCE:
                return VREX_K_REQUIRE_ONCE;
            case ZEND_REQUIRE:
                return VREX_K_REQUIRE;
            case ZEND_EVAL:
                return VREX_K_EVAL;
            default:
                return VREX_K_INCLUDE;
        }
    }
    *kind = type == ZEND_REQUIRE ? ZEND_REQUIRE : ZEND_INCLUDE;
    return type == ZEND_REQUIRE ? VREX_K_REQUIRE : VREX_K_INCLUDE;
}

/* Judges an inclusion or eval (a vrex_kind_names index) whose one parameter
 * is text. true: blocked (an Error is thrown). */
static bool vrex_judge_text(int kind, const char *text, size_t len) {
    const vrex_hook *h = vx.kind_hooks[kind];
    if (!h) return false;
    vrex_check_result res;
    const char *what = vrex_kind_names[kind];
    if (vrex_judge(h, what, &text, &len, 1, text, len, &res) != VREX_ACT_BLOCK) return false;
    vrex_throw_blocked(what, &res);
    return true;
}

/* The include opcode whose operand the opcode handler judged last: the
 * file hooks below skip the same inclusion. */
static const zend_op *vrex_include_judged;

static bool vrex_judged_by_opcode(void) {
    zend_execute_data *ex = EG(current_execute_data);
    return vrex_include_judged && ex && ex->func && ZEND_USER_CODE(ex->func->type) &&
           ex->opline == vrex_include_judged;
}

static zend_op_array *vrex_compile_file(zend_file_handle *fh, int type) {
    if (vrex_check_request_block()) return NULL;
    if (vrex_active() && fh && fh->filename && !vrex_judged_by_opcode()) {
        uint32_t kind;
        int k = vrex_include_kind(type, &kind);
        /* include_once/require_once were judged when the file was opened. */
        if (k >= 0 && kind != ZEND_INCLUDE_ONCE && kind != ZEND_REQUIRE_ONCE &&
            vrex_judge_text(k, ZSTR_VAL(fh->filename), ZSTR_LEN(fh->filename)))
            return NULL;
    }
    return vrex_orig_compile_file(fh, type);
}

static zend_result vrex_stream_open(zend_file_handle *fh) {
    if (vrex_active() && fh && fh->filename && !vrex_judged_by_opcode()) {
        uint32_t kind;
        int k = vrex_include_kind(ZEND_INCLUDE, &kind);
        if (k >= 0 && (kind == ZEND_INCLUDE_ONCE || kind == ZEND_REQUIRE_ONCE) &&
            vrex_judge_text(k, ZSTR_VAL(fh->filename), ZSTR_LEN(fh->filename)))
            return FAILURE;
    }
    return vrex_orig_stream_open(fh);
}

static zend_op_array *vrex_compile_string(zend_string *src, const char *filename,
                                          zend_compile_position pos) {
    if (vrex_check_request_block()) return NULL;
    /* Code compiled with no PHP frame is the command line's own (php -r). */
    if (vrex_active() && src && EG(current_execute_data) &&
        vrex_judge_text(VREX_K_EVAL, ZSTR_VAL(src), ZSTR_LEN(src)))
        return NULL;
    return vrex_orig_compile_string(src, filename, pos);
}

/* Every include, include_once, require and require_once passes through this
 * opcode handler before PHP resolves, opens or compiles anything, also when
 * the file comes from opcache (which never calls the compile hook again)
 * and when the inclusion then fails (a data: URL, a missing phar://). The
 * operand is judged as the script wrote it. An object operand is left to
 * the file hooks: converting it here would call its __toString() a second
 * time. eval is judged when its code is compiled (opcache does not cache
 * it). */
static user_opcode_handler_t vrex_prev_include_handler;

static int vrex_include_handler(zend_execute_data *execute_data) {
    const zend_op *opline = EX(opline);
    vrex_include_judged = NULL;
    if (opline->extended_value != ZEND_EVAL && vrex_active()) {
        zval *op = zend_get_zval_ptr(opline, opline->op1_type, &opline->op1, execute_data);
        if (op) ZVAL_DEREF(op);
        zend_string *text = NULL;
        if (op && Z_TYPE_P(op) == IS_STRING) {
            text = zend_string_copy(Z_STR_P(op));
        } else if (op && Z_TYPE_P(op) != IS_OBJECT && Z_TYPE_P(op) != IS_ARRAY) {
            text = zval_get_string(op); /* null, bool and numbers: no side effects */
        }
        if (text) {
            uint32_t kind;
            int k = vrex_include_kind(ZEND_INCLUDE, &kind);
            vrex_include_judged = opline;
            bool blocked = k >= 0 && vrex_judge_text(k, ZSTR_VAL(text), ZSTR_LEN(text));
            zend_string_release(text);
            if (blocked) {
                /* The handler that would have consumed the operand does not run. */
                if (opline->op1_type & (IS_TMP_VAR | IS_VAR)) {
                    zval *owned = EX_VAR(opline->op1.var);
                    zval_ptr_dtor_nogc(owned);
                    ZVAL_UNDEF(owned);
                }
                /* The exception's handler destroys the result of the opcode
                 * that threw; the slot still holds whatever an earlier frame
                 * or temporary left there, so it is emptied first, as the
                 * include handler does when an inclusion fails. */
                if (opline->result_type & (IS_TMP_VAR | IS_VAR))
                    ZVAL_UNDEF(EX_VAR(opline->result.var));
                return ZEND_USER_OPCODE_CONTINUE; /* at the exception's handler */
            }
        }
    }
    return vrex_prev_include_handler ? vrex_prev_include_handler(execute_data)
                                     : ZEND_USER_OPCODE_DISPATCH;
}

/* ---------------------------------------------------- request context */

/* The request variables the engine's environment capture takes, in the
 * order it is given them. */
static const char *const vrex_request_vars[] = {
    "HTTP_HOST",      "SERVER_NAME", "SERVER_PORT",    "REMOTE_ADDR",
    "REQUEST_SCHEME", "SCRIPT_URI",  "SCRIPT_NAME",    "SCRIPT_FILENAME",
    "DOCUMENT_ROOT",  "REQUEST_URI", "REQUEST_METHOD", "QUERY_STRING",
};
#define VREX_REQUEST_VARS (sizeof vrex_request_vars / sizeof vrex_request_vars[0])
enum { VREX_RV_REMOTE_ADDR = 3, VREX_RV_REQUEST_URI = 9, VREX_RV_REQUEST_METHOD = 10 };

/* The value of each request variable as $_SERVER holds it (NULL: absent),
 * whichever way it was found. */
typedef struct vrex_request_values {
    const char *val[VREX_REQUEST_VARS];
    size_t len[VREX_REQUEST_VARS];
} vrex_request_values;

static void vrex_keep(char *dst, size_t size, const char *s, size_t len) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, s, n);
    dst[n] = '\0';
}

/* Hands the values to the engine ("NAME=value", the value up to its first
 * NUL, the whole entry at most VREX_PARAM_VALUE_MAX bytes) and keeps the
 * method, URI and client address for log lines. */
static void vrex_give_request_values(const vrex_request_values *rv) {
    vrex_init_global_server_no_env();
    char entry[VREX_PARAM_VALUE_MAX + 1];
    for (size_t i = 0; i < VREX_REQUEST_VARS; i++) {
        if (!rv->val[i]) continue;
        size_t nlen = strlen(vrex_request_vars[i]);
        memcpy(entry, vrex_request_vars[i], nlen);
        entry[nlen++] = '=';
        size_t room = sizeof entry - 1 - nlen;
        size_t vlen = strnlen(rv->val[i], rv->len[i] < room ? rv->len[i] : room);
        memcpy(entry + nlen, rv->val[i], vlen);
        entry[nlen + vlen] = '\0';
        vrex_add_value_to_global_server(entry, (int32_t)(nlen + vlen));
    }
    static const struct {
        int var;
        char *dst;
        size_t size;
    } kept[] = {
        {VREX_RV_REQUEST_METHOD, vx.req_method, sizeof vx.req_method},
        {VREX_RV_REQUEST_URI, vx.req_uri, sizeof vx.req_uri},
        {VREX_RV_REMOTE_ADDR, vx.req_client, sizeof vx.req_client},
    };
    for (size_t k = 0; k < sizeof kept / sizeof kept[0]; k++) {
        char *dst = kept[k].dst;
        if (rv->val[kept[k].var])
            vrex_keep(dst, kept[k].size, rv->val[kept[k].var], rv->len[kept[k].var]);
        else
            dst[0] = '\0';
    }
}

/* The values from the $_SERVER array. */
static void vrex_values_from_array(HashTable *server, vrex_request_values *rv) {
    for (size_t i = 0; i < VREX_REQUEST_VARS; i++) {
        zval *v = zend_hash_str_find(server, vrex_request_vars[i], strlen(vrex_request_vars[i]));
        if (!v || Z_TYPE_P(v) != IS_STRING) continue;
        rv->val[i] = Z_STRVAL_P(v);
        rv->len[i] = Z_STRLEN_P(v);
    }
}

/* php-fpm registers the request's server variables into $_SERVER (the
 * process environment, then the FastCGI parameters through the input
 * filter) and keeps the parameters as they came until the request ends. */
static bool vrex_fpm_registers(void) {
    if (!sapi_module.name || strcmp(sapi_module.name, "fpm-fcgi") != 0 ||
        !sapi_module.register_server_variables)
        return false;
    const char *order = PG(variables_order);
    return order && (strchr(order, 'S') || strchr(order, 's'));
}

/* The values php-fpm gives $_SERVER, into an array of their own, whatever
 * the script has done to $_SERVER and $_ENV meanwhile: PHP's registration
 * replayed. The new array stands in for $_SERVER while php-fpm fills it
 * (the filter extension writes into $_SERVER itself; php-fpm copies an
 * existing $_SERVER or $_ENV instead of reading its request), then both
 * are put back. */
static void vrex_values_from_fpm(void) {
    zval *globals = PG(http_globals);
    zval server, env, fresh;
    ZVAL_COPY_VALUE(&server, &globals[TRACK_VARS_SERVER]);
    ZVAL_COPY_VALUE(&env, &globals[TRACK_VARS_ENV]);
    ZVAL_UNDEF(&globals[TRACK_VARS_ENV]);
    array_init(&globals[TRACK_VARS_SERVER]);
    sapi_module.register_server_variables(&globals[TRACK_VARS_SERVER]);
    ZVAL_COPY_VALUE(&fresh, &globals[TRACK_VARS_SERVER]);
    ZVAL_COPY_VALUE(&globals[TRACK_VARS_SERVER], &server);
    ZVAL_COPY_VALUE(&globals[TRACK_VARS_ENV], &env);
    vrex_request_values rv = {0};
    if (Z_TYPE(fresh) == IS_ARRAY) vrex_values_from_array(Z_ARRVAL(fresh), &rv);
    vrex_give_request_values(&rv);
    zval_ptr_dtor(&fresh);
}

/* Fills the engine's request environment from the request's server
 * variables as $_SERVER holds them (the FastCGI parameters under php-fpm,
 * the process environment on the command line), and keeps the method, URI
 * and client address for log lines. */
static void vrex_capture_request(bool from_fpm) {
    if (from_fpm) {
        vrex_values_from_fpm();
        return;
    }
    vrex_request_values rv = {0};
    zend_is_auto_global(ZSTR_KNOWN(ZEND_STR_AUTOGLOBAL_SERVER));
    zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
    if (Z_TYPE_P(server) != IS_ARRAY) {
        vx.req_method[0] = vx.req_uri[0] = vx.req_client[0] = '\0';
        vrex_init_global_server();
        return;
    }
    vrex_values_from_array(Z_ARRVAL_P(server), &rv);
    vrex_give_request_values(&rv);
}

/* The captured environment and the request part of the prepared buffer. */
static void vrex_fill_request_env(bool from_fpm) {
    vx.env_filled = true;
    vrex_capture_request(from_fpm);
    vrex_clear_prepared_buffer();
    vrex_func_params *env = vrex_get_global_server();
    for (vrex_func_param *p = env ? env->first : NULL; p; p = p->next) {
        if (p->value && vrex_add_prepared_buffer_req_data(p->value) < 0) break;
    }
    vrex_fix_prepared_buffer();
}

/* No rule reads the request environment: log lines and the debug log do.
 * Under php-fpm it is read when first needed, from php-fpm itself, so that
 * a request that logs nothing never pays for it. Elsewhere $_SERVER is the
 * source, which the script may change: it is read at request start. */
static void vrex_start_request_env(void) {
    if (vrex_fpm_registers()) {
        vx.env_pending = true;
        return;
    }
    vx.env_pending = false;
    vrex_fill_request_env(false);
}

static void vrex_need_request_env(void) {
    if (!vx.env_pending) return;
    vx.env_pending = false;
    vrex_fill_request_env(true);
}

/* -------------------------------------------------- engine settings */

/* Hands the settings that choose the database to the engine. */
static void vrex_apply_load_settings(void) {
    const char *want = VREX_G(data_root) ? VREX_G(data_root) : "";
    snprintf(vx.data_root, sizeof vx.data_root, "%s", want);
    if (*want) vrex_set_data_root(want);
    const char *root = vrex_nz(vrex_get_data_root());
    snprintf(vx.primary_v2, sizeof vx.primary_v2, "%ssigs/PA_RULES_VERSION/.rules.v2", root);
    snprintf(vx.secondary_v2, sizeof vx.secondary_v2, "%s.rules.v2", root);
    vrex_pd_set_v2_database_paths(vx.primary_v2, vx.secondary_v2);
    snprintf(vx.app_name, sizeof vx.app_name, "%s", VREX_G(app_name) ? VREX_G(app_name) : "");
    vrex_set_exclude_list_opt(VREX_G(exclude_list) ? 1 : 0);
}

/* The settings as they are now differ from those the database was loaded
 * with: a php-fpm pool set its own vrex.data_root or vrex.app_name
 * (php_admin_value) after the master loaded the extension. */
static bool vrex_load_settings_changed(void) {
    const char *root = VREX_G(data_root) ? VREX_G(data_root) : "";
    const char *app = VREX_G(app_name) ? VREX_G(app_name) : "";
    return strcmp(root, vx.data_root) != 0 || strcmp(app, vx.app_name) != 0;
}

/* Loads the database with the settings in force now and hooks what it
 * names once the function tables are complete. */
static void vrex_start_engine(const char *what) {
    if (vx.loaded) {
        vrex_unhook_all();
        vrex_give_script(NULL, 0);
        vrex_free_global_copy();
        vx.loaded = false;
    }
    vx.stamp_valid = false;
    vx.failure_logged = false;
    vx.exclude_checked = false;
    vrex_apply_load_settings();
    vrex_find_malware_default();
    int rc = vrex_load();
    if (rc != 0) vrex_report_failure(what, rc, vrex_unchecked);
    vx.checked_once = true;
    vx.last_check_s = vrex_now_s();
    vx.engine_ready = true;
    if (vx.hooks_wanted) vrex_hook_all();
}

/* -------------------------------------------------------------- settings */

/* Every setting once: its field in the globals (the setting is "vrex."
 * followed by it), its default, what it accepts and its update handler. The
 * default is also the value kept when a setting is given something it does
 * not accept: every default is the safer choice (checking and blocking on). */
#define VREX_SETTINGS(X)                                                            \
    X(enable, "1", BOOL, NULL, OnUpdateVrexBool)                                    \
    X(data_root, "", TEXT, NULL, OnUpdateString)                                    \
    X(app_name, "", TEXT, NULL, OnUpdateString)                                     \
    X(mode, "block", WORD, "block|log", OnUpdateVrexMode)                           \
    X(on_limit, "block", WORD, "block|allow", OnUpdateVrexOnLimit)                  \
    X(log_calls, "0", BOOL, NULL, OnUpdateVrexBool)                                 \
    X(debug_log, "", TEXT, NULL, OnUpdateString)                                    \
    X(reload_interval, "10", LONG, NULL, OnUpdateVrexLong)                          \
    X(reload_trial, "1", BOOL, NULL, OnUpdateVrexBool)                              \
    X(malware_dir, "", TEXT, NULL, OnUpdateString)                                  \
    X(exclude_list, "1", BOOL, NULL, OnUpdateVrexBool)                              \
    X(min_level, "0", LONG, NULL, OnUpdateVrexLong)                                 \
    X(group_id, "0", LONG, NULL, OnUpdateVrexLong)                                  \
    X(queue_threshold, "2", LONG, NULL, OnUpdateVrexLong)                           \
    X(current_script, "request", WORD, "request|caller", OnUpdateVrexCurrentScript) \
    X(log_target, "error_log", WORD, "error_log|syslog", OnUpdateVrexLogTarget)     \
    X(log_arg_length, "128", LONG, NULL, OnUpdateVrexLong)                          \
    X(log_repeat_seconds, "60", LONG, NULL, OnUpdateVrexLong)

/* What a setting accepts: TEXT any text (paths, names), the others are
 * checked when set. */
typedef enum { VREX_SET_BOOL, VREX_SET_LONG, VREX_SET_WORD, VREX_SET_TEXT } vrex_setting_kind;
typedef struct vrex_setting {
    const char *name;
    vrex_setting_kind kind;
    const char *accepted; /* VREX_SET_WORD: the words, "|" between them */
    const char *safe;
} vrex_setting;

#define VREX_SETTING_ROW(field, def, kind, accepted, handler) \
    {"vrex." #field, VREX_SET_##kind, accepted, def},
static const vrex_setting vrex_settings[] = {VREX_SETTINGS(VREX_SETTING_ROW)};
#undef VREX_SETTING_ROW

static bool vrex_word_in(const char *words, const char *w, size_t len) {
    for (const char *p = words; *p;) {
        const char *bar = strchr(p, '|');
        size_t n = bar ? (size_t)(bar - p) : strlen(p);
        if (n == len && strncasecmp(p, w, n) == 0) return true;
        if (!bar) break;
        p = bar + 1;
    }
    return false;
}

static bool vrex_setting_ok(const vrex_setting *def, const zend_string *v) {
    const char *s = ZSTR_VAL(v);
    size_t len = ZSTR_LEN(v);
    switch (def->kind) {
        case VREX_SET_BOOL:
            return len == 0 || vrex_word_in("0|1|on|off|yes|no|true|false", s, len);
        case VREX_SET_LONG: {
            size_t i = (len > 0 && s[0] == '-') ? 1 : 0;
            if (i == len || len - i > 18) return false;
            for (; i < len; i++)
                if (s[i] < '0' || s[i] > '9') return false;
            return true;
        }
        case VREX_SET_WORD:
            return vrex_word_in(def->accepted, s, len);
        case VREX_SET_TEXT:
            return true;
    }
    return false;
}

/* The value to use for a setting: new_value when the setting accepts it;
 * otherwise one warning naming the setting, what it accepts and the value
 * kept, and that value (a persistent string that lives as long as the
 * process: the globals keep pointers into it). */
static zend_string *vrex_checked_value(zend_ini_entry *entry, zend_string *new_value) {
    static zend_string *safe_values[sizeof vrex_settings / sizeof vrex_settings[0]];
    for (size_t i = 0; i < sizeof vrex_settings / sizeof vrex_settings[0]; i++) {
        const vrex_setting *def = &vrex_settings[i];
        if (!zend_string_equals_cstr(entry->name, def->name, strlen(def->name))) continue;
        if (vrex_setting_ok(def, new_value)) return new_value;
        const char *accepted = def->kind == VREX_SET_BOOL   ? "1|0|on|off|yes|no|true|false"
                               : def->kind == VREX_SET_LONG ? "a whole number"
                                                            : def->accepted;
        vrex_log(LOG_WARNING, "vrex: %s=\"%s\" is not accepted (accepted: %s); %s=%s is used",
                 def->name, ZSTR_VAL(new_value), accepted, def->name, def->safe);
        if (!safe_values[i]) safe_values[i] = zend_string_init(def->safe, strlen(def->safe), 1);
        return safe_values[i];
    }
    return new_value;
}

static ZEND_INI_MH(OnUpdateVrexBool) {
    return OnUpdateBool(entry, vrex_checked_value(entry, new_value), mh_arg1, mh_arg2, mh_arg3,
                        stage);
}

static ZEND_INI_MH(OnUpdateVrexLong) {
    return OnUpdateLong(entry, vrex_checked_value(entry, new_value), mh_arg1, mh_arg2, mh_arg3,
                        stage);
}

static ZEND_INI_MH(OnUpdateVrexMode) {
    new_value = vrex_checked_value(entry, new_value);
    VREX_G(block) = !zend_string_equals_literal_ci(new_value, "log");
    return OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

static ZEND_INI_MH(OnUpdateVrexCurrentScript) {
    new_value = vrex_checked_value(entry, new_value);
    VREX_G(script_is_caller) = zend_string_equals_literal_ci(new_value, "caller");
    return OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

static ZEND_INI_MH(OnUpdateVrexLogTarget) {
    new_value = vrex_checked_value(entry, new_value);
    VREX_G(log_to_syslog) = zend_string_equals_literal_ci(new_value, "syslog");
    return OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

/* What a regex that reaches PCRE's match or recursion limit counts as: block
 * (a match of the rule being tried) or allow (no match). */
static ZEND_INI_MH(OnUpdateVrexOnLimit) {
    new_value = vrex_checked_value(entry, new_value);
    vrex_set_on_limit(zend_string_equals_literal_ci(new_value, "allow") ? VREX_ON_LIMIT_ALLOW
                                                                        : VREX_ON_LIMIT_BLOCK);
    return OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

/* A boolean setting is shown as On/Off by phpinfo(); the others as given. */
#define VREX_INI_BOOL(field, def, handler)                                                      \
    STD_PHP_INI_BOOLEAN("vrex." #field, def, PHP_INI_SYSTEM, handler, field, zend_vrex_globals, \
                        vrex_globals)
#define VREX_INI_ENTRY(field, def, handler)                                                   \
    STD_PHP_INI_ENTRY("vrex." #field, def, PHP_INI_SYSTEM, handler, field, zend_vrex_globals, \
                      vrex_globals)
#define VREX_INI_LONG VREX_INI_ENTRY
#define VREX_INI_WORD VREX_INI_ENTRY
#define VREX_INI_TEXT VREX_INI_ENTRY
#define VREX_INI_ROW(field, def, kind, accepted, handler) VREX_INI_##kind(field, def, handler)

PHP_INI_BEGIN()
VREX_SETTINGS(VREX_INI_ROW)
PHP_INI_END()

/* The malware directory is recorded by address: keep our own copy and
 * hand it over again only when the setting changes. */
static void vrex_apply_malware_dir(void) {
    const char *want = VREX_G(malware_dir) ? VREX_G(malware_dir) : "";
    if (!*want) want = vx.malware_default;
    if (vx.malware_dir_set && strcmp(want, vx.malware_dir) == 0) return;
    snprintf(vx.malware_dir, sizeof vx.malware_dir, "%s", want);
    vx.malware_dir_set = true;
    vrex_set_malware_directory_config(vx.malware_dir[0] ? vx.malware_dir : NULL);
}

/* ----------------------------------------------------- module lifecycle */

static PHP_GINIT_FUNCTION(vrex) {
#if defined(COMPILE_DL_VREX) && defined(ZTS)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    memset(vrex_globals, 0, sizeof *vrex_globals);
}

PHP_MINIT_FUNCTION(vrex) {
    bool late = php_get_module_initialized();
    if (late && type == MODULE_TEMPORARY) {
        /* dl(): the hooks would outlive the request that unloads the module. */
        php_error_docref(NULL, E_WARNING,
                         "vrex cannot be loaded with dl(): load it with extension=vrex.so in "
                         "php.ini, or php_admin_value[extension] in a php-fpm pool");
        return FAILURE;
    }
    REGISTER_INI_ENTRIES();
    if (!VREX_G(enable)) return SUCCESS;

    memset(&vx, 0, sizeof vx);
    zend_hash_init(&vx.hooks, 64, NULL, vrex_hook_dtor, 1);
    zend_hash_init(&vx.hooks_by_fn, 64, NULL, NULL, 1);
    zend_hash_init(&vx.orig_handlers, 64, NULL, NULL, 1);
    zend_hash_init(&vx.script_names, 64, NULL, vrex_script_name_dtor, 1);
    vx.started = true;

    vrex_orig_compile_file = zend_compile_file;
    zend_compile_file = vrex_compile_file;
    vrex_orig_compile_string = zend_compile_string;
    zend_compile_string = vrex_compile_string;
    vrex_orig_stream_open = zend_stream_open_function;
    zend_stream_open_function = vrex_stream_open;
    vrex_prev_include_handler = zend_get_user_opcode_handler(ZEND_INCLUDE_OR_EVAL);
    zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, vrex_include_handler);

    if (late) {
        /* php-fpm loads a pool's php_admin_value[extension] in each worker
         * after PHP's startup: the pool's vrex.* values are set only after
         * this, no post-startup callback follows, and PHP calls the
         * request hooks only of modules it knew at startup. The request
         * hooks are registered here; the database is loaded and the
         * functions hooked at the first request. The loader calls the
         * request start once right away, outside any request. */
        vx.late_start = true;
        vx.skip_rinit = true;
        vx.hooks_wanted = true;
        zend_collect_module_handlers();
        return SUCCESS;
    }
    vrex_start_engine("load");
    /* Functions of extensions that start after this one exist only once
     * startup is over. */
    vrex_orig_post_startup = zend_post_startup_cb;
    zend_post_startup_cb = vrex_post_startup;
    return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(vrex) {
    if (vx.started) {
        if (zend_compile_file == vrex_compile_file) zend_compile_file = vrex_orig_compile_file;
        if (zend_compile_string == vrex_compile_string)
            zend_compile_string = vrex_orig_compile_string;
        if (zend_stream_open_function == vrex_stream_open)
            zend_stream_open_function = vrex_orig_stream_open;
        if (zend_get_user_opcode_handler(ZEND_INCLUDE_OR_EVAL) == vrex_include_handler)
            zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, vrex_prev_include_handler);
        vrex_unhook_all();
        vrex_give_script(NULL, 0);
        vrex_free_global_copy();
        vx.loaded = false;
        vrex_free_exclude_list();
        vrex_set_malware_directory_config(NULL);
        vrex_clean_global_server();
        zend_hash_destroy(&vx.hooks);
        zend_hash_destroy(&vx.hooks_by_fn);
        zend_hash_destroy(&vx.orig_handlers);
        zend_hash_destroy(&vx.script_names);
        vx.started = false;
    }
    UNREGISTER_INI_ENTRIES();
    return SUCCESS;
}

/* Makes the requested script the engine's current script. The same script
 * as at the last request start, with the same database, is current still
 * (request end leaves it): neither its interned name nor the engine's
 * selection of its whitelist entry is looked up again. */
static void vrex_start_script(const char *script) {
    if (!script || !*script) {
        vx.request_script = NULL;
        vx.rinit_script = NULL;
        vrex_give_script(NULL, 1);
        return;
    }
    size_t len = strlen(script);
    if (vx.rinit_script && vx.rinit_script_len == len &&
        vx.rinit_script_generation == vx.db_generation && vx.script_given == vx.rinit_script &&
        memcmp(vx.rinit_script, script, len) == 0) {
        vx.request_script = vx.rinit_script;
        return;
    }
    vx.request_script = vrex_intern_script(script, len);
    vrex_give_script(vx.request_script, 1);
    vx.rinit_script = vx.request_script;
    vx.rinit_script_len = len;
    vx.rinit_script_generation = vx.db_generation;
}

/* The request-start check of the requested script. Its verdict depends on
 * nothing but the script's name, the database and the settings (at request
 * start there are no parameters, the operation trail is empty), so it is
 * kept per interned script and database generation and reused. Not while
 * the engine times rules or the debug log asks for every verdict's work. */
static void vrex_request_start_check(const char *script, vrex_check_result *res) {
    vrex_call call = vrex_call_for(VREX_CALL_REQUEST_START);
    bool keep = vx.request_script && !vrex_debug_prefix() && !vrex_counter_saver_is_active();
    int on_limit = vrex_get_on_limit();
    if (keep) {
        for (size_t i = 0; i < VREX_RINIT_MEMO; i++) {
            const vrex_rinit_memo *m = &vx.rinit_memo[i];
            if (m->script == vx.request_script && m->generation == vx.db_generation &&
                m->min_level == call.min_level && m->group_id == call.group_id &&
                m->options == call.options && m->on_limit == on_limit) {
                *res = m->result;
                return;
            }
        }
    }
    call.subject = script;
    call.subject_len = strlen(script);
    vrex_judge_call(&call, res);
    if (!keep) return;
    vrex_rinit_memo *m = &vx.rinit_memo[vx.rinit_memo_next];
    vx.rinit_memo_next = (vx.rinit_memo_next + 1) % VREX_RINIT_MEMO;
    m->script = vx.request_script;
    m->generation = vx.db_generation;
    m->min_level = call.min_level;
    m->group_id = call.group_id;
    m->options = call.options;
    m->on_limit = on_limit;
    m->result = *res;
}

PHP_RINIT_FUNCTION(vrex) {
#if defined(COMPILE_DL_VREX) && defined(ZTS)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    if (!vx.started) return SUCCESS;
    if (vx.skip_rinit) {
        vx.skip_rinit = false;
        return SUCCESS;
    }
    vx.request_block = 0;
    memset(&vx.request_result, 0, sizeof vx.request_result);
    /* vrex.enable=0 in a pool whose master loaded the extension. */
    if (!VREX_G(enable)) return SUCCESS;
    if (!vx.engine_ready) {
        vrex_start_engine("load");
    } else if (vrex_load_settings_changed()) {
        vrex_start_engine("load");
    } else if (vrex_maybe_reload()) {
        vx.exclude_checked = false;
    }
    if (!vx.loaded) {
        /* Never quietly unprotected: every request without a database says so. */
        if (!vx.failure_logged_now)
            vrex_log(LOG_ERR,
                     "vrex: no rules database is loaded from %s; this request is not checked",
                     vrex_nz(vrex_get_data_root()));
        vx.failure_logged_now = false;
        return SUCCESS;
    }
    vx.failure_logged_now = false;
    vx.in_request = true;

    vrex_reset_logger_rce();
    const char *script = SG(request_info).path_translated;
    vrex_start_script(script);

    vrex_start_request_env();
    vrex_queue_buffer_init(VREX_G(queue_threshold) > 0 ? (uint64_t)VREX_G(queue_threshold) : 0);

    vrex_apply_malware_dir();
    vrex_set_exclude_list_opt(VREX_G(exclude_list) ? 1 : 0);
    /* The exclude list is looked at when the database is (a changed file
     * is read again), not at every request. */
    if (VREX_G(exclude_list) && !vx.exclude_checked) {
        vrex_load_exclude_list(vrex_nz(vrex_get_data_root()));
        vx.exclude_checked = true;
    }

    vrex_check_result res;
    vrex_request_start_check(script ? script : "", &res);
    if (vrex_apply(&res, "request", NULL) == VREX_ACT_BLOCK) {
        vx.request_block = 1;
        vx.request_result = res;
    }
    return SUCCESS;
}

/* Runs after every module's request shutdown and after the executor is
 * gone, so that calls made by other modules' shutdown code are still
 * judged in this request's context. */
static ZEND_MODULE_POST_ZEND_DEACTIVATE_D(vrex) {
    if (!vx.started) return SUCCESS;
    if (vx.in_request) {
        vx.env_pending = false;
        /* The requested script stays current (see vrex_start_script). */
        if (vx.script_given != vx.rinit_script) vrex_give_script(NULL, 0);
        /* What this request filled is emptied for the next one. */
        if (vx.slots_used) vrex_free_func_params_new();
        if (vx.env_filled) {
            vrex_clean_global_server();
            vrex_clear_prepared_buffer();
        }
        vx.slots_used = vx.env_filled = false;
    }
    vx.in_request = false;
    vx.request_block = 0;
    return SUCCESS;
}

PHP_MINFO_FUNCTION(vrex) {
    char buf[64];
    php_info_print_table_start();
    php_info_print_table_header(2, "vrex support", vx.started ? "enabled" : "disabled");
    php_info_print_table_row(2, "Version", PHP_VREX_VERSION);
    if (vx.started) {
        php_info_print_table_row(2, "Data root", vrex_nz(vrex_get_data_root()));
        php_info_print_table_row(2, "Rules database",
                                 vx.loaded ? vrex_nz(vrex_get_current_db_path()) : "not loaded");
        snprintf(buf, sizeof buf, "%d", vrex_get_database_version());
        php_info_print_table_row(2, "Database version", buf);
        snprintf(buf, sizeof buf, "%u", zend_hash_num_elements(&vx.hooks_by_fn));
        php_info_print_table_row(2, "Hooked functions", buf);
        snprintf(buf, sizeof buf, "%llu", (unsigned long long)vx.reloads);
        php_info_print_table_row(2, "Reloads", buf);
    }
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

/* ------------------------------------------------------ userland API */

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vrex_status, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

/* vrex_status(): what the extension has loaded and done in this process. */
PHP_FUNCTION(vrex_status) {
    ZEND_PARSE_PARAMETERS_NONE();
    array_init(return_value);
    add_assoc_bool(return_value, "enabled", vx.started);
    add_assoc_bool(return_value, "loaded", vx.loaded);
    add_assoc_string(return_value, "mode", VREX_G(block) ? "block" : "log");
    if (!vx.started) return;
    add_assoc_string(return_value, "data_root", (char *)vrex_nz(vrex_get_data_root()));
    add_assoc_string(return_value, "database",
                     vx.loaded ? (char *)vrex_nz(vrex_get_current_db_path()) : "");
    add_assoc_long(return_value, "version", vx.loaded ? vrex_get_database_version() : -1);
    add_assoc_long(return_value, "signature", vx.loaded ? (zend_long)vrex_get_current_db_sig() : 0);
    add_assoc_long(return_value, "hooked_functions", zend_hash_num_elements(&vx.hooks_by_fn));
    add_assoc_long(return_value, "names", zend_hash_num_elements(&vx.hooks));
    add_assoc_long(return_value, "reloads", (zend_long)vx.reloads);
    add_assoc_long(return_value, "reload_failures", (zend_long)vx.reload_failures);
    add_assoc_long(return_value, "blocked_calls", (zend_long)vx.blocked_calls);
    add_assoc_long(return_value, "logged_calls", (zend_long)vx.logged_calls);
    const char *trail = vrex_queue_buffer_string();
    add_assoc_string(return_value, "trail", trail ? (char *)trail : "");
}

static const zend_function_entry vrex_functions[] = {PHP_FE(vrex_status, arginfo_vrex_status)
                                                         PHP_FE_END};

zend_module_entry vrex_module_entry = {STANDARD_MODULE_HEADER,
                                       "vrex",
                                       vrex_functions,
                                       PHP_MINIT(vrex),
                                       PHP_MSHUTDOWN(vrex),
                                       PHP_RINIT(vrex),
                                       NULL,
                                       PHP_MINFO(vrex),
                                       PHP_VREX_VERSION,
                                       PHP_MODULE_GLOBALS(vrex),
                                       PHP_GINIT(vrex),
                                       NULL,
                                       ZEND_MODULE_POST_ZEND_DEACTIVATE_N(vrex),
                                       STANDARD_MODULE_PROPERTIES_EX};

#ifdef COMPILE_DL_VREX
ZEND_GET_MODULE(vrex)
#endif
