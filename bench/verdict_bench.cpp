// Per-call verdicts against what a user would otherwise run, in the same run,
// on the public rule set's PHP attack rules (bench/data/):
//
//  pd/…      vrex_judge_call on the compiled pattern database against
//            the bare hs_scan of the same function database over the same
//            bytes (the floor), and against a naive engine that runs pcre_exec
//            (PCRE_NO_START_OPTIMIZE) for every rule of the function in turn
//            until one matches (pd/naive_pcre_all: every rule, whatever matched);
//  chain/N/… vrex_judge_call on a region database of N rules against a bare
//            loop of pcre_exec over the same compiled patterns with the same
//            options, the work the chain cannot avoid;
//  pd/jit_pcre/… a best-effort PCRE loop: every rule's pattern compiled with
//            default options and JIT code, run in the rule file's order until
//            one matches (what a user who is free to pick the options would run);
//  paired/…  each of those pairs again, both in the same iterations.
//
// Attack calls are the payloads of the rule set's regression tests that some
// rule matches; benign calls are the WordPress script paths that no rule
// matches. Each call is one file_get_contents call whose subject is the input.
// Both databases are compiled by vrex-rulec from sources made of the same
// data (bench_support.h).
//
// Other modes, for bench/run:
//   verdict_bench --allocs           heap allocations per check (this program
//                                    replaces malloc and counts while checking)
//   verdict_bench --count CALLS      one pass of CALLS calls per case between
//                                    callgrind client requests; run it under
//                                    valgrind --tool=callgrind
//   verdict_bench --per-call [PASSES] each input of each set (attack, the
//                                    payloads no rule matches, benign) timed
//                                    alone, the pattern database and the
//                                    best-effort loop in turn: the median and
//                                    mean over the inputs of each
#include <benchmark/benchmark.h>
#include <hs/hs.h>
#include <malloc.h>
#include <pcre.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "context/params.h"
#include "context/script.h"
#include "database/loader.h"
#include "database/pd_database.h"
#include "database/records.h"
#include "shared-storage/region.h"
#include "vrex.h"

// ------------------------------------------------------------ allocation hook

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
bool g_counting = false;
uint64_t g_allocations = 0;
}  // namespace

