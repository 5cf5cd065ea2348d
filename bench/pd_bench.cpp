// Cost of a pattern-database check against the bare Hyperscan scans it makes.
//
// The database is built like a production one: every internal PHP function
// is a hooked function; each has a subject scan and a parameter scan over
// the CRS PHP rules' regular expressions, the CRS PHP function-name and
// variable lists, and two patterns that need PCRE confirmation. The inputs
// are the CRS attack payloads and the WordPress script paths; each is the
// subject and the only parameter of one call.
//
// Three loops run over the same inputs: filling the parameter slots alone,
// filling them and making the check's two hs_scan calls directly, and filling
// them and running vrex_pd_database_check. The reported ratio is
// (check - fill) / (scans - fill).
#include <benchmark/benchmark.h>
#include <hs/hs.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/pd_testing.h"
#include "context/params.h"
#include "database/pd_database.h"
#include "tests/attack_payloads.h"
#include "vrex.h"

namespace {

using namespace vrex::build::pd;

std::string data_file(const char *rel) { return std::string(VREX_TEST_DATA_DIR) + "/" + rel; }

// Lines starting with # are comments in the data files and are dropped with the empty ones; the
// rest keep their order, which fixes the order of words and inputs.
std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

// Puts a backslash before each regex metacharacter so that the word matches only itself: $_GET
// becomes \$_GET.
std::string literal(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (std::strchr("\\^$.|?*+()[]{}/", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

// Joins the words into one case-insensitive group, so a whole list costs a single pattern: {"a.b",
// "c"} gives (?i)(?:a\.b|c).
std::string alternation(const std::vector<std::string> &words) {
    std::string re = "(?i)(?:";
    for (size_t i = 0; i < words.size(); ++i) re += (i ? "|" : "") + literal(words[i]);
    return re + ")";
}

// Compiles the database, writes it to a temporary directory and loads it into the engine's
// globals. function, data_db and param_db are borrowed from the loaded database, so they hold only
// while it stays loaded.
struct Fixture {
    Image image;
    vrex::build::pd::testing::TempDir dir;
    std::string path;
    const pd_func_record *function = nullptr;
    std::vector<std::string> inputs;
    const hs_database_t *data_db = nullptr;
    const hs_database_t *param_db = nullptr;

    Fixture() {
        Database db;
        db.groups = {{1, true}};
        std::vector<std::string> all;
        std::ifstream rx(data_file("crs/php-rules-rx.tsv"));
        std::string line;
        std::getline(rx, line);  // header
        while (std::getline(rx, line)) {
            // Only the first tab splits the row, so a regex that itself contains tabs stays whole.
            const size_t tab = line.find('\t');
            const std::string id = line.substr(0, tab);
            db.patterns.push_back({id, line.substr(tab + 1)});
            all.push_back(id);
        }
        db.patterns.push_back(
            {"933150", alternation(read_lines(data_file("crs/php-function-names-933150.data")))});
        db.patterns.push_back(
            {"933130", alternation(read_lines(data_file("crs/php-variables.data")))});
        db.patterns.push_back(
            {"wrapper", "(?i)(?:php|phar|zip|data|expect)://(?!(?:memory|temp)\\b)"});
        // The back-reference, also beyond Hyperscan, demands the same quote at both ends: 'a' .
        // matches, 'a" . does not.
        db.patterns.push_back({"concat", R"(^(["'])[^"']*\1\s*\.)"});
        all.insert(all.end(), {"933150", "933130", "wrapper", "concat"});
        // Rule ids start at 1 and follow the order of all, so the pattern at index i is required
        // by rule i + 1 alone.
        uint32_t id = 1;
        std::vector<uint32_t> rules;
        for (const std::string &p : all) {
            db.rules.push_back({.id = id, .group = 1, .name = p, .patterns = {p}});
            rules.push_back(id++);
        }
        // Each function gets the same full pattern and rule lists, so measuring through one of
        // them stands for the others.
        for (const std::string &name : read_lines(data_file("php-functions.txt")))
            db.functions.push_back(
                {.name = name, .letter = 'f', .data = all, .param = all, .rules = rules});
        image = build(db);
        path = dir.file(".rules.v2");
        write_file(image, path);
        vrex_pd_set_v2_database_paths(path.c_str(), dir.file("none").c_str());
        if (vrex_pd_database_init() != 1) std::fprintf(stderr, "cannot load %s\n", path.c_str());
        // function_offsets count from the start of the image, so they become addresses only when
        // added to pd_base, which is why the load has to come first.
        function =
            reinterpret_cast<const pd_func_record *>(pd_base + image.function_offsets.at("system"));
        // The bare scans use the very databases the function's record names, so both loops scan
        // the same compiled patterns.
        data_db = pd_hs_database(function->data_db);
        param_db = pd_hs_database(function->param_db);

        // Payloads are cut because fill copies the whole string into a parameter slot.
        for (const auto &p :
             vrex::test::read_attack_payloads(data_file("payloads/php-attacks.tsv")))
            inputs.push_back(p.text.substr(0, VREX_PARAM_VALUE_MAX));
        for (const std::string &p : read_lines(data_file("benign/wordpress-paths.txt")))
            inputs.push_back(p);
    }
};

// Built on the first call and then shared. Callers fetch it before their loop, which keeps the
// compile and load out of the timings.
Fixture &fixture() {
    static Fixture f;
    return f;
}

// Sets up a call with v as its only parameter. The value must fit the slot together with its
// terminating zero, since no length is checked here.
void fill(const std::string &v) {
    std::memcpy(vrex_param_value(0), v.data(), v.size());
    vrex_param_value(0)[v.size()] = '\0';
    vrex_params_new_len[0] = static_cast<int32_t>(v.size());
    vrex_params_new_numb = 1;
}

// Returning 0 lets the scan go on; a nonzero value would end it at the first match and make the
// baseline too cheap. Ids share 64 bits (id 70 sets bit 6), enough to give each match a visible
// effect.
int bare_handler(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *ctx) {
    *static_cast<uint64_t *>(ctx) |= uint64_t{1} << (id % 64);
    return 0;
}

void BM_Fill(benchmark::State &state) {
    Fixture &f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        const std::string &in = f.inputs[i];
        fill(in);
        benchmark::DoNotOptimize(vrex_params_new);
        if (++i == f.inputs.size()) i = 0;
    }
}

void BM_BareScans(benchmark::State &state) {
    Fixture &f = fixture();
    size_t i = 0;
    uint64_t bits = 0;
    for (auto _ : state) {
        const std::string &in = f.inputs[i];
        fill(in);
        hs_scan(f.data_db, in.data(), static_cast<unsigned>(in.size()), 0, pd_scratch, bare_handler,
                &bits);
        hs_scan(f.param_db, vrex_param_value(0), static_cast<unsigned>(vrex_params_new_len[0]), 0,
                pd_scratch, bare_handler, &bits);
        benchmark::DoNotOptimize(bits);
        if (++i == f.inputs.size()) i = 0;
    }
}

void BM_Check(benchmark::State &state) {
    Fixture &f = fixture();
    size_t i = 0;
    size_t matched = 0;
    vrex_check_result r;
    for (auto _ : state) {
        const std::string &in = f.inputs[i];
        fill(in);
        vrex_pd_database_check(&r, f.function, in.data(), in.size(), 0, 0, 0);
        matched += r.matched;
        benchmark::DoNotOptimize(r);
        if (++i == f.inputs.size()) i = 0;
    }
    // kAvgIterations divides the sum by the iterations, giving matches per call: 30 matches in 100
    // calls show as 0.3.
    state.counters["matched"] =
        benchmark::Counter(static_cast<double>(matched), benchmark::Counter::kAvgIterations);
}

// RatioReporter looks the results up by these three names, so a renamed benchmark must be renamed
// there too.
BENCHMARK(BM_Fill);
BENCHMARK(BM_BareScans);
BENCHMARK(BM_Check);

// One pass over every input, for instruction counts under callgrind
// (pd_bench --passes): compare the inclusive counts of pass_check and
// pass_bare_scans, each less pass_fill.
__attribute__((noinline)) void pass_fill(Fixture &f) {
    for (const std::string &in : f.inputs) {
        fill(in);
        benchmark::DoNotOptimize(vrex_params_new);
    }
}

// Without noinline the body could merge into main, and callgrind would have no separate inclusive
// count for it.
__attribute__((noinline)) void pass_bare_scans(Fixture &f) {
    uint64_t bits = 0;
    for (const std::string &in : f.inputs) {
        fill(in);
        hs_scan(f.data_db, in.data(), static_cast<unsigned>(in.size()), 0, pd_scratch, bare_handler,
                &bits);
        hs_scan(f.param_db, vrex_param_value(0), static_cast<unsigned>(vrex_params_new_len[0]), 0,
                pd_scratch, bare_handler, &bits);
        benchmark::DoNotOptimize(bits);
    }
}

__attribute__((noinline)) void pass_check(Fixture &f) {
    vrex_check_result r;
    for (const std::string &in : f.inputs) {
        fill(in);
        vrex_pd_database_check(&r, f.function, in.data(), in.size(), 0, 0, 0);
        benchmark::DoNotOptimize(r);
    }
}

// Console output plus the ratio of the check to its bare scans.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // With repetitions the median is reported after the single runs and overwrites them; without
    // repetitions the plain run is kept.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
                ns_[r.run_name.function_name] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // A benchmark that was filtered out reads as 0, and without the scans or the check no
        // ratio is printed. With fill 20, scans 520 and check 620 ns the line shows 600 / 500 =
        // 1.200 and 620 / 520 = 1.192.
        const double fill = ns_["BM_Fill"], scans = ns_["BM_BareScans"], check = ns_["BM_Check"];
        if (scans > fill && check > 0)
            std::printf(
                "check / bare scans (CPU time): %.3f (without filling the slots), "
                "%.3f (with)\n",
                (check - fill) / (scans - fill), check / scans);
    }

  private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--passes") == 0) {
        // The fixture is built here, outside the three passes, so its cost enters none of their
        // counts.
        Fixture &f = fixture();
        pass_fill(f);
        pass_bare_scans(f);
        pass_check(f);
        return 0;
    }
    // Unless told otherwise: five interleaved repetitions, medians compared.
    std::vector<char *> args(argv, argv + argc);
    // args keeps pointers into these three strings, so they must live until Initialize has parsed
    // them.
    std::string reps = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool own = false;
    // The 23 characters compared are the bare flag name, so any value after it counts. A caller
    // who sets repetitions drops all three defaults.
    for (int i = 1; i < argc; ++i) own |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    // The defaults go right after the program name, ahead of the caller's flags, so a later flag
    // of the same name overrides them.
    if (!own) args.insert(args.begin() + 1, {reps.data(), interleave.data(), aggregates.data()});
    // Counted before the closing null is added, as argc leaves out argv's terminator.
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
