// Per-call and per-request costs of the call context, each against a
// baseline measured in the same run:
//  - the environment name test (perfect hash) against a linear scan of the
//    21 names with strncmp, over a realistic environment;
//  - appending ten parameters to the fixed slots against ten memcpy calls
//    of the same bytes;
//  - recording an operation letter in the queue buffer against writing the
//    same two bytes into a plain array;
//  - recording a rule time in the counter saver against one clock read.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "vrex.h"

namespace {

// Order matters to the linear scan: an entry naming HTTP_HOST is found at the first comparison,
// QUERY_STRING at the twentieth, and an entry with no match costs all 21.
const char *const kNames[] = {
    "HTTP_HOST",           "SERVER_NAME",        "SERVER_PORT",         "REMOTE_ADDR",
    "REQUEST_SCHEME",      "SCRIPT_URI",         "SCRIPT_NAME",         "PHPE_SCRIPT_URI",
    "PHPE_DOCUMENT_ROOT",  "HTTP_REPEATER_HASH", "HTTP_TEST_SUITE",     "SCRIPT_FILENAME",
    "DOCUMENT_ROOT",       "REQUEST_URI",        "PHPE_REQUEST_METHOD", "PHPE_REQUEST_URI",
    "PHPE_REQUEST_SCHEME", "REQUEST_METHOD",     "PHPE_SERVER_NAME",    "QUERY_STRING",
    "HTTP_JENKINS_JOB",
};

// A typical environment of a PHP worker behind a web server.
std::vector<std::string> environment() {
    // Of these 30 entries 11 carry a name from kNames and 19 don't, so the linear scan runs to its
    // end for nearly two thirds of them. Changing the mix shifts the baseline.
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=/var/www",
            "USER=www-data",
            "HTTP_HOST=example.org",
            "HTTP_USER_AGENT=Mozilla/5.0 (X11; Linux x86_64)",
            "HTTP_ACCEPT=text/html,application/xhtml+xml",
            "HTTP_ACCEPT_LANGUAGE=en-US,en;q=0.5",
            "HTTP_ACCEPT_ENCODING=gzip, deflate, br",
            "HTTP_CONNECTION=keep-alive",
            "HTTP_COOKIE=session=abc123",
            "SERVER_SOFTWARE=nginx/1.22.1",
            "SERVER_NAME=example.org",
            "SERVER_ADDR=10.0.0.2",
            "SERVER_PORT=443",
            "REMOTE_ADDR=203.0.113.7",
            "REMOTE_PORT=51234",
            "DOCUMENT_ROOT=/var/www/html",
            "REQUEST_SCHEME=https",
            "SCRIPT_FILENAME=/var/www/html/index.php",
            "SCRIPT_NAME=/index.php",
            "REQUEST_URI=/index.php?p=1",
            "QUERY_STRING=p=1",
            "REQUEST_METHOD=GET",
            "SERVER_PROTOCOL=HTTP/2.0",
            "GATEWAY_INTERFACE=CGI/1.1",
            "CONTENT_TYPE=",
            "CONTENT_LENGTH=",
            "FCGI_ROLE=RESPONDER",
            "PHP_SELF=/index.php",
            "REQUEST_TIME=1700000000"};
}

// Returns 1 when the part of entry before '=' is exactly one of kNames: HTTP_HOST=example.org is
// looked up by its first 9 bytes. An entry without '=' is taken whole.
int linear_need_save(const char *entry, int len) {
    const char *eq = static_cast<const char *>(std::memchr(entry, '=', len));
    const std::size_t n = eq ? static_cast<std::size_t>(eq - entry) : static_cast<std::size_t>(len);
    // The length test comes first because strncmp over n bytes alone would accept a prefix: an
    // entry HTTP=1 (n = 4) would match HTTP_HOST.
    for (const char *name : kNames)
        if (std::strlen(name) == n && std::strncmp(name, entry, n) == 0) return 1;
    return 0;
}

