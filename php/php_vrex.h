/* The vrex PHP extension: request protection on the vrex rules engine. */
#ifndef PHP_VREX_H
#define PHP_VREX_H

extern zend_module_entry vrex_module_entry;
#define phpext_vrex_ptr &vrex_module_entry

#define PHP_VREX_VERSION "1.0.0"

#ifdef ZTS
/* The engine keeps one database, one current call and one request per
 * process; a thread-safe PHP would share all of it between threads. */
#error "vrex supports only non-thread-safe (NTS) builds of PHP"
#endif

ZEND_BEGIN_MODULE_GLOBALS(vrex)
bool enable;
char *data_root;
char *app_name;
char *mode;
bool block;
char *on_limit;
bool log_calls;
char *debug_log;
zend_long reload_interval;
bool reload_trial;
char *malware_dir;
bool exclude_list;
zend_long min_level;
zend_long group_id;
zend_long queue_threshold;
char *current_script;
bool script_is_caller;
char *log_target;
bool log_to_syslog;
zend_long log_arg_length;
zend_long log_repeat_seconds;
ZEND_END_MODULE_GLOBALS(vrex)

ZEND_EXTERN_MODULE_GLOBALS(vrex)
#define VREX_G(v) (vrex_globals.v)

#endif /* PHP_VREX_H */
