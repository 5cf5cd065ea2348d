// The example rules compiled to both database forms give the same verdict on
// every call of the public corpora: the CRS regression payloads as parameters
// of every hooked function, and the WordPress paths as include and fopen
// paths. A call on which the forms differ must have a documented reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/rulec/driver.h"
#include "compiler/rulec/source.h"
#include "tests/attack_payloads.h"
#include "tool/judge_call.h"
#include "vrex.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = VREX_SOURCE_DIR;
const std::string kData = VREX_TEST_DATA_DIR;

struct Call {
    std::string function;
    std::vector<std::string> params;
    std::string script;
};

struct Verdict {
    uint32_t matched = 0, action = 0, rule_id = 0, category = 0;
    std::string name;
    bool limit = false;  // a regex reached PCRE's limit (not compared)
    bool operator==(const Verdict &o) const {
        return matched == o.matched && action == o.action && rule_id == o.rule_id &&
               category == o.category && name == o.name;
    }
};

// Loads the data root, runs every call as the extension would, frees it.
std::vector<Verdict> run_all(const std::string &root, const std::vector<Call> &calls,
                             int expect_version) {
    vrex_set_data_root(root.c_str());
    EXPECT_EQ(vrex_make_global_copy(nullptr), 0) << root;
    EXPECT_EQ(vrex_get_database_version(), expect_version);
    vrex_load_exclude_list(nullptr);
    const std::string malware = root + "malware";
    vrex_set_malware_directory_config(malware.c_str());
    std::set<std::string> scripts;  // stable addresses: the engine keeps the script's address
    std::vector<Verdict> out;
    for (const Call &c : calls) {
        vrex_set_cur_php_fname(scripts.insert(c.script).first->c_str(), nullptr, 1);
        vrex_check_result r{};
        // Relative file names are opened from the document root, not from
        // wherever the test happens to run (a build folder under /tmp would
        // make every relative include an include from /tmp).
        vrex::tool::JudgeSettings settings;
        settings.cwd = "/var/www/html";
        vrex::tool::judge_call(c.function, c.params, c.params.empty() ? "" : c.params[0], r,
                               settings);
        out.push_back({r.matched, r.action, r.rule_id, r.category, r.rule_name ? r.rule_name : "",
                       (r.flags & VREX_RESULT_LIMIT_REACHED) != 0});
    }
    vrex_set_cur_php_fname(nullptr, nullptr, 1);
    vrex_free_global_copy();
    vrex_free_exclude_list();
    vrex_set_malware_directory_config(nullptr);
    vrex_set_data_root(nullptr);
    return out;
}

