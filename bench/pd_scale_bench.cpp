// The pattern database as it grows: one hooked function whose N rules each
// require a pattern of their own (a literal word), checked on a benign call
// (a WordPress path no rule matches) and on an attack call (the last rule's
// word), against the bare Hyperscan scan of the same subject over the same
// database (the floor of any check on it). N = 100, 1,000, 4,000 and 10,000;
// VREX_BENCH_LARGE=1 adds 100,000 (its compile takes minutes).
#include <benchmark/benchmark.h>
#include <hs/hs.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "compiler/pd_builder.h"
#include "compiler/pd_testing.h"
#include "context/params.h"
#include "database/pd_database.h"
#include "vrex.h"

namespace {

using namespace vrex::build::pd;

constexpr char kBenign[] = "/var/www/html/wp-includes/class-wp-rewrite.php";

std::string word(int i) { return "attackword" + std::to_string(i) + "q"; }

Database scale_db(int n) {
    Database db;
    db.groups = {{1, true}};
    Function f{.name = "f"};
    for (int i = 0; i < n; ++i) {
        db.patterns.push_back({"p" + std::to_string(i), word(i)});
        db.rules.push_back({.id = static_cast<uint32_t>(i + 1),
                            .group = 1,
                            .patterns = {"p" + std::to_string(i)}});
        f.data.push_back("p" + std::to_string(i));
        f.rules.push_back(static_cast<uint32_t>(i + 1));
    }
    db.functions = {f};
    return db;
}

// One loaded database at a time (the engine maps one).
testing::LoadedDb &loaded(int n) {
    static int current = -1;
    static std::unique_ptr<testing::LoadedDb> db;
    static std::map<int, Image> images;  // each size compiled once
    if (current != n) {
        db.reset();
        auto it = images.find(n);
        if (it == images.end()) it = images.emplace(n, build(scale_db(n))).first;
        db = std::make_unique<testing::LoadedDb>(it->second);
        current = n;
    }
    return *db;
}

int on_match(unsigned, unsigned long long, unsigned long long, unsigned, void *) { return 0; }

void check(benchmark::State &state, bool attack) {
    const int n = static_cast<int>(state.range(0));
    testing::LoadedDb &db = loaded(n);
    if (db.result() != 1) {
        state.SkipWithError("the database did not load");
        return;
    }
    const pd_func_record *f = db.function("f");
    const std::string subject = attack ? word(n - 1) : kBenign;
    vrex_check_result r;
    vrex_pd_database_check(&r, f, subject.data(), subject.size(), 0, 0, 0);
    if ((r.matched != 0) != attack) {
        state.SkipWithError("unexpected verdict");
        return;
    }
    for (auto _ : state) {
        vrex_pd_database_check(&r, f, subject.data(), subject.size(), 0, 0, 0);
        benchmark::DoNotOptimize(r);
    }
    state.counters["rules"] = n;
    state.counters["bitset_words"] = db.image().bitset_words;
}

void floor_scan(benchmark::State &state, bool attack) {
    const int n = static_cast<int>(state.range(0));
    testing::LoadedDb &db = loaded(n);
    const pd_func_record *f = db.function("f");
    const hs_database_t *hs = pd_hs_database(f->data_db);
    const std::string subject = attack ? word(n - 1) : kBenign;
    for (auto _ : state) {
        hs_scan(hs, subject.data(), static_cast<unsigned>(subject.size()), 0, pd_scratch, on_match,
                nullptr);
    }
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int n : {100, 1000, 4000, 10000}) b->Arg(n);
    if (std::getenv("VREX_BENCH_LARGE") != nullptr) b->Arg(100000);
}

BENCHMARK_CAPTURE(check, benign, false)->Apply(sizes);
BENCHMARK_CAPTURE(floor_scan, benign, false)->Apply(sizes);
BENCHMARK_CAPTURE(check, attack, true)->Apply(sizes);
BENCHMARK_CAPTURE(floor_scan, attack, true)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
