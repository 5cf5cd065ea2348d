// What validation costs at load. For region databases of 100, 1,000 and
// 10,000 rules (each with a studied pattern, a parameter slot pattern, a
// function-name map and a false-positive list, all in groups) and for a
// compiled pattern database, each load (vrex_make_global_copy + free, which
// validates) runs beside the validation alone over the same image: the
// ratio validate/load is the share of the load that validation takes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "compiler/pd_builder.h"
#include "compiler/region_builder.h"
#include "database/loader.h"
#include "database/pd_database.h"
#include "database/validate.h"
#include "shared-storage/region.h"
#include "vrex.h"

namespace {

namespace rb = vrex::build::region;
namespace pdb = vrex::build::pd;

// Builds the rule set in memory, with texts derived from the loop index, so a given count yields
// the same content on each call. Rule 7 gets id 1007, pattern needle_7\s*\(, slot pattern ^/etc/7
// and a false-positive entry for /var/www/html/7.php.
rb::Database content(int rules) {
    rb::Database db;
    db.db_sig = rules;
    // The letters wrap after 26 names, so function_0 and function_26 both get A. The range must
    // cover function_1 and function_2, which the rules below name.
    for (int i = 0; i < 300; ++i)
        db.functions.push_back({"function_" + std::to_string(i), static_cast<char>('A' + i % 26)});
    db.mnemonics = {{"E", "EVAL"}, {"X", "EXEC"}};
    db.param_patterns = {{.regex = "(?:system|exec)\\s*\\(", .rce = 1}};
    rb::Group all{.id = 1, .name = "all", .enabled = 1};
    for (int i = 0; i < rules; ++i) {
        rb::Rule r;
        r.id = 1000 + static_cast<uint64_t>(i);
        r.name = "rule " + std::to_string(i);
        r.pattern = rb::Pattern::re("needle_" + std::to_string(i) + "\\s*\\(");
        r.param0_slot = rb::PatternSlot::re("^/etc/" + std::to_string(i));
        r.function_names = std::vector<std::string>{"function_1", "function_2"};
        r.use_function_names = 1;
        r.fp_set.entries = {{"/var/www/html/" + std::to_string(i) + ".php",
                             {rb::Rule{.pattern = rb::Pattern::re("^fp" + std::to_string(i))}}}};
        db.rules.push_back(r);
        // The group refers to rules by their index in db.rules; the push just above put rule i at
        // index i, so the two pushes must stay in step.
        all.rules.push_back(static_cast<std::size_t>(i));
    }
    // push_back stores a copy, so the group is added after the loop has filled it.
    db.groups.push_back(all);
    db.targets = {"wp-config.php", ".htaccess"};
    return db;
}

// Creates a fresh temporary directory and returns its path with a trailing slash, so callers can
// append a file name directly. Throws when the directory cannot be created.
std::string make_root() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vrex-validate-bench-XXXXXX").string();
    // mkdtemp overwrites the six trailing X characters in place, so it needs a writable buffer
    // that ends in them.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    // Constructed before the exit handler is registered. Exit work runs in reverse order, so the
    // handler still finds the vector alive.
    static std::vector<std::string> roots;
    // Empty on the first call alone, so one handler is registered and it also removes directories
    // added later.
    if (roots.empty())
        std::atexit([] {
            for (auto &dir : roots) std::filesystem::remove_all(dir);
        });
    roots.push_back(tmpl + "/");
    return roots.back();
}

// A data root with the database of the given size in the given form.
const std::string &root_for(int rules, bool mmap) {
    static std::map<std::pair<int, bool>, std::string> roots;
    auto key = std::make_pair(rules, mmap);
    // The library may call a benchmark function several times while settling the iteration count;
    // the cache keeps those calls from building the database again.
    if (auto it = roots.find(key); it != roots.end()) return it->second;
    const std::string root = make_root();
    rb::Stage stage(root);
    stage.create_lock_file();
    stage.write_database(content(rules), rb::Location::b, rb::Forms{.plain = true, .mmap = mmap});
    stage.release_reservations();
    // Map nodes do not move on later insertions, so the returned reference stays valid.
    return roots.emplace(key, root).first->second;
}

// Six combinations: range(0) is the rule count and range(1) the form, 0 for plain and 1 for mmap.
void load_args(benchmark::internal::Benchmark *b) {
    for (int rules : {100, 1000, 10000})
        for (int mmap : {0, 1}) b->Args({rules, mmap});
}