std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Differential : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = (fs::temp_directory_path() / ("vrex-diff-" + std::to_string(getpid()))).string();
        fs::create_directories(dir_);
        for (const char *form : {"region", "pd", "pd-confirm"}) {
            const std::string out = dir_ + "/" + form;
            const bool confirm = std::string(form) == "pd-confirm";
            std::vector<std::string> args = {"vrex-rulec",
                                             "-q",
                                             "--markers",
                                             "--form",
                                             confirm ? "pd" : form,
                                             "-o",
                                             out,
                                             kSource + "/examples/dictionary.yaml",
                                             kSource + "/examples/rules.yaml"};
            if (confirm) args.push_back("--confirm-all");
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            std::ostringstream o, e;
            if (vrex::rulec::run_compiler(static_cast<int>(argv.size()), argv.data(), o, e) != 0)
                setup_error_ += e.str();
        }
        vrex::rulec::Diagnostics diag;
        for (const char *f : {"/examples/dictionary.yaml", "/examples/rules.yaml"})
            if (!vrex::rulec::read_source_file(kSource + f, set_, diag))
                setup_error_ += std::string("cannot read ") + f + "\n";
    }
    // A failure of the suite's set-up fails every test (it must not skip them).
    void SetUp() override { ASSERT_EQ(setup_error_, "") << "compiling the examples failed"; }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The documented reason two verdicts differ, or empty.
    static std::string reason(const Call &c, const Verdict &region, const Verdict &pd) {
        auto forms_of = [](uint32_t id) -> unsigned {
            for (const auto &r : set_.rules)
                if (r.id == id) return r.forms;
            return vrex::rulec::kFormBoth;
        };
        if (pd.rule_id && forms_of(pd.rule_id) == vrex::rulec::kFormPd)
            return "the rule is written for the pattern database only";
        if (region.rule_id && forms_of(region.rule_id) == vrex::rulec::kFormRegion)
            return "the rule is written for the region form only";
        bool script_rule = false;
        for (const auto &sr : set_.scripts)
            for (const auto &r : sr.rules) script_rule = script_rule || r.id == region.rule_id;
        bool fp_script = false;
        auto has_key = [&](const vrex::rulec::FpSet &fp) {
            for (const auto &e : fp.entries)
                fp_script = fp_script || (c.script.size() >= e.script_key.size() &&
                                          c.script.compare(c.script.size() - e.script_key.size(),
                                                           e.script_key.size(), e.script_key) == 0);
        };
        has_key(set_.global_fp);
        for (const auto &r : set_.rules) has_key(r.fp);
        if (script_rule && !pd.rule_id && fp_script)
            return "a false positive turns off the per-script rules in the pattern database";
        return {};
    }

    static void compare(const std::vector<Call> &calls, const char *corpus) {
        const auto region = run_all(dir_ + "/region/", calls, 0);
        const auto pd = run_all(dir_ + "/pd/", calls, 1);
        // Every Hyperscan match confirmed by PCRE gives the same verdicts again.
        const auto confirmed = run_all(dir_ + "/pd-confirm/", calls, 1);
        ASSERT_EQ(region.size(), calls.size());
        ASSERT_EQ(pd.size(), calls.size());
        ASSERT_EQ(confirmed.size(), calls.size());
        int confirm_failures = 0;
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (!(confirmed[i] == pd[i]) && ++confirm_failures <= 5)
                ADD_FAILURE() << corpus << ": " << calls[i].function << " ["
                              << (calls[i].params.empty() ? "" : calls[i].params[0])
                              << "]: exact rule " << pd[i].rule_id << ", confirmed rule "
                              << confirmed[i].rule_id;
        std::map<std::string, int> explained;
        int matched = 0, failures = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            matched += region[i].matched ? 1 : 0;
            if (region[i] == pd[i]) continue;
            const std::string why = reason(calls[i], region[i], pd[i]);
            if (!why.empty()) {
                ++explained[why];
                continue;
            }
            if (++failures <= 20) {
                std::string params;
                for (const auto &p : calls[i].params) params += " [" + p + "]";
                ADD_FAILURE() << corpus << ": " << calls[i].function << params << " in "
                              << calls[i].script << ": region rule " << region[i].rule_id
                              << " action " << region[i].action << ", pattern database rule "
                              << pd[i].rule_id << " action " << pd[i].action;
            }
        }
        EXPECT_EQ(failures, 0) << corpus << ": calls whose verdicts differ without a reason";
        std::cout << corpus << ": " << calls.size() << " calls, " << matched
                  << " matched in the region form\n";
        for (const auto &[why, n] : explained) std::cout << "  " << n << " differ: " << why << "\n";
    }

    static std::vector<std::string> hooked_functions() {
        std::vector<std::string> out;
        for (const auto &f : set_.functions) out.push_back(f.name);
        return out;
    }

    static inline std::string dir_;
    static inline vrex::rulec::RuleSet set_;
    static inline std::string setup_error_;
};

