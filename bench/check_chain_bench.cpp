// Cost of the per-call check chain over rules that all reject at the subject
// test, against a plain loop of pcre_exec over the same compiled patterns and
// subject. Two pattern sets, cycled to the chain length: the PHP attack rules
// of the shared test data (those PCRE 8 compiles and that reject the
// subject), and short patterns that fail within the first bytes.
//
// Ratio = BM_CheckChain/N / BM_PcreLoop/N, both measured in the same run;
// BM_ChainOverLoop measures both within the same iterations and reports it.
// Instruction counts: VREX_BENCH_ITERATIONS below.
#include <benchmark/benchmark.h>
#include <pcre.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "database/loader.h"
#include "vrex.h"

namespace {

constexpr char kSubject[] =
    "GET /blog/2023/04/a-quiet-afternoon-by-the-river?ref=newsletter&utm_source=mail "
    "The quick brown fox jumps over the lazy dog 0123456789";

constexpr int kAnchored = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;

struct Compiled {
    std::string text;
    pcre *code;
    pcre_extra *extra;
};

Compiled compile(const std::string &rx) {
    const char *err = nullptr;
    int off = 0;
    pcre *code = pcre_compile(rx.c_str(), 0, &err, &off, nullptr);
    return {rx, code, code ? pcre_study(code, 0, &err) : nullptr};
}

// Short patterns that fail on the subject's first bytes: the cheapest
// pcre_exec calls, where the chain's own overhead weighs most.
std::vector<Compiled> &short_patterns() {
    static std::vector<Compiled> list = [] {
        std::vector<Compiled> out;
        for (const char *rx :
             {"(?i)eval\\s*\\(", "(?i)<\\?php", "system\\s*\\(", "\\$_(GET|POST|REQUEST)\\[",
              "base64_decode\\(", "(?:assert|create_function)\\s*\\(", "php://(?:input|filter)",
              "\\.\\./\\.\\./"}) {
            out.push_back(compile(rx));
        }
        return out;
    }();
    return list;
}

std::vector<Compiled> &crs_patterns() {
    static std::vector<Compiled> list = [] {
        std::vector<Compiled> out;
        std::ifstream in(VREX_TEST_DATA_DIR "/crs/php-rules-rx.tsv");
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            Compiled c = compile(line.substr(tab + 1));
            if (c.code == nullptr) continue;
            int ov[30];
            if (pcre_exec(c.code, c.extra, kSubject, sizeof kSubject - 1, 0, kAnchored, ov, 30) >
                0) {
                continue;  // must reject the subject
            }
            out.push_back(c);
        }
        return out.empty() ? short_patterns() : out;  // data missing: the short ones
    }();
    return list;
}

// range(1): 0 = the attack rules, 1 = short patterns.
const std::vector<Compiled> &patterns(int64_t set) {
    return set == 0 ? crs_patterns() : short_patterns();
}

// A root with one enabled group of n rules, rule i running pattern i mod P.
struct Chain {
    Chain(int n, const std::vector<Compiled> &p) {
        std::memset(&root, 0, sizeof root);
        std::memset(&group, 0, sizeof group);
        group.id = 1;
        group.enabled = 1;
        rules.resize(static_cast<std::size_t>(n));
        refs.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            vrex_rule &r = rules[static_cast<std::size_t>(i)];
            std::memset(&r, 0, sizeof r);
            const Compiled &c = p[static_cast<std::size_t>(i) % p.size()];
            r.id = 1000 + static_cast<uint64_t>(i);
            r.name = "bench";
            r.pattern.text = c.text.c_str();
            r.pattern.pattern_len = static_cast<int32_t>(c.text.size());
            r.pattern.code = c.code;
            r.pattern.extra = c.extra;
            refs[static_cast<std::size_t>(i)].rule = &r;
            refs[static_cast<std::size_t>(i)].next =
                i + 1 < n ? &refs[static_cast<std::size_t>(i) + 1] : nullptr;
        }
        group.rules = n > 0 ? &refs[0] : nullptr;
        root.groups = &group;
    }
    vrex_global_data root;
    vrex_rule_group group;
    std::vector<vrex_rule> rules;
    std::vector<vrex_rule_ref> refs;
};