void BM_Load(benchmark::State &state) {
    const bool mmap = state.range(1) != 0;
    // A missing database is built here, before the loop starts the timer.
    vrex_set_data_root(root_for(static_cast<int>(state.range(0)), mmap).c_str());
    for (auto _ : state) {
        // Zero means success. The release function tells which form was really loaded, so a plain
        // load is not reported as an mmap one.
        if (vrex_make_global_copy(nullptr) != 0 ||
            (db_region_release == &mmapdumpfile_free) != mmap) {
            state.SkipWithError("the database was not loaded in the asked form");
            break;
        }
        benchmark::DoNotOptimize(global_data);
        // Freeing inside the loop makes the next iteration load anew, and its cost is part of the
        // measured time.
        vrex_free_global_copy();
    }
    vrex_set_data_root(nullptr);
}
BENCHMARK(BM_Load)->Apply(load_args)->ArgNames({"rules", "mmap"})->Unit(benchmark::kMicrosecond);

// The validation alone, over the image as the loader restored it (the
// image stays loaded; the loop only reads it).
void BM_ValidateOnly(benchmark::State &state) {
    const bool mmap = state.range(1) != 0;
    vrex_set_data_root(root_for(static_cast<int>(state.range(0)), mmap).c_str());
    if (vrex_make_global_copy(nullptr) != 0) {
        state.SkipWithError("the database was not loaded");
        return;
    }
    for (auto _ : state) {
        const vrex::db_check c = vrex::validate_region_database(db_region);
        if (!c) {
            state.SkipWithError("the database was refused");
            break;
        }
        benchmark::DoNotOptimize(c);
    }
    // The size is read while the image is still loaded; the next call frees it.
    state.counters["image_KiB"] = static_cast<double>(brp_get_region_size(db_region)) / 1024.0;
    vrex_free_global_copy();
    vrex_set_data_root(nullptr);
}
BENCHMARK(BM_ValidateOnly)
    ->Apply(load_args)
    ->ArgNames({"rules", "mmap"})
    ->Unit(benchmark::kMicrosecond);

// The compiled pattern database: init + deinit (which validates, checksums
// included) beside the validation alone.
const std::string &pd_root() {
    // Built on first use and shared by both pattern database benchmarks.
    static const std::string root = [] {
        const std::string r = make_root();
        pdb::Database db;
        db.study = true;
        for (int i = 0; i < 500; ++i)
            db.patterns.push_back(
                {"p" + std::to_string(i), "needle_" + std::to_string(i) + "\\s*\\("});
        db.groups = {{1, true}};
        for (int i = 0; i < 500; ++i)
            db.rules.push_back({.id = static_cast<uint32_t>(1000 + i),
                                .group = 1,
                                .name = "rule " + std::to_string(i),
                                .patterns = {"p" + std::to_string(i)}});
        // 20 functions of 25 split the 500 patterns without overlap: f = 3 takes p75 to p99 and
        // rules 1075 to 1099. The counts must change together, or an index would name a pattern
        // that was not defined.
        for (int f = 0; f < 20; ++f) {
            pdb::Function fn{.name = "function_" + std::to_string(f), .letter = 'F'};
            for (int i = f * 25; i < f * 25 + 25; ++i) {
                fn.param.push_back("p" + std::to_string(i));
                fn.rules.push_back(static_cast<uint32_t>(1000 + i));
            }
            db.functions.push_back(fn);
        }
        pdb::write_file(pdb::build(db), r + ".rules.v2");
        return r;
    }();
    return root;
}

void BM_PdInit(benchmark::State &state) {
    // Nothing here writes a file at the second path, so one database is supplied.
    const std::string path = pd_root() + ".rules.v2", none = pd_root() + "none";
    vrex_pd_set_v2_database_paths(path.c_str(), none.c_str());
    for (auto _ : state) {
        // Success is 1 here, unlike the 0 of vrex_make_global_copy.
        if (vrex_pd_database_init() != 1) {
            state.SkipWithError("the database was refused");
            break;
        }
        vrex_pd_database_deinit();
    }
}
BENCHMARK(BM_PdInit)->Unit(benchmark::kMicrosecond);

void BM_PdValidateOnly(benchmark::State &state) {
    const std::string path = pd_root() + ".rules.v2", none = pd_root() + "none";
    vrex_pd_set_v2_database_paths(path.c_str(), none.c_str());
    if (vrex_pd_database_init() != 1) {
        state.SkipWithError("the database was refused");
        return;
    }
    for (auto _ : state) {
        const vrex::db_check c = vrex::validate_pd_database(pd_base, pd_size);
        if (!c) {
            state.SkipWithError("the database was refused");
            break;
        }
        benchmark::DoNotOptimize(c);
    }
    // Read before deinit, while the database is still open.
    state.counters["file_KiB"] = static_cast<double>(pd_size) / 1024.0;
    vrex_pd_database_deinit();
}
BENCHMARK(BM_PdValidateOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

// The cases register themselves before main runs, but a database is built when a case first needs
// it, so a filtered run skips the rest.
BENCHMARK_MAIN();