TEST_F(Differential, CrsPayloadsAsParametersOfEveryHookedFunction) {
    const auto payloads = vrex::test::read_attack_payloads(kData + "/payloads/php-attacks.tsv");
    ASSERT_GT(payloads.size(), 300u);
    const std::vector<std::string> scripts = {"/var/www/html/index.php",
                                              "/var/www/html/wp-admin/setup-config.php",
                                              "/var/www/html/xmlrpc.php"};
    std::vector<Call> calls;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const std::string &payload = payloads[i].text;
        const std::string &script = scripts[(i + 1) % scripts.size()];
        for (const auto &f : hooked_functions()) {
            calls.push_back({f, {payload}, script});
            calls.push_back({f, {"/var/www/html/wp-content/uploads/x.php", payload}, script});
        }
    }
    compare(calls, "CRS payloads");
}

TEST_F(Differential, WordPressPathsAsIncludeAndFopenPaths) {
    const auto paths = read_lines(kData + "/benign/wordpress-paths.txt");
    ASSERT_GT(paths.size(), 800u);
    std::vector<Call> calls;
    for (const auto &p : paths) {
        for (const char *f : {"include", "include_once", "require", "require_once",
                              "file_get_contents", "readfile"})
            calls.push_back({f, {p}, "/var/www/html/index.php"});
        calls.push_back({"fopen", {p, "rb"}, p});
        calls.push_back({"fopen", {p, "w"}, "/var/www/html/wp-admin/setup-config.php"});
    }
    compare(calls, "WordPress paths");
}

TEST_F(Differential, ExampleCalls) {
    std::vector<Call> calls;
    for (const auto &line : read_lines(kSource + "/examples/calls.jsonl")) {
        const auto j = nlohmann::json::parse(line);
        if (j.value("rinit", false)) continue;
        Call c;
        c.function = j.at("function").get<std::string>();
        c.script = j.value("script", std::string());
        for (const auto &p : j.at("params"))
            c.params.push_back(p.is_string() ? p.get<std::string>() : p.dump());
        calls.push_back(c);
    }
    ASSERT_GT(calls.size(), 40u);
    compare(calls, "example calls");
}

}  // namespace

namespace {

// The hostile eval: a comment opened by "//" over 1500 unclosed calls, then a
// real call, on which the high-risk function pattern backtracks without end.
std::string hostile_eval() {
    std::string code = "//";
    for (int i = 0; i < 1500; ++i) code += "system(";
    return code + "\nsystem('id');";
}

// A rule whose regex backtracks on the hostile eval (".*" to the end of the
// line at every unclosed call), and one whose regex backtracks without end on
// a long word, compiled into the three database forms under dir; returns the
// compiler's errors.
std::string compile_backtracking_rule(const std::string &dir) {
    const std::string source = dir + "/backtracking.yaml";
    std::ofstream(source) << "version: 1\n"
                             "mnemonics: {E: code-eval}\n"
                             "functions: {eval: E, assert: E, exec: E, system: E}\n"
                             "groups: [{id: 1, name: code, enabled: true}]\n"
                             "rules:\n"
                             "  - id: 100\n"
                             "    name: eval of a call of system\n"
                             "    group: code\n"
                             "    functions: [eval]\n"
                             "    match: {subject: {regex: '\\bsystem\\s*\\(.*\\)'}}\n"
                             // The same regex as a false positive: a limit never makes it apply.
                             "  - id: 101\n"
                             "    name: assert naming system\n"
                             "    group: code\n"
                             "    functions: [assert]\n"
                             "    match: {subject: {literal: system}}\n"
                             "    false_positives: {a.php: ['\\bsystem\\s*\\(.*\\)']}\n"
                             "  - id: 102\n"
                             "    name: words\n"
                             "    group: code\n"
                             "    functions: [exec]\n"
                             "    match: {subject: {regex: '^(?:\\w+\\s?)+$'}}\n"
                             // Backtracks without end too, and Hyperscan takes it
                             // only as a prefilter (which drops the lookbehind):
                             // the pattern database confirms it.
                             "  - id: 103\n"
                             "    name: words not ending in a\n"
                             "    group: code\n"
                             "    functions: [system]\n"
                             "    match: {subject: {regex: '^(?:\\w+\\s?)+(?<!a)$'}}\n";
    std::string errors;
    for (const char *form : {"region", "pd", "pd-confirm"}) {
        const bool confirm = std::string(form) == "pd-confirm";
        std::vector<std::string> args = {
            "vrex-rulec",           "-q",  "--form", confirm ? "pd" : form, "-o",
            dir + "/limit-" + form, source};
        if (confirm) args.push_back("--confirm-all");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        std::ostringstream o, e;
        if (vrex::rulec::run_compiler(static_cast<int>(argv.size()), argv.data(), o, e) != 0)
            errors += e.str();
    }
    return errors;
}

}  // namespace