// Every allocation of the process goes through these (operator new calls
// malloc); while g_counting is set each one is counted.
extern "C" {
void *malloc(size_t n) {
    if (g_counting) ++g_allocations;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
    if (g_counting) ++g_allocations;
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
    if (g_counting) ++g_allocations;
    return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n) {
    if (g_counting) ++g_allocations;
    return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) {
    void *p = memalign(a, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void free(void *p) { __libc_free(p); }
}

namespace {

using namespace vrex_bench;

constexpr int kNaiveOptions = PCRE_NO_START_OPTIMIZE;
constexpr int kAnchored = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
const int kChainSizes[] = {10, 100, 1000};

// ------------------------------------------------------------ loading

std::string g_loaded;  // data root currently loaded

void clear_call_context();

// Loads root unless it is the one loaded; true when it was loaded anew, so
// that pointers into an earlier load must be found again.
bool load_root(const std::string &root) {
    if (g_loaded == root) return false;
    vrex_free_global_copy();
    vrex_set_data_root(root.c_str());
    const int rc = vrex_make_global_copy(nullptr);
    if (rc != 0) {
        std::fprintf(stderr, "cannot load the data root %s (%d)\n", root.c_str(), rc);
        std::exit(1);
    }
    g_loaded = root;
    clear_call_context();  // the script's whitelist entry belongs to this load
    return true;
}

// The call's context: no parameters; the request runs WordPress's index.php.
constexpr const char *kScript = "/var/www/html/index.php";

void clear_call_context() {
    vrex_free_func_params_new();
    vrex_params_new_numb = 0;
    vrex_set_cur_php_fname(kScript, nullptr, 1);
}

// ------------------------------------------------------------ the naive engine

struct Compiled {
    pcre *code = nullptr;
    pcre_extra *extra = nullptr;
    uint32_t id = 0;
};

// A rule's pattern, studied; with jit, also with JIT code (which it must get).
Compiled compile(const std::string &re, uint32_t id, bool jit = false) {
    const char *err = nullptr;
    int off = 0;
    Compiled c;
    c.code = pcre_compile(re.c_str(), 0, &err, &off, nullptr);
    if (c.code == nullptr) {
        std::fprintf(stderr, "pcre_compile: %s at %d in %s\n", err, off, re.c_str());
        std::exit(1);
    }
    c.extra = pcre_study(c.code, jit ? PCRE_STUDY_JIT_COMPILE : 0, &err);
    int has_jit = 0;
    if (jit && (c.extra == nullptr ||
                pcre_fullinfo(c.code, c.extra, PCRE_INFO_JIT, &has_jit) != 0 || has_jit != 1)) {
        std::fprintf(stderr, "no JIT code for %s\n", re.c_str());
        std::exit(1);
    }
    c.id = id;
    return c;
}

// Every rule in turn until one matches: its id, or 0.
[[gnu::noinline]] uint32_t pcre_loop(const std::vector<Compiled> &rules, const std::string &s,
                                     int options) {
    for (const Compiled &c : rules) {
        int ov[30];
        if (pcre_exec(c.code, c.extra, s.data(), static_cast<int>(s.size()), 0, options, ov, 30) >
            0)
            return c.id;
    }
    return 0;
}

// Every rule, whatever matched (an engine that reports all matching rules or
// adds up their scores): the number of rules that match.
[[gnu::noinline]] uint32_t pcre_all(const std::vector<Compiled> &rules, const std::string &s) {
    uint32_t n = 0;
    for (const Compiled &c : rules) {
        int ov[30];
        n += pcre_exec(c.code, c.extra, s.data(), static_cast<int>(s.size()), 0, kNaiveOptions, ov,
                       30) > 0;
    }
    return n;
}

// ------------------------------------------------------------ pattern database

struct PdCase {
    std::string root;
    const pd_func_record *function = nullptr;
    const hs_database_t *data_db = nullptr;
    std::vector<Compiled> naive;         // the function's rules, in order
    std::vector<Compiled> jit;           // the same, best-effort (default options, JIT)
    std::vector<std::string> unmatched;  // the payloads no rule matches
    std::vector<std::string> inputs[2];  // 0 attack, 1 benign
    int disagreements = 0;               // verdicts that differ from the naive engine's
    int left_out[2] = {0, 0};
};

const char *const kKind[] = {"attack", "benign"};

vrex_check_result judge(const unsigned char *info, const pd_func_record *record,
                        const std::string &s) {
    return judge_call({info, record}, s);
}

// valgrind does not run AVX-512 code, and vrex-rulec compiles Hyperscan
// databases for the processor it runs on by default: for instruction counts
// (VREX_BENCH_GENERIC_PD=1) the same source is compiled with --hs-target
// generic, into <work>/pd-generic/.
bool generic_pd() {
    const char *g = std::getenv("VREX_BENCH_GENERIC_PD");
    return g != nullptr && std::strcmp(g, "1") == 0;
}

uint32_t pd_verdict(const PdCase &c, const std::string &s) {
    const vrex_check_result r = judge(nullptr, c.function, s);
    return r.matched ? r.rule_id : 0;
}

// The function record and its Hyperscan database in the loaded mapping.
void bind_pd(PdCase &c) {
    if (vrex_get_database_version() != 1) {
        std::fprintf(stderr, "%s: not a compiled pattern database\n", c.root.c_str());
        std::exit(1);
    }
    c.function = find_call_function(true).record;
    if (c.function == nullptr) {
        std::fprintf(stderr, "no record of %s\n", kCallFunction);
        std::exit(1);
    }
    c.data_db = pd_hs_database(c.function->data_db);
}

PdCase &pd_case() {
    static PdCase c = [] {
        PdCase c;
        c.root = generic_pd() ? data_root("pd-generic", pd_source(),
                                          {"--form", "pd", "--hs-target", "generic"})
                              : data_root("pd", pd_source(), {"--form", "pd"});
        load_root(c.root);
        bind_pd(c);
        for (const CrsRule &r : crs_rules()) {
            if (!r.every_function) continue;
            c.naive.push_back(compile(r.regex, r.num));
            c.jit.push_back(compile(r.regex, r.num, true));
        }
        for (const Payload &p : attack_payloads()) {
            const uint32_t naive = pcre_loop(c.naive, p.text, kNaiveOptions);
            const uint32_t ours = pd_verdict(c, p.text);
            if (naive != ours) ++c.disagreements;
            if (pcre_loop(c.jit, p.text, 0) != naive) ++c.disagreements;
            if (naive != 0) {
                c.inputs[0].push_back(p.text);
            } else {
                c.unmatched.push_back(p.text);
                ++c.left_out[0];
            }
        }
        for (const std::string &p : wordpress_paths()) {
            const uint32_t naive = pcre_loop(c.naive, p, kNaiveOptions);
            const uint32_t ours = pd_verdict(c, p);
            if (naive != ours) ++c.disagreements;
            if (pcre_loop(c.jit, p, 0) != naive) ++c.disagreements;
            if (naive == 0 && ours == 0)
                c.inputs[1].push_back(p);
            else
                ++c.left_out[1];
        }
        std::fprintf(stderr,
                     "pattern database: %zu attack calls (%d payloads no rule matches left out), "
                     "%zu benign calls (%d paths that a rule matches left out), %d verdicts "
                     "differ from the naive engine's or the best-effort loop's\n",
                     c.inputs[0].size(), c.left_out[0], c.inputs[1].size(), c.left_out[1],
                     c.disagreements);
        return c;
    }();
    if (load_root(c.root)) bind_pd(c);  // the new mapping may lie elsewhere
    return c;
}

int floor_handler(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                  void *ctx) {
    *static_cast<uint64_t *>(ctx) |= uint64_t{1} << (id % 64);
    return 0;
}

void add_counters(benchmark::State &state, std::size_t inputs, uint64_t matched) {
    state.counters["calls"] = static_cast<double>(inputs);
    state.counters["matched"] =
        benchmark::Counter(static_cast<double>(matched), benchmark::Counter::kAvgIterations);
}

void BM_PdCheck(benchmark::State &state, int kind) {
    PdCase &c = pd_case();
    const std::vector<std::string> &in = c.inputs[kind];
    std::size_t i = 0;
    uint64_t matched = 0;
    for (auto _ : state) {
        const vrex_check_result r = judge(nullptr, c.function, in[i]);
        matched += r.matched;
        benchmark::DoNotOptimize(r);
        if (++i == in.size()) i = 0;
    }
    add_counters(state, in.size(), matched);
    state.counters["disagreements"] = c.disagreements;
}

void BM_PdFloor(benchmark::State &state, int kind) {
    PdCase &c = pd_case();
    const std::vector<std::string> &in = c.inputs[kind];
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string &s = in[i];
        uint64_t bits = 0;
        hs_scan(c.data_db, s.data(), static_cast<unsigned>(s.size()), 0, pd_scratch, floor_handler,
                &bits);
        benchmark::DoNotOptimize(bits);
        if (++i == in.size()) i = 0;
    }
    add_counters(state, in.size(), 0);
}

void BM_PdNaive(benchmark::State &state, int kind) {
    PdCase &c = pd_case();
    const std::vector<std::string> &in = c.inputs[kind];
    std::size_t i = 0;
    uint64_t matched = 0;
    for (auto _ : state) {
        matched += pcre_loop(c.naive, in[i], kNaiveOptions) != 0;
        if (++i == in.size()) i = 0;
    }
    add_counters(state, in.size(), matched);
}

void BM_PdJit(benchmark::State &state, int kind) {
    PdCase &c = pd_case();
    const std::vector<std::string> &in = c.inputs[kind];
    std::size_t i = 0;
    uint64_t matched = 0;
    for (auto _ : state) {
        matched += pcre_loop(c.jit, in[i], 0) != 0;
        if (++i == in.size()) i = 0;
    }
    add_counters(state, in.size(), matched);
}

void BM_PdNaiveAll(benchmark::State &state, int kind) {
    PdCase &c = pd_case();
    const std::vector<std::string> &in = c.inputs[kind];
    std::size_t i = 0;
    uint64_t matched = 0;
    for (auto _ : state) {
        matched += pcre_all(c.naive, in[i]) != 0;
        if (++i == in.size()) i = 0;
    }
    add_counters(state, in.size(), matched);
}

// ------------------------------------------------------------ region chain

struct ChainCase {
    std::string root;
    std::vector<Compiled> loop;  // the stored patterns, in walk order
    std::vector<std::string> inputs[2];
    std::string scratch = std::string(4096, '\0');  // a subject the loop may change
    const unsigned char *info = nullptr;            // the function's info bytes
};

// The stored patterns of the loaded region database, in walk order.
void bind_chain(ChainCase &c, int n) {
    if (vrex_get_database_version() != 0 || global_data == nullptr) {
        std::fprintf(stderr, "%s: not a region database\n", c.root.c_str());
        std::exit(1);
    }
    c.info = find_call_function(false).info;
    c.loop.clear();
    for (const vrex_rule_group *g = global_data->groups; g != nullptr; g = g->next) {
        if (g->enabled == 0) continue;
        for (const vrex_rule_ref *ref = g->rules; ref != nullptr; ref = ref->next) {
            Compiled k;
            k.code = static_cast<pcre *>(const_cast<void *>(ref->rule->pattern.code));
            k.extra = static_cast<pcre_extra *>(const_cast<void *>(ref->rule->pattern.extra));
            k.id = static_cast<uint32_t>(ref->rule->id);
            c.loop.push_back(k);
        }
    }
    if (c.loop.size() != static_cast<std::size_t>(n)) {
        std::fprintf(stderr, "%s: %zu rules, not %d\n", c.root.c_str(), c.loop.size(), n);
        std::exit(1);
    }
}

ChainCase &chain_case(int n) {
    static std::map<int, ChainCase> cases;
    auto it = cases.find(n);
    if (it == cases.end()) {
        ChainCase c;
        c.root = data_root("region-" + std::to_string(n), region_source(n), {"--form", "region"});
        load_root(c.root);
        bind_chain(c, n);
        std::fprintf(stderr, "%s: %d rules, restored from its %s dump\n", c.root.c_str(), n,
                     db_region_release == &mmapdumpfile_free ? "mmap" : "plain");
        // The same inputs as the pattern database's calls.
        PdCase &pd = pd_case();
        c.inputs[0] = pd.inputs[0];
        c.inputs[1] = pd.inputs[1];
        it = cases.emplace(n, std::move(c)).first;
    }
    if (load_root(it->second.root)) bind_chain(it->second, n);  // a plain dump lies elsewhere
    return it->second;
}

void BM_Chain(benchmark::State &state, int n, int kind) {
    ChainCase &c = chain_case(n);
    const std::vector<std::string> &in = c.inputs[kind];
    std::size_t i = 0;
    uint64_t matched = 0;
    for (auto _ : state) {
        const vrex_check_result r = judge(c.info, nullptr, in[i]);
        matched += r.matched;
        benchmark::DoNotOptimize(r);
        if (++i == in.size()) i = 0;
    }
    add_counters(state, in.size(), matched);
}

void BM_ChainLoop(benchmark::State &state, int n, int kind) {
    ChainCase &c = chain_case(n);
    const std::vector<std::string> &in = c.inputs[kind];
    std::size_t i = 0;
    uint64_t matched = 0;
    for (auto _ : state) {
        matched += pcre_loop(c.loop, in[i], kAnchored) != 0;
        if (++i == in.size()) i = 0;
    }
    add_counters(state, in.size(), matched);
}

void register_benchmarks() {
    for (int kind : {0, 1}) {
        const std::string k = kKind[kind];
        benchmark::RegisterBenchmark(("pd/check/" + k).c_str(), BM_PdCheck, kind);
        benchmark::RegisterBenchmark(("pd/hs_scan/" + k).c_str(), BM_PdFloor, kind);
        benchmark::RegisterBenchmark(("pd/naive_pcre/" + k).c_str(), BM_PdNaive, kind);
        benchmark::RegisterBenchmark(("pd/jit_pcre/" + k).c_str(), BM_PdJit, kind);
    }
    // On benign calls it is the same loop as pd/naive_pcre.
    benchmark::RegisterBenchmark("pd/naive_pcre_all/attack", BM_PdNaiveAll, 0);
    for (int n : kChainSizes) {
        for (int kind : {0, 1}) {
            const std::string k = std::to_string(n) + "/" + kKind[kind];
            benchmark::RegisterBenchmark(("chain/" + k).c_str(), BM_Chain, n, kind);
            benchmark::RegisterBenchmark(("chain_pcre_loop/" + k).c_str(), BM_ChainLoop, n, kind);
        }
    }
}

// ------------------------------------------------------------ cases for counting

// A case bound to its loaded database: one call, and the inputs it cycles over.
struct Bound {
    std::function<void(const std::string &)> call;
    const std::vector<std::string> *inputs;
};

struct Case {
    std::string name;
    std::function<Bound()> bind;  // loads the case's database
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (int kind : {0, 1}) {
        const std::string k = kKind[kind];
        out.push_back({"pd/check/" + k, [kind] {
                           PdCase *c = &pd_case();
                           return Bound{
                               [c](const std::string &s) {
                                   benchmark::DoNotOptimize(judge(nullptr, c->function, s));
                               },
                               &c->inputs[kind]};
                       }});
        out.push_back({"pd/hs_scan/" + k, [kind] {
                           PdCase *c = &pd_case();
                           return Bound{[c](const std::string &s) {
                                            uint64_t bits = 0;
                                            hs_scan(c->data_db, s.data(),
                                                    static_cast<unsigned>(s.size()), 0, pd_scratch,
                                                    floor_handler, &bits);
                                            benchmark::DoNotOptimize(bits);
                                        },
                                        &c->inputs[kind]};
                       }});
        out.push_back({"pd/naive_pcre/" + k, [kind] {
                           PdCase *c = &pd_case();
                           return Bound{
                               [c](const std::string &s) {
                                   benchmark::DoNotOptimize(pcre_loop(c->naive, s, kNaiveOptions));
                               },
                               &c->inputs[kind]};
                       }});
        out.push_back({"pd/jit_pcre/" + k, [kind] {
                           PdCase *c = &pd_case();
                           return Bound{[c](const std::string &s) {
                                            benchmark::DoNotOptimize(pcre_loop(c->jit, s, 0));
                                        },
                                        &c->inputs[kind]};
                       }});
    }
    out.push_back({"pd/naive_pcre_all/attack", [] {
                       PdCase *c = &pd_case();
                       return Bound{[c](const std::string &s) {
                                        benchmark::DoNotOptimize(pcre_all(c->naive, s));
                                    },
                                    &c->inputs[0]};
                   }});
    for (int n : kChainSizes) {
        for (int kind : {0, 1}) {
            const std::string k = std::to_string(n) + "/" + kKind[kind];
            out.push_back({"chain/" + k, [n, kind] {
                               ChainCase *c = &chain_case(n);
                               return Bound{
                                   [c](const std::string &s) {
                                       benchmark::DoNotOptimize(judge(c->info, nullptr, s));
                                   },
                                   &c->inputs[kind]};
                           }});
            out.push_back({"chain_pcre_loop/" + k, [n, kind] {
                               ChainCase *c = &chain_case(n);
                               return Bound{[c](const std::string &s) {
                                                std::string &copy = c->scratch;
                                                copy.assign(s);
                                                benchmark::DoNotOptimize(
                                                    pcre_loop(c->loop, copy, kAnchored));
                                            },
                                            &c->inputs[kind]};
                           }});
        }
    }
    return out;
}

// Ours and its baseline in the same iterations: each iteration makes a
// batch of calls of one and then the same calls of the other (which goes
// first alternates), each batch timed on the steady clock, so that a busy
// spell of the machine falls on both alike. Counters: both per call, and
// their ratio.
void BM_Paired(benchmark::State &state, const Case *ours, const Case *base, std::size_t batch) {
    const Bound a = ours->bind();
    const Bound b = base->bind();  // the same database: nothing is loaded again
    const std::vector<std::string> &in = *a.inputs;
    using clock = std::chrono::steady_clock;
    clock::duration ta{}, tb{};
    std::size_t i = 0;
    bool ours_first = true;
    uint64_t calls = 0;
    auto run = [&](const Bound &x, clock::duration &t) {
        const auto t0 = clock::now();
        for (std::size_t k = 0; k < batch; ++k) x.call(in[(i + k) % in.size()]);
        t += clock::now() - t0;
    };
    for (auto _ : state) {
        if (ours_first) {
            run(a, ta);
            run(b, tb);
        } else {
            run(b, tb);
            run(a, ta);
        }
        ours_first = !ours_first;
        i = (i + batch) % in.size();
        calls += batch;
    }
    const double n = static_cast<double>(calls);
    state.counters["ours_ns"] = std::chrono::duration<double, std::nano>(ta).count() / n;
    state.counters["base_ns"] = std::chrono::duration<double, std::nano>(tb).count() / n;
    state.counters["ratio"] =
        std::chrono::duration<double>(ta).count() / std::chrono::duration<double>(tb).count();
}

// paired/pd/KIND: the check and its floor; paired/chain/N/KIND: the chain
// and its bare loop.
void register_paired() {
    static const std::vector<Case> all = cases();
    auto find = [](const std::string &name) -> const Case * {
        for (const Case &c : all)
            if (c.name == name) return &c;
        return nullptr;
    };
    for (const char *k : kKind) {
        benchmark::RegisterBenchmark((std::string("paired/pd/") + k).c_str(), BM_Paired,
                                     find(std::string("pd/check/") + k),
                                     find(std::string("pd/hs_scan/") + k), std::size_t{32});
        benchmark::RegisterBenchmark((std::string("paired/pd_jit/") + k).c_str(), BM_Paired,
                                     find(std::string("pd/check/") + k),
                                     find(std::string("pd/jit_pcre/") + k), std::size_t{16});
    }
    for (int n : kChainSizes) {
        for (const char *k : kKind) {
            const std::string nk = std::to_string(n) + "/" + k;
            const bool long_calls = std::strcmp(k, "benign") == 0 && n >= 100;
            benchmark::RegisterBenchmark(("paired/chain/" + nk).c_str(), BM_Paired,
                                         find("chain/" + nk), find("chain_pcre_loop/" + nk),
                                         std::size_t{long_calls ? 2u : 16u});
        }
    }
}

// calls calls of b over its inputs: in order, or spread over all of them
// (a prime stride) when there are fewer calls than inputs.
[[gnu::noinline]] void run_calls(const Bound &b, long calls) {
    const std::vector<std::string> &in = *b.inputs;
    const std::size_t stride = static_cast<std::size_t>(calls) < in.size() ? 7919 : 1;
    for (long i = 0; i < calls; ++i) b.call(in[(static_cast<std::size_t>(i) * stride) % in.size()]);
}

// A benign call walks the whole chain, so on n rules it costs about n/10
// times a chain of 10: fewer calls keep every case within the same budget.
long calls_for(const std::string &name, long calls) {
    if (name.find("/benign") == std::string::npos) return calls;
    for (int n : {1000, 100}) {
        if (name.find("/" + std::to_string(n) + "/") != std::string::npos)
            return std::max(10L, calls * 10 / n);
    }
    return calls;
}

// Heap allocations per check: a first pass over the inputs (its allocations
// are reported too), then a counted pass of twice as many calls (fewer for
// the long chains, as calls_for gives).
int count_allocations() {
    // The hook itself: one allocation must be seen.
    g_allocations = 0;
    g_counting = true;
    void *volatile probe = std::malloc(24);
    g_counting = false;
    std::free(probe);
    if (g_allocations != 1) {
        std::fprintf(stderr, "the allocation hook does not count (%llu)\n",
                     static_cast<unsigned long long>(g_allocations));
        return 1;
    }
    std::printf("case\tfirst_pass_allocations\tcalls\tallocations\tallocations_per_call\n");
    for (const Case &c : cases()) {
        if (c.name.rfind("pd/check/", 0) != 0 && c.name.rfind("chain/", 0) != 0) continue;
        const Bound b = c.bind();
        const long n = static_cast<long>(b.inputs->size());
        g_allocations = 0;
        g_counting = true;
        run_calls(b, calls_for(c.name, n));
        g_counting = false;
        const uint64_t first = g_allocations;
        g_allocations = 0;
        const long calls = calls_for(c.name, 2 * n);
        g_counting = true;
        run_calls(b, calls);
        g_counting = false;
        std::printf("%s\t%llu\t%ld\t%llu\t%.4f\n", c.name.c_str(),
                    static_cast<unsigned long long>(first), calls,
                    static_cast<unsigned long long>(g_allocations),
                    static_cast<double>(g_allocations) / static_cast<double>(calls));
    }
    return 0;
}

// For callgrind: every case (those whose name holds `only`) makes a few
// warm-up calls, then `calls` calls (fewer for the long chains, see
// calls_for; the count of each case is printed) between zeroing the counters
// and dumping them under the case's name; an empty pass is dumped as
// "overhead". Instructions per call = (dump - overhead) / calls.
int count_instructions(long calls, const std::string &only) {
    std::vector<Case> list = {
        {"overhead", [] {
             return Bound{[](const std::string &s) { benchmark::DoNotOptimize(s.data()); },
                          &pd_case().inputs[1]};
         }}};
    for (const Case &c : cases())
        if (only.empty() || c.name.find(only) != std::string::npos) list.push_back(c);
    for (const Case &c : list) c.bind();  // compile what is missing before counting
    std::printf("case\tcalls\n");
    for (const Case &c : list) {
        const Bound b = c.bind();
        const long n = calls_for(c.name, calls);
        run_calls(b, std::min<long>(n, 20));  // first-call effects out of the count
        CALLGRIND_ZERO_STATS;
        run_calls(b, n);
        CALLGRIND_DUMP_STATS_AT(c.name.c_str());
        std::printf("%s\t%ld\n", c.name.c_str(), n);
    }
    return 0;
}

// Each input alone: the pattern database's verdict and the best-effort loop
// over the same input, a batch of calls of one and then of the other (which
// goes first alternates), each batch timed on the steady clock; per input the
// median over `passes` passes. Prints per set of inputs the median and the
// mean over its inputs, for both.
int per_call(int passes) {
    PdCase &c = pd_case();
    constexpr int kBatch = 8;
    using clock = std::chrono::steady_clock;
    auto batch = [&](auto &&call, const std::string &s) {
        const auto t0 = clock::now();
        for (int k = 0; k < kBatch; ++k) call(s);
        return std::chrono::duration<double, std::nano>(clock::now() - t0).count() / kBatch;
    };
    auto ours = [&](const std::string &s) { benchmark::DoNotOptimize(pd_verdict(c, s)); };
    auto base = [&](const std::string &s) { benchmark::DoNotOptimize(pcre_loop(c.jit, s, 0)); };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    auto mean = [](const std::vector<double> &v) {
        double t = 0;
        for (double x : v) t += x;
        return t / static_cast<double>(v.size());
    };
    const std::pair<const char *, const std::vector<std::string> *> sets[] = {
        {"attack", &c.inputs[0]}, {"unmatched", &c.unmatched}, {"benign", &c.inputs[1]}};
    std::printf("set\tinputs\tours_median_ns\tours_mean_ns\tbase_median_ns\tbase_mean_ns\n");
    for (const auto &[name, inputs] : sets) {
        std::vector<double> a, b;
        for (const std::string &s : *inputs) {
            std::vector<double> ta, tb;
            for (int p = 0; p < passes; ++p) {
                if (p % 2 == 0) {
                    ta.push_back(batch(ours, s));
                    tb.push_back(batch(base, s));
                } else {
                    tb.push_back(batch(base, s));
                    ta.push_back(batch(ours, s));
                }
            }
            a.push_back(median(ta));
            b.push_back(median(tb));
        }
        std::printf("%s\t%zu\t%.1f\t%.1f\t%.1f\t%.1f\n", name, inputs->size(), median(a), mean(a),
                    median(b), mean(b));
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        if (argc >= 2 && std::strcmp(argv[1], "--allocs") == 0) return count_allocations();
        if (argc >= 2 && std::strcmp(argv[1], "--prepare") == 0) {
            // Every data root, compiled now (natively) for a later run.
            for (const Case &c : cases()) c.bind();
            return 0;
        }
        if (argc >= 2 && std::strcmp(argv[1], "--per-call") == 0)
            return per_call(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 9);
        if (argc >= 3 && std::strcmp(argv[1], "--count") == 0)
            return count_instructions(std::strtol(argv[2], nullptr, 10), argc >= 4 ? argv[3] : "");
        register_benchmarks();
        register_paired();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "verdict_bench: %s\n", e.what());
        return 1;
    }
    vrex_free_global_copy();
    return 0;
}
