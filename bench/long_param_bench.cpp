// Cost of judging long parameters in full, and of the hostile calls that make
// a regex reach its limit, on the example rules in both database forms.
//
//   full/FORM/FUNCTION/N   the call with its first parameter (and subject) of
//                          N bytes: an attack of the corpus behind N - its
//                          length bytes of spaces (FORM: region, pd, or
//                          pd-confirm, every pattern confirmed by PCRE)
//   cut/FORM/FUNCTION/N    the same call cut to its first 1,024 bytes, as
//                          the engine judged it before (the baseline)
//   hostile/FORM/WHAT      one hostile call of the issue: the eval on which a
//                          backtracking pattern reaches its limit, and eval
//                          after 5 MB of spaces
//
// The full and cut benchmarks of one size run next to each other
// (--benchmark_repetitions interleaves them); report full / cut.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/rulec/driver.h"
#include "tool/judge_call.h"
#include "vrex.h"

namespace {

namespace fs = std::filesystem;

const std::string kRoot = (fs::temp_directory_path() / "vrex-long-param-bench").string();

// form: region, pd or pd-confirm (every pattern confirmed by PCRE).
std::string compile(const std::string &form, const std::string &name,
                    const std::vector<std::string> &sources) {
    const std::string out = kRoot + "/" + name;
    const bool confirm = form == "pd-confirm";
    std::vector<std::string> args = {"vrex-rulec",          "-q", "--no-tests", "--form",
                                     confirm ? "pd" : form, "-o", out};
    if (confirm) args.push_back("--confirm-all");
    for (const auto &s : sources) args.push_back(s);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    std::ostringstream o, e;
    if (vrex::rulec::run_compiler(static_cast<int>(argv.size()), argv.data(), o, e) != 0)
        std::fprintf(stderr, "cannot compile %s: %s\n", out.c_str(), e.str().c_str());
    return out + "/";
}

// The example rules, and a rule whose regex backtracks on the hostile eval.
void load(const std::string &form, bool backtracking) {
    static std::string loaded;
    const std::string key = form + (backtracking ? "+bt" : "");
    if (loaded == key) return;
    fs::create_directories(kRoot);
    std::vector<std::string> sources;
    if (backtracking) {
        const std::string src = kRoot + "/backtracking.yaml";
        FILE *f = std::fopen(src.c_str(), "w");
        std::fputs(
            "version: 1\nmnemonics: {E: code-eval}\nfunctions: {eval: E}\n"
            "groups: [{id: 1, name: code, enabled: true}]\n"
            "rules:\n  - id: 100\n    name: eval of a call of system\n    group: code\n"
            "    functions: [eval]\n    match: {subject: {regex: '\\bsystem\\s*\\(.*\\)'}}\n",
            f);
        std::fclose(f);
        sources = {src};
    } else {
        sources = {std::string(VREX_SOURCE_DIR) + "/examples/dictionary.yaml",
                   std::string(VREX_SOURCE_DIR) + "/examples/rules.yaml"};
    }
    vrex_free_global_copy();
    vrex_set_data_root(compile(form, key, sources).c_str());
    if (vrex_make_global_copy(nullptr) != 0) std::fprintf(stderr, "cannot load %s\n", key.c_str());
    loaded = key;
}

const char *kForms[] = {"region", "pd", "pd-confirm"};
const char *kFunctions[] = {"system", "eval"};
const char *kAttacks[] = {"true;echo PWNED", "system('id');"};

void judge(benchmark::State &state, const std::string &function, const std::string &value) {
    vrex_check_result r{};
    for (auto _ : state) {
        vrex::tool::judge_call(function, {value}, value, r);
        benchmark::DoNotOptimize(r);
    }
    state.counters["rule"] = r.rule_id;
}

void BM_Param(benchmark::State &state, int form, int function, bool full) {
    load(kForms[form], false);
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::string value = std::string(n - std::strlen(kAttacks[function]), ' ') + kAttacks[function];
    if (!full) value.resize(VREX_PARAM_VALUE_MAX);
    judge(state, kFunctions[function], value);
}

void BM_Hostile(benchmark::State &state, int form, bool backtracking) {
    load(kForms[form], backtracking);
    std::string code;
    if (backtracking) {
        code = "//";
        for (int i = 0; i < 1500; ++i) code += "system(";
        code += "\nsystem('id');";
    } else {
        code = std::string(5 << 20, ' ') + "system('id');";
    }
    judge(state, "eval", code);
}

void register_all() {
    for (int form = 0; form < 3; ++form) {
        for (int f = 0; f < 2; ++f) {
            for (int64_t n :
                 {int64_t{1} << 10, int64_t{64} << 10, int64_t{1} << 20, int64_t{5} << 20}) {
                for (bool full : {true, false}) {
                    const std::string name =
                        std::string(full ? "full/" : "cut/") + kForms[form] + "/" + kFunctions[f];
                    benchmark::RegisterBenchmark(name.c_str(), BM_Param, form, f, full)
                        ->Arg(n)
                        ->Unit(benchmark::kMicrosecond);
                }
            }
        }
    }
    for (int form = 0; form < 3; ++form) {
        benchmark::RegisterBenchmark(
            (std::string("hostile/") + kForms[form] + "/backtracking-eval").c_str(), BM_Hostile,
            form, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (std::string("hostile/") + kForms[form] + "/eval-after-5MB").c_str(), BM_Hostile, form,
            false)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char **argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    vrex_free_global_copy();
    std::error_code ec;
    fs::remove_all(kRoot, ec);
    return 0;
}