// A regex that reaches PCRE's limit on a call's data counts as a match of
// its rule under the block policy and as none under allow, in the region
// form and in the pattern database's PCRE confirmations alike; the verdict
// reports it either way. Hyperscan itself has no such limit.
TEST_F(Differential, LimitsFailClosedAndAreReported) {
    const std::string padded = std::string(1 << 20, ' ') + "system('id');";
    const std::string word = std::string(40, 'a') + "!";
    struct Case {
        const char *what;
        std::string code;
        const char *form;
        int policy;
        uint32_t rule;
        bool limit;
    };
    const int block = VREX_ON_LIMIT_BLOCK, allow = VREX_ON_LIMIT_ALLOW;
    const std::vector<Case> cases = {
        {"hostile eval", hostile_eval(), "pd", block, 100, false},
        {"hostile eval", hostile_eval(), "pd", allow, 100, false},
        // The JIT run of the rule's regex (the region form's, and the
        // confirmation's) gets through the hostile eval within the budget
        // and finds the call: judged in full.
        {"hostile eval", hostile_eval(), "region", block, 100, false},
        {"hostile eval", hostile_eval(), "region", allow, 100, false},
        {"hostile eval", hostile_eval(), "pd-confirm", block, 100, false},
        {"hostile eval", hostile_eval(), "pd-confirm", allow, 100, false},
        // A regex that backtracks without end reaches the limit of the JIT
        // run and of the full run, in the region form and in a confirmation
        // (rule 103, which the pattern database confirms); Hyperscan takes
        // rule 102 exactly.
        {"exec of a long word", word, "region", block, 102, true},
        {"exec of a long word", word, "region", allow, 0, true},
        {"exec of a long word", word, "pd", block, 0, false},
        {"system of a long word", std::string(40, 'a'), "pd", block, 103, true},
        {"system of a long word", std::string(40, 'a'), "pd", allow, 0, true},
        {"system of a long word", std::string(40, 'a'), "pd-confirm", block, 103, true},
        {"system of a long word", std::string(40, 'a'), "pd-confirm", allow, 0, true},
        {"system of a long word", std::string(40, 'a'), "region", block, 103, true},
        // A long subject is judged in full within the limits.
        {"eval after 1 MiB of spaces", padded, "region", block, 100, false},
        {"eval after 1 MiB of spaces", padded, "pd-confirm", block, 100, false},
        {"eval after 1 MiB of spaces", padded, "pd", block, 100, false},
        {"eval after 1 MiB of spaces", padded, "region", allow, 100, false},
        // The false positive's run reaches the limit: the rule still matches,
        // under either policy; Hyperscan alone finds the false positive.
        {"assert with a backtracking false positive", hostile_eval(), "region", block, 101, true},
        {"assert with a backtracking false positive", hostile_eval(), "region", allow, 101, true},
        // The confirmation's JIT run finds the false positive, as Hyperscan
        // alone does.
        {"assert with a backtracking false positive", hostile_eval(), "pd-confirm", block, 0,
         false},
        {"assert with a backtracking false positive", hostile_eval(), "pd-confirm", allow, 0,
         false},
        {"assert with a backtracking false positive", hostile_eval(), "pd", block, 0, false},
    };
    // The function a case calls: the first word of its description, where
    // it is one.
    const auto called = [](std::string_view what) -> std::string {
        for (const char *f : {"assert", "exec", "system"})
            if (what.starts_with(f)) return f;
        return "eval";
    };
    ASSERT_EQ(compile_backtracking_rule(dir_), "");
    for (const Case &c : cases) {
        ASSERT_EQ(vrex_set_on_limit(c.policy), 0);
        const bool pd = std::string(c.form) != "region";
        const auto got = run_all(dir_ + "/limit-" + c.form + "/",
                                 {{called(c.what), {c.code}, "/var/www/html/a.php"}}, pd ? 1 : 0);
        ASSERT_EQ(got.size(), 1u);
        const std::string what =
            std::string(c.what) + " in " + c.form + (c.policy == block ? ", block" : ", allow");
        EXPECT_EQ(got[0].rule_id, c.rule) << what;
        EXPECT_EQ(got[0].action, c.rule ? 4u : 0u) << what;
        EXPECT_EQ(got[0].limit, c.limit) << what;
    }
    ASSERT_EQ(vrex_set_on_limit(VREX_ON_LIMIT_ALLOW), 0);
    EXPECT_EQ(vrex_set_on_limit(7), -1);  // refused: the policy stays
    EXPECT_EQ(vrex_get_on_limit(), VREX_ON_LIMIT_ALLOW);
    vrex_set_on_limit(VREX_ON_LIMIT_BLOCK);
}