void BM_PcreLoop(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<Compiled> &p = patterns(state.range(1));
    std::vector<std::pair<const pcre *, const pcre_extra *>> codes;
    for (int i = 0; i < n; ++i) {
        const Compiled &c = p[static_cast<std::size_t>(i) % p.size()];
        codes.emplace_back(c.code, c.extra);
    }
    char subject[sizeof kSubject];
    std::memcpy(subject, kSubject, sizeof kSubject);
    for (auto _ : state) {
        int matched = 0;
        for (const auto &[code, extra] : codes) {
            int ov[30];
            if (pcre_exec(code, extra, subject, sizeof kSubject - 1, 0, kAnchored, ov, 30) > 0) {
                ++matched;
                break;
            }
        }
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_CheckChain(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    Chain chain(n, patterns(state.range(1)));
    vrex_global_data *saved = global_data;
    global_data = &chain.root;
    vrex_free_func_params_new();
    char subject[sizeof kSubject];
    std::memcpy(subject, kSubject, sizeof kSubject);
    vrex_check_result result;
    // A pattern's JIT copy is made at its first run, once per process (what
    // that costs is the start-up benchmarks' business): run the chain once
    // untimed, so that every timed call is a worker's steady state.
    vrex_check_chain(nullptr, &result, 0, "include", subject, sizeof kSubject - 1, 0, 0);
    for (auto _ : state) {
        vrex_check_chain(nullptr, &result, 0, "include", subject, sizeof kSubject - 1, 0, 0);
        benchmark::DoNotOptimize(result);
    }
    if (result.matched != 0) state.SkipWithError("a rule matched");
    global_data = saved;
    state.SetItemsProcessed(state.iterations() * n);
}

// VREX_BENCH_ITERATIONS=n fixes the iteration count, for instruction counts
// under callgrind (the difference of two runs gives the cost per iteration).
// Both in the same iterations, alternating which goes first, so that load on
// the machine weighs on both alike. Reports the ratio chain / loop.
void BM_ChainOverLoop(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<Compiled> &p = patterns(state.range(1));
    std::vector<std::pair<const pcre *, const pcre_extra *>> codes;
    for (int i = 0; i < n; ++i) {
        const Compiled &c = p[static_cast<std::size_t>(i) % p.size()];
        codes.emplace_back(c.code, c.extra);
    }
    Chain chain(n, p);
    vrex_global_data *saved = global_data;
    global_data = &chain.root;
    vrex_free_func_params_new();
    char subject[sizeof kSubject];
    std::memcpy(subject, kSubject, sizeof kSubject);
    vrex_check_result result;

    auto run_loop = [&] {
        int matched = 0;
        for (const auto &[code, extra] : codes) {
            int ov[30];
            if (pcre_exec(code, extra, subject, sizeof kSubject - 1, 0, kAnchored, ov, 30) > 0) {
                ++matched;
                break;
            }
        }
        benchmark::DoNotOptimize(matched);
    };
    auto run_chain = [&] {
        vrex_check_chain(nullptr, &result, 0, "include", subject, sizeof kSubject - 1, 0, 0);
        benchmark::DoNotOptimize(result);
    };
    run_chain();  // untimed: makes the patterns' JIT copies, as above
    using clock = std::chrono::steady_clock;
    clock::duration loop_time{}, chain_time{};
    bool loop_first = true;
    for (auto _ : state) {
        const auto t0 = clock::now();
        if (loop_first)
            run_loop();
        else
            run_chain();
        const auto t1 = clock::now();
        if (loop_first)
            run_chain();
        else
            run_loop();
        const auto t2 = clock::now();
        loop_time += loop_first ? t1 - t0 : t2 - t1;
        chain_time += loop_first ? t2 - t1 : t1 - t0;
        loop_first = !loop_first;
    }
    global_data = saved;
    if (result.matched != 0) state.SkipWithError("a rule matched");
    const double iters = static_cast<double>(state.iterations());
    state.counters["loop_ns"] = std::chrono::duration<double, std::nano>(loop_time).count() / iters;
    state.counters["chain_ns"] =
        std::chrono::duration<double, std::nano>(chain_time).count() / iters;
    state.counters["ratio"] =
        static_cast<double>(chain_time.count()) / static_cast<double>(loop_time.count());
}

void chain_args(benchmark::internal::Benchmark *b) {
    if (const char *fixed = std::getenv("VREX_BENCH_ITERATIONS")) {
        b->Iterations(std::strtoll(fixed, nullptr, 10));
    }
    b->ArgNames({"rules", "short"});
    for (int64_t set : {0, 1}) {
        for (int64_t n : {10, 100, 1000}) b->Args({n, set});
    }
}

BENCHMARK(BM_PcreLoop)->Apply(chain_args);
BENCHMARK(BM_CheckChain)->Apply(chain_args);
BENCHMARK(BM_ChainOverLoop)->Apply(chain_args);

}  // namespace

BENCHMARK_MAIN();
