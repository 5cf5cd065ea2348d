// The debug log: one append-only text file per process, "<prefix>.<pid>",
// opened, appended to and closed again for every fragment.
#include "diagnostics/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "context/params.h"
#include "util/unique_fd.h"
#include "vrex.h"

namespace {

constexpr int kNameSize = VREX_PATH_MAX;
constexpr int kMessageSize = 16000;
// Any mode other than the three named ones ends a line; this is the one used.
constexpr int kLogEnd = 3;

void system_clock(timeval *tv) { gettimeofday(tv, nullptr); }

vrex::wall_clock_fn g_clock = system_clock;

const char *or_empty(const char *s) { return s ? s : ""; }

}  // namespace

namespace vrex {

void debug_log_set_clock(wall_clock_fn clock) { g_clock = clock ? clock : system_clock; }

}  // namespace vrex

namespace vrex {

int write_debug_log_v(const char *prefix, int mode, const char *format, va_list args) {
    if (!prefix || !format) return 0;
    char name[kNameSize];
    const int name_len =
        std::snprintf(name, sizeof name, "%s.%d", prefix, static_cast<int>(getpid()));
    // A name that does not fit would name some other file: nothing is written.
    if (name_len < 0 || name_len >= kNameSize) return 0;
    // The log holds call arguments (session tokens, passwords): only the
    // worker's own user may read it.
    vrex::unique_fd fd(::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return 0;
    vrex::unique_file file(::fdopen(fd.get(), "a"));
    if (!file) return 0;
    fd.release();

    timeval tv{};
    g_clock(&tv);
    const long long seconds = static_cast<long long>(tv.tv_sec);
    const long long millis = static_cast<long long>(tv.tv_usec / 1000);

    char message[kMessageSize];
    const int message_len = std::vsnprintf(message, sizeof message, format, args);
    if (message_len < 0) message[0] = '\0';

    switch (mode) {
        case VREX_LOG_PLAIN:
            std::fprintf(file.get(), "%s", message);
            break;
        case VREX_LOG_LINE:
            std::fprintf(file.get(), "[%lld.%lld] %s\n", seconds, millis, message);
            break;
        case VREX_LOG_START:
            std::fprintf(file.get(), "[%lld.%lld] %s", seconds, millis, message);
            break;
        default:
            std::fprintf(file.get(), "%s\n", message);
            break;
    }
    return 0;
}

int write_debug_log(const char *prefix, int mode, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int written = write_debug_log_v(prefix, mode, format, args);
    va_end(args);
    return written;
}

void print_params(const vrex_func_params *list, const char *function_name, const char *prefix) {
    if (!list || !prefix) return;
    write_debug_log(prefix, VREX_LOG_START, "FUNC PARAMS %s:", or_empty(function_name));
    for (const vrex_func_param *n = list->first; n; n = n->next)
        write_debug_log(prefix, VREX_LOG_PLAIN, "%s,", or_empty(n->value));
    write_debug_log(prefix, kLogEnd, "%s", "");
}

void print_params_new(const char *function_name, const char *prefix) {
    const int n = vrex_param_count();
    if (n == 0 || !prefix) return;
    write_debug_log(prefix, VREX_LOG_START, "FUNC PARAMS %s:", or_empty(function_name));
    for (int i = 0; i < n; ++i) write_debug_log(prefix, VREX_LOG_PLAIN, "%s,", vrex_param_value(i));
    write_debug_log(prefix, kLogEnd, "%s", "");
}

}  // namespace vrex