// The environment is built before the timed loop, and one iteration tests all its entries, so the
// reported time is per environment, not per name.
void BM_EnvNameLinearBaseline(benchmark::State &state) {
    const auto env = environment();
    for (auto _ : state) {
        int hits = 0;
        for (const auto &e : env) hits += linear_need_save(e.c_str(), static_cast<int>(e.size()));
        // The hits are summed and handed to DoNotOptimize so that the compiler can't drop the
        // lookups.
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_EnvNameLinearBaseline);

void BM_EnvNamePerfectHash(benchmark::State &state) {
    const auto env = environment();
    for (auto _ : state) {
        int hits = 0;
        for (const auto &e : env)
            hits += vrex_need_save_env_variable(e.c_str(), static_cast<int32_t>(e.size()));
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_EnvNamePerfectHash);

// Built once and shared by both parameter benchmarks, so they copy the same bytes. The empty
// string and the 300-byte one cover the two ends of the length range.
const std::vector<std::string> &call_params() {
    static const std::vector<std::string> params = {
        "/var/www/html/wp-content/uploads/2024/01/image.png",
        "rb",
        "1",
        "0",
        "",
        std::string(300, 'p'),
        "http://example.org/feed",
        "GET",
        "x",
        "y"};
    return params;
}

void BM_ParamsMemcpyBaseline(benchmark::State &state) {
    // The copies below check no bounds: call_params() must hold at most 10 strings of at most 1026
    // bytes, which leaves room for the terminator.
    static char slots[10][1027];
    const auto &params = call_params();
    for (auto _ : state) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            std::memcpy(slots[i], params[i].data(), params[i].size());
            slots[i][params[i].size()] = '\0';
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ParamsMemcpyBaseline);

void BM_ParamsFixedSlots(benchmark::State &state) {
    const auto &params = call_params();
    for (auto _ : state) {
        // The reset is inside the timed loop, so each iteration appends to a freshly reset list
        // and the reset's cost is part of the result.
        vrex_free_func_params_new();
        for (const auto &p : params) vrex_add_func_param_new(p.data(), p.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ParamsFixedSlots);

void BM_QueueArrayBaseline(benchmark::State &state) {
    static char trail[VREX_QUEUE_CAPACITY];
    std::size_t pos = 0;
    char letter = 'a';
    for (auto _ : state) {
        trail[pos] = letter;
        trail[pos + 1] = '|';
        // Wraps early enough that pos + 1 stays inside the array: with a capacity of 10, pos would
        // go 0, 2, 4, 6 and back to 0.
        pos = (pos + 2) % (VREX_QUEUE_CAPACITY - 2);
        letter = letter == 'a' ? 'b' : 'a';
        // Exposes the array's address, so that ClobberMemory forces the two stores to be made in
        // each iteration.
        benchmark::DoNotOptimize(trail);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_QueueArrayBaseline);

void BM_QueueBufferAdd(benchmark::State &state) {
    // Done once, outside the timing; the loop then keeps adding to the same buffer, with the
    // letters alternating as in the baseline.
    vrex_queue_buffer_init(2);
    char letter = 'a';
    for (auto _ : state) {
        vrex_queue_buffer_add(letter);
        letter = letter == 'a' ? 'b' : 'a';
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_QueueBufferAdd);

void BM_ClockBaseline(benchmark::State &state) {
    for (auto _ : state) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockBaseline);

void BM_CounterSaverAddRule(benchmark::State &state) {
    // The saver's state outlives this function, so it is switched on and reset before the loop and
    // switched off after it, lest it stay active for later benchmarks.
    vrex_counter_saver_set_active(1, 1);
    vrex_counter_saver_reset();
    uint32_t id = 0;
    for (auto _ : state) {
        // The ids cycle through 256 values, 80000 to 80255: the 257th call uses 80000 again, so
        // the number of distinct rules stays bounded however many iterations run.
        benchmark::DoNotOptimize(vrex_counter_saver_add_rule(80000 + (id++ & 255), 0));
    }
    vrex_counter_saver_set_active(0, 0);
}
BENCHMARK(BM_CounterSaverAddRule);

}  // namespace

// Defines main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