// Padding placed before an attack hides nothing: every payload of the
// corpus, given to the functions whose rules judge code, commands, objects
// and paths, gets the same verdict behind 1,019, 1,024, 4,096, 100,000 and
// 1 MiB of spaces as behind 16 (rules anchored at the value's start do not
// match behind any padding), in both forms. The two largest paddings take
// every 32nd payload, to keep the suite's time bounded.
TEST_F(Differential, PaddingBeforeAnAttackHidesNothing) {
    const auto payloads = vrex::test::read_attack_payloads(kData + "/payloads/php-attacks.tsv");
    ASSERT_GT(payloads.size(), 300u);
    const std::vector<std::string> functions = {"system", "eval", "unserialize",
                                                "file_get_contents", "include"};
    const std::vector<std::size_t> paddings = {16, 1019, 1024, 4096, 100000, 1 << 20};
    std::vector<Call> calls;
    struct Origin {
        std::size_t payload, padding;
    };
    std::vector<Origin> origin;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        for (std::size_t k = 0; k < paddings.size(); ++k) {
            if (paddings[k] >= 100000 && i % 32 != 0) continue;
            const std::string value = std::string(paddings[k], ' ') + payloads[i].text;
            for (const auto &f : functions) {
                calls.push_back({f, {value}, "/var/www/html/index.php"});
                origin.push_back({i, k});
            }
        }
    }
    // Explicit cases of the bypasses: a command and a path behind padding.
    const std::vector<std::pair<Call, uint32_t>> explicit_cases = {
        {{"system", {std::string(1020, ' ') + "true;echo PWNED"}, "/var/www/html/index.php"}, 2001},
        {{"file_get_contents", {std::string(1100, '/') + "etc/passwd"}, "/var/www/html/index.php"},
         5001},
    };
    for (const char *form : {"region", "pd", "pd-confirm"}) {
        const bool pd = std::string(form) != "region";
        const auto got = run_all(dir_ + "/" + form + "/", calls, pd ? 1 : 0);
        ASSERT_EQ(got.size(), calls.size());
        // The verdict behind 16 spaces of each payload and function.
        std::map<std::pair<std::size_t, std::string>, Verdict> baseline;
        int matched = 0, failures = 0;
        for (std::size_t c = 0; c < calls.size(); ++c) {
            const auto key = std::make_pair(origin[c].payload, calls[c].function);
            if (origin[c].padding == 0) {
                baseline[key] = got[c];
                matched += got[c].matched ? 1 : 0;
                continue;
            }
            if (got[c] == baseline[key]) continue;
            if (++failures <= 10)
                ADD_FAILURE() << form << ": " << calls[c].function << " payload "
                              << payloads[origin[c].payload].id << " behind "
                              << paddings[origin[c].padding] << " spaces: rule " << got[c].rule_id
                              << ", behind 16: rule " << baseline[key].rule_id;
        }
        EXPECT_EQ(failures, 0) << form;
        EXPECT_GT(matched, 200) << form << ": the corpus matches behind short padding";
        std::vector<Call> bypasses;
        for (const auto &[call, rule] : explicit_cases) bypasses.push_back(call);
        const auto v = run_all(dir_ + "/" + form + "/", bypasses, pd ? 1 : 0);
        for (std::size_t i = 0; i < explicit_cases.size(); ++i)
            EXPECT_EQ(v[i].rule_id, explicit_cases[i].second)
                << form << ": " << explicit_cases[i].first.function;
    }
}

