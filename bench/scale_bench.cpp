// Rules at scale, both forms (bench/scale.sh drives it): N rules written for
// the measured call's function (file_get_contents), rule i requiring a word
// of its own in the call's subject, compiled by vrex-rulec from the source
// this program writes. (A rule without a function limit goes into the list
// of every hooked function, 1,171 here, in the pattern database.)
//
//   scale_bench --source N FORM       the rules source (FORM region or pd) on
//                                     stdout: the dictionary of every PHP
//                                     function, N rules in one group
//   scale_bench --measure N ROOT [PLAIN_ROOT] [LOADS]
//                                     on the data root compiled from it: load
//                                     time (vrex_make_global_copy +
//                                     vrex_free_global_copy, median of LOADS,
//                                     default 15) from ROOT and, if given, from
//                                     PLAIN_ROOT (the same root without its
//                                     mmap dump); per-call times of benign and
//                                     attack file_get_contents calls, each
//                                     call timed alone (p50, p99); and the
//                                     growth of each of 8 processes' memory
//                                     after it loaded ROOT and made a few calls,
//                                     all 8 alive (means per process). One TSV
//                                     line of name/value pairs.
//
// Benign calls: the WordPress script paths (bench/data). Attack calls: a
// subject holding the last rule's word, so a walk in rule order meets every
// rule first.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "context/params.h"
#include "context/script.h"
#include "database/loader.h"
#include "shared-storage/region.h"
#include "vrex.h"

namespace {

using namespace vrex_bench;
using clock_type = std::chrono::steady_clock;

std::string word(int i) { return "attackword" + std::to_string(i) + "q"; }

void write_source(int n, const std::string &form) {
    std::ostringstream y;
    y << "version: 1\nform: " << form << "\n";
    write_dictionary(y);
    y << "groups:\n  - {id: 1, name: scale, enabled: true}\nrules:\n";
    for (int i = 0; i < n; ++i) {
        y << "  - id: " << i + 1 << "\n    name: 'scale " << i << "'\n    group: scale\n"
          << "    functions: [" << kCallFunction << "]\n"
          << "    match:\n      subject: {regex: '" << word(i) << "'}\n";
    }
    std::cout << y.str();
}

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
    return v[i];
}

// Median load + free time of root, in ms; fails unless the loaded database is
// of the kind expected (mmap dump: expect_mmap; -1: a pattern database).
double load_ms(const std::string &root, int loads, int expect_mmap) {
    std::vector<double> t;
    for (int i = 0; i < loads; ++i) {
        vrex_set_data_root(root.c_str());
        const auto t0 = clock_type::now();
        const int rc = vrex_make_global_copy(nullptr);
        const bool mmap = db_region_release == &mmapdumpfile_free;
        vrex_free_global_copy();
        t.push_back(ms_since(t0));
        if (rc != 0 || (expect_mmap >= 0 && mmap != (expect_mmap == 1))) {
            std::fprintf(stderr, "scale_bench: %s did not load as expected (%d)\n", root.c_str(),
                         rc);
            std::exit(1);
        }
    }
    return percentile(t, 0.5);
}

CallFunction g_function;  // the measured call's function in the loaded database

// Loads root for calls: the call's function as the extension would find it.
void load_for_calls(const std::string &root) {
    vrex_set_data_root(root.c_str());
    if (vrex_make_global_copy(nullptr) != 0) {
        std::fprintf(stderr, "scale_bench: cannot load %s\n", root.c_str());
        std::exit(1);
    }
    g_function = find_call_function(vrex_get_database_version() == 1);
    vrex_free_func_params_new();
    vrex_params_new_numb = 0;
    vrex_set_cur_php_fname("/var/www/html/index.php", nullptr, 1);
}

vrex_check_result judge(const std::string &s) { return judge_call(g_function, s); }

struct CallTimes {
    std::vector<double> benign, attack;  // ns per call
    int wrong = 0;                       // verdicts other than expected
};

// Benign and attack calls in turn, each timed alone, up to 2,000 of each or
// about 2 s in all (at least 11 of each).
CallTimes time_calls(int n) {
    CallTimes t;
    const std::vector<std::string> &paths = wordpress_paths();
    const std::string attack = "x " + word(n - 1) + " y";
    for (int i = 0; i < 5; ++i) {
        judge(paths[static_cast<std::size_t>(i)]);
        judge(attack);
    }
    const auto start = clock_type::now();
    for (std::size_t i = 0; i < 2000; ++i) {
        if (i >= 11 && ms_since(start) > 2000) break;
        auto t0 = clock_type::now();
        vrex_check_result r = judge(paths[i % paths.size()]);
        t.benign.push_back(
            std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
        t.wrong += r.matched != 0;
        t0 = clock_type::now();
        r = judge(attack);
        t.attack.push_back(
            std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
        t.wrong += r.matched == 0 || r.rule_id != static_cast<uint32_t>(n);
    }
    return t;
}

// procs processes each load root and make a few calls; all alive when each
// reads its memory. The mean growth per process.
Smaps worker_memory(const std::string &root, int n, int procs) {
    const auto [sum, ok] = process_memory(procs, [&] {
        load_for_calls(root);
        const std::string attack = "x " + word(n - 1) + " y";
        for (std::size_t k = 0; k < 10; ++k) {
            benchmark::DoNotOptimize(judge(wordpress_paths()[k]));
            benchmark::DoNotOptimize(judge(attack));
        }
        return true;
    });
    if (!ok) std::exit(1);
    return {sum.rss / procs, sum.pss / procs, sum.private_dirty / procs};
}

int measure(int n, const std::string &root, const std::string &plain, int loads) {
    // Memory first, from a process that has loaded nothing yet.
    const Smaps mem = worker_memory(root, n, 8);
    load_for_calls(root);
    const bool pd = vrex_get_database_version() == 1;
    vrex_free_global_copy();
    const double mmap_ms = load_ms(root, loads, pd ? -1 : 1);
    const double plain_ms = plain.empty() ? -1 : load_ms(plain, loads, 0);
    load_for_calls(root);
    const CallTimes t = time_calls(n);
    vrex_free_global_copy();
    std::printf(
        "rules\t%d\tform\t%s\tload_ms\t%.3f\tload_plain_ms\t%.3f\tbenign_p50_ns\t%.0f\t"
        "benign_p99_ns\t%.0f\tattack_p50_ns\t%.0f\tattack_p99_ns\t%.0f\tcalls\t%zu\t"
        "wrong_verdicts\t%d\tworker_pss_KiB\t%ld\tworker_private_dirty_KiB\t%ld\n",
        n, pd ? "pd" : "region", mmap_ms, plain_ms, percentile(t.benign, 0.5),
        percentile(t.benign, 0.99), percentile(t.attack, 0.5), percentile(t.attack, 0.99),
        t.benign.size(), t.wrong, mem.pss, mem.private_dirty);
    return t.wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        if (argc == 4 && std::strcmp(argv[1], "--source") == 0) {
            write_source(std::atoi(argv[2]), argv[3]);
            return 0;
        }
        if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) {
            const std::string plain = argc >= 5 && std::strcmp(argv[4], "-") != 0 ? argv[4] : "";
            return measure(std::atoi(argv[2]), argv[3], plain, argc >= 6 ? std::atoi(argv[5]) : 15);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "scale_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: scale_bench --source N region|pd\n"
                 "       scale_bench --measure N ROOT [PLAIN_ROOT|-] [LOADS]\n");
    return 2;
}