// The pattern database keeps the script name's scan from one call to the
// next (the script is the same for every call of a request): verdicts that
// depend on the script follow it when the script changes to another of the
// same length, when another function (with its own database) is called in
// between, and when the database is loaded again.
TEST(ScriptScan, VerdictsFollowTheScript) {
    const std::string dir =
        (fs::temp_directory_path() / ("vrex-script-scan-" + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    const std::string source = dir + "/rules.yaml";
    std::ofstream(source) << R"(version: 1
groups:
  - {id: 1, name: g, enabled: true}
rules:
  - {id: 10, name: admin include, group: g, functions: [include],
     match: {param0: {regex: '^x'}, script: {regex: '/admin/'}}}
  - {id: 11, name: admin open, group: g, functions: [fopen],
     match: {param0: {regex: '^x'}, script: {regex: '/admin/'}}}
  - {id: 12, name: script alone, group: g, functions: [include],
     match: {script: {regex: 'aaa\.php$'}}}
)";
    std::vector<std::string> args = {
        "vrex-rulec", "-q", "--no-tests", "--form",
        "pd",         "-o", dir + "/pd",  kSource + "/examples/dictionary.yaml",
        source};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    std::ostringstream o, e;
    ASSERT_EQ(vrex::rulec::run_compiler(static_cast<int>(argv.size()), argv.data(), o, e), 0)
        << e.str();
    const struct {
        Call call;
        uint32_t rule;
    } cases[] = {
        {{"include", {"x1"}, "/srv/admin/a.php"}, 10},
        {{"include", {"x1"}, "/srv/other/a.php"}, 0},  // same length, other bytes
        {{"include", {"x1"}, "/srv/admin/a.php"}, 10},
        {{"fopen", {"x1", "r"}, "/srv/admin/a.php"}, 11},  // another function's database
        {{"include", {"x1"}, "/srv/admin/a.php"}, 10},
        {{"include", {"y"}, "/srv/admin/a.php"}, 0},
        {{"include", {"y"}, "/srv/other/aaa.php"}, 12},
        {{"include", {"y"}, "/srv/other/aab.php"}, 0},
        {{"include", {"x1"}, "/srv/other/aaa.php"}, 12},
        {{"include", {"x1"}, "/srv/admin/aaa.php"}, 10},
        {{"include", {"x1"}, ""}, 0},  // no script
        {{"include", {"x1"}, "/srv/admin/a.php"}, 10},
    };
    std::vector<Call> calls;
    for (const auto &c : cases) calls.push_back(c.call);
    // Twice, each run with its own load of the database.
    for (int load = 0; load < 2; ++load) {
        const auto got = run_all(dir + "/pd/", calls, 1);
        ASSERT_EQ(got.size(), calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(got[i].rule_id, cases[i].rule)
                << "load " << load << ", call " << i << ": " << calls[i].function << " in "
                << calls[i].script;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
