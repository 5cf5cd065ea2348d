// What each construct of the rules format means, checked through the engine
// in both database forms: a small rule set, calls with the verdict each must
// get, for both whitelist versions and with an application whitelist.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/rulec/driver.h"
#include "vrex.h"

namespace fs = std::filesystem;

namespace {

// The ids are the ones kCalls expects, so a changed rule usually means a changed call. The
// literals are mostly distinct to keep one rule from answering for another; the overlaps, such as
// token and token2, are used on purpose to show which rule wins. The raw string hands the
// backslashes of the regexes to the YAML reader unchanged. BothFormsGiveTheSameFunctionInfo counts
// the eleven functions listed here.
constexpr const char *kRules = R"(
mnemonics: {I: include, R: read, X: shell, M: mail, N: net, E: eval}
functions:
  include: I
  fopen: R
  file_get_contents: R
  system: X
  mail: M
  fsockopen: N
  pfsockopen: N
  stream_socket_client: N
  socket_connect: N
  eval: E
  assert: E
groups:
  - {id: 1, name: main}
  - {id: 2, name: off, enabled: false}
rules:
  - {id: 10, name: two subject tests, group: main, functions: [eval],
     match: {subject: [{literal: foo}, {regex: 'ba+r'}]}}
  - {id: 11, name: subject prefix, group: main, functions: [eval], match: {subject: {prefix: PFX}}}
  - {id: 12, name: two param0 tests, group: main, functions: [system],
     match: {param0: [{prefix: 'rm '}, {suffix: ' -rf'}]}}
  - {id: 13, name: param1 and script, group: main, functions: [fopen],
     match: {param1: {literal: '+'}, script: {suffix: /writer.php}}}
  - {id: 14, name: a suffix set, group: main, functions: [include],
     match: {param0: {literal: /plugins/}, any_param: {suffixes: [.inc, .phtml]}}}
  - {id: 15, name: any param suffix, group: main, functions: [file_get_contents],
     match: {any_param: {suffix: .bak}}, false_positives: {backup.php: ['^/srv/backups/']}}
  - {id: 16, name: whitelisted everywhere, group: main, functions: [system],
     match: {script: {regex: /cgi-bin/}}}
  - {id: 17, name: script regex, group: main, functions: [fopen], match: {script: {regex: '/cgi-bin/'}}}
  - {id: 80001, name: category one by id, group: main, functions: [system], match: {param0: {literal: cat1}}}
  - {id: 120001, name: internal, group: main, functions: [system], match: {param0: {literal: internal}}}
  - {id: 20, name: disabled group, group: off, functions: [system], match: {param0: {literal: offgroup}}}
  - {id: 21, name: high level, group: main, level: 5, functions: [system], match: {param0: {literal: level5}}}
  - {id: 22, name: danger, group: main, functions: [include], conditions: {danger: marked}}
  - {id: 23, name: mail, group: main, conditions: {mail: true}}
  - {id: 24, name: read only exempt, group: main, functions: [fopen],
     match: {param0: {prefix: /secret/}}, conditions: {read_only_exempt: true}}
  - {id: 25, name: global false positives, group: main, functions: [file_get_contents],
     match: {param0: {literal: token}}}
  - {id: 26, name: request start, group: main, request_start: true, match: {script: {suffix: /setup.php}}}
  - {id: 28, name: request start whitelisted, group: main, request_start: true,
     match: {script: {suffix: /install.php}}}
  - {id: 27, name: type one, group: main, type: 1, functions: [eval], match: {subject: {literal: typeone}}}
  - {id: 40, name: no tests but false positives, group: main, functions: [assert],
     false_positives: {calc.php: ['^1\+1$']}}
false_positives:
  api.php: ['token=public']
scripts:
  /srv/app/special.php:
    - {id: 30, name: script rule, functions: [system], match: {param0: {literal: special}}}
  "*":
    - {id: 31, name: every script, functions: [system], match: {param0: {literal: everywhere}}}
    - {id: 32, name: every script with the global false positives, functions: [file_get_contents],
       match: {param0: {literal: token2}}}
    - {id: 33, name: backups, functions: [file_get_contents], match: {param0: {literal: /srv/backups/}}}
malware: [/srv/app/evil.inc]
parameter_patterns:
  - {regex: '^eval\(', rce: true}
whitelist:
  /srv/app/quiet.php: [10, 12]
  /srv/app/silent.php: all
  /srv/app/install.php: [28]
  "": [16]
applications:
  app1:
    whitelist: {/srv/app/app1.php: [11]}
)";

// One call together with its expected verdict. The two forms have separate expected ids because
// they differ on a few calls, such as the request start of install.php, where the region form
// gives 28 and the pattern database nothing.
struct Call {
    std::string function;
    std::vector<std::string> params;
    std::string script = "/srv/app/index.php";
    int level = 0, group = 0;
    bool rinit = false;
    // 0 means that no rule may match; the action and category are then expected to be 0 too,
    // whatever the fields below say.
    uint32_t region = 0, pd = 0;  // expected rule ids
    uint32_t action = 0;          // expected action when a rule matched (default 4)
    uint32_t category = 0;

    // The setters return the object itself so that they chain on the temporary from C(); the table
    // copies the result before that temporary ends.
    Call &hit(uint32_t r, uint32_t p) { return region = r, pd = p, *this; }
    Call &lvl(int n) { return level = n, *this; }
    Call &grp(int n) { return group = n, *this; }
    Call &req() { return rinit = true, *this; }
    Call &act(uint32_t a) { return action = a, *this; }
    Call &cat(uint32_t c) { return category = c, *this; }
};

// Leaves level, group and the expected ids at 0, so a call written without hit() is one that must
// pass without a match.
Call C(std::string function, std::vector<std::string> params,
       std::string script = "/srv/app/index.php") {
    Call c;
    c.function = std::move(function);
    c.params = std::move(params);
    c.script = std::move(script);
    return c;
}

// Most rules come with a near miss that pins down their meaning. Rule 10 needs both its tests: "xx
// foo yy baar" matches, "foo only" and "baar only" do not. For rule 14 the two tests may be met by
// different parameters, as in "/srv/app/plugins/" with "/y/a.inc". Rule 21 has level 5 and matches
// at level 0 but not at 6. Rule 20 sits in a disabled group and matches only when the call asks
// for group 2. "token2" in api.php gives 25, not 32, since the group's rule comes first.
const std::vector<Call> kCalls = {
    C("eval", {"xx foo yy baar"}).hit(10, 10),
    C("eval", {"foo only"}),
    C("eval", {"baar only"}),
    C("eval", {"PFX rest"}).hit(11, 11),
    C("eval", {"x PFX"}),
    C("eval", {"typeone"}).hit(27, 27).cat(1),
    C("system", {"rm /tmp -rf"}).hit(12, 12),
    C("system", {"rm /tmp"}),
    C("fopen", {"/tmp/x", "w+"}, "/srv/app/writer.php").hit(13, 13),
    C("fopen", {"/tmp/x", "w+"}, "/srv/app/other.php"),
    C("include", {"/srv/app/plugins/x.inc"}).hit(14, 14),
    C("include", {"/srv/app/plugins/x.php"}),
    C("include", {"/srv/app/plugins/", "/y/a.inc"}).hit(14, 14),
    C("include", {"/srv/app/plugins/", ".inc"}),  // a suffix set needs more than 4 bytes
    C("file_get_contents", {"/srv/data/x.bak"}).hit(15, 15),
    C("file_get_contents", {"/srv/data/x.bak"}, "/srv/app/backup.php").hit(15, 15),
    // A false positive of rule 15: the region form goes on to the per-script
    // rules (33 matches), the pattern database does not (documented).
    C("file_get_contents", {"/srv/backups/x.bak"}, "/srv/app/backup.php").hit(33, 0),
    C("system", {"ls"}, "/srv/cgi-bin/run.php"),  // 16 is whitelisted for every script
    C("fopen", {"/tmp/y", "r"}, "/srv/cgi-bin/run.php").hit(17, 17),
    C("system", {"cat1"}).hit(80001, 80001).cat(1),
    C("system", {"internal"}).hit(120001, 120001).act(5),
    C("system", {"offgroup"}),
    C("system", {"offgroup"}).hit(20, 20).grp(2),
    C("system", {"level5"}).hit(21, 21),
    C("system", {"level5"}).lvl(6),
    C("include", {"/srv/app/evil.inc"}).hit(22, 22),
    C("include", {"evil.inc"}, "/srv/app/index.php").hit(22, 22),  // resolved
    C("mail", {"a@example.com"}).hit(23, 23),
    C("fsockopen", {"mx.example.com", "25"}).hit(23, 23),
    C("pfsockopen", {"mx.example.com", "80"}),
    C("stream_socket_client", {"mx.example.com:465"}).hit(23, 23),
    C("socket_connect", {"s", "mx.example.com", "587"}).hit(23, 23),
    C("fopen", {"/secret/k", "r"}),
    C("fopen", {"/secret/k", "rb"}),
    C("fopen", {"/secret/k", "w"}).hit(24, 24),
    C("file_get_contents", {"a token here"}).hit(25, 25),
    C("file_get_contents", {"a token=public here"}, "/srv/app/api.php"),
    C("file_get_contents", {"token2 token=public"}, "/srv/app/api.php"),
    C("file_get_contents", {"token2"}, "/srv/app/api.php").hit(25, 25),
    C("system", {"special"}, "/srv/app/special.php").hit(30, 30),
    C("system", {"special"}),
    C("system", {"everywhere"}).hit(31, 31),
    C("eval", {"xx foo baar"}, "/srv/app/quiet.php"),
    C("system", {"rm x -rf"}, "/srv/app/quiet.php"),
    C("eval", {"PFX"}, "/srv/app/silent.php"),
    C("system", {"everywhere"}, "/srv/app/silent.php"),
    C("eval", {"PFX"}, "/srv/app/app1.php").hit(11, 11),
    C("", {}, "/srv/app/setup.php").hit(26, 26).req(),
    C("assert", {"x"}, "/srv/app/calc.php").hit(40, 40),
    C("assert", {"1+1"}, "/srv/app/calc.php"),
    C("assert", {"1+1"}).hit(40, 40),
    C("", {}, "/srv/app/index.php").req(),
    // The region form's request-start check does not consult the whitelist
    // (documented).
    C("", {}, "/srv/app/install.php").hit(28, 0).req(),
};

// Function name to pattern database record, which the check of that form takes instead of a name.
// load() refills it, so the entries hold only until the next unload().
std::map<std::string, const pd_func_record *> g_functions;

int collect(const char *name, const unsigned char *, int, int, const pd_func_record *record) {
    if (name) g_functions[name] = record;
    return 0;
}

class Lowering : public ::testing::Test {
  protected:
    // Compiles the rules once for all tests into four data roots named form plus whitelist
    // version: region3, region4, pd3 and pd4. The tests pass these names to load().
    static void SetUpTestSuite() {
        // The process id keeps test processes running side by side out of each other's directory.
        dir_ = fs::temp_directory_path() / ("vrex-lowering-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "rules.yaml") << kRules;
        for (const char *form : {"region", "pd"})
            for (const char *version : {"3", "4"}) {
                std::vector<std::string> args = {"vrex-rulec",
                                                 "-q",
                                                 "--markers",
                                                 "--form",
                                                 form,
                                                 "--whitelist-version",
                                                 version,
                                                 "-o",
                                                 (dir_ / (std::string(form) + version)).string(),
                                                 (dir_ / "rules.yaml").string()};
                // The pointers refer to the strings in args, so args must not change until the
                // compiler has returned.
                std::vector<char *> argv;
                for (auto &a : args) argv.push_back(a.data());
                std::ostringstream o, e;
                if (vrex::rulec::run_compiler(static_cast<int>(argv.size()), argv.data(), o, e) !=
                    0)
                    setup_error_ += e.str();
            }
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The data root is set first because the later steps look for their files below it, and the
    // functions are enumerated last because they come from the loaded database.
    static void load(const std::string &root, const char *app) {
        vrex_set_data_root((dir_ / root).c_str());
        // No explicit image, so the database is looked up in the data root. A null app loads
        // without an application whitelist, as kCalls expects for app1.php.
        vrex_load_ctx ctx{nullptr, app};
        ASSERT_EQ(vrex_make_global_copy(&ctx), 0);
        vrex_load_exclude_list(nullptr);
        // Kept in a static member because the engine is handed a bare pointer; unload() withdraws
        // it before the next load() assigns a new string.
        malware_ = (dir_ / root / "malware").string();
        vrex_set_malware_directory_config(malware_.c_str());
        g_functions.clear();
        vrex_func_foreach(collect);
    }
    // Undoes load() so that the next data root starts clean. g_functions still holds the old
    // records afterwards, so run() must wait for another load().
    static void unload() {
        vrex_set_cur_php_fname(nullptr, nullptr, 1);
        vrex_free_global_copy();
        vrex_free_exclude_list();
        vrex_set_malware_directory_config(nullptr);
        vrex_set_data_root(nullptr);
    }
    static vrex_check_result run(const Call &c) {
        // Holds one copy of every script name for the rest of the process. Elements of a std::set
        // do not move on later inserts, so the pointer given to the engine stays valid after the
        // Call is gone, and a script gets the same pointer each time.
        static std::set<std::string> scripts;
        // Parameters are appended, so those of the previous call have to go first; otherwise the
        // old first parameter would still be param0.
        vrex_free_func_params_new();
        for (const auto &p : c.params) vrex_add_func_param_new(p.c_str(), p.size());
        const char *script = scripts.insert(c.script).first->c_str();
        vrex_set_cur_php_fname(script, nullptr, 1);
        vrex_check_result r{};
        // A request start has a script but no function, so it returns before the lookup below,
        // where an empty name would make at() throw.
        if (c.rinit) {
            vrex_check_chain_rinit(&r, 0, c.level, c.group, script);
            return r;
        }
        // The subject is a copy of the first parameter, or empty without one; the region check
        // takes a writable buffer, which the const Call cannot give.
        std::string subject = c.params.empty() ? std::string() : c.params[0];
        // Version 1 is the pattern database, which wants the function's record; the region form
        // finds the function by name. A function missing from g_functions makes at() throw.
        if (vrex_get_database_version() == 1)
            vrex_pd_database_check(&r, g_functions.at(c.function), subject.c_str(), subject.size(),
                                   0, c.level, c.group);
        else
            vrex_check_chain(nullptr, &r, 0, c.function.c_str(), subject.data(), subject.size(),
                             c.level, c.group);
        return r;
    }

    // A failed assertion in SetUp keeps the test body from running, so a rule set that did not
    // compile is reported by its own message instead of by wrong verdicts.
    void SetUp() override { ASSERT_EQ(setup_error_, "") << "compiling the rule set failed"; }

    static inline fs::path dir_;
    static inline std::string malware_;
    static inline std::string setup_error_;
};

TEST_F(Lowering, EveryCallGetsItsVerdictInBothForms) {
    for (const char *form : {"region", "pd"}) {
        for (const char *version : {"3", "4"}) {
            // Gives region3, region4, pd3 and pd4 in turn. No application is named, so the
            // whitelist entry for app1.php has no effect here.
            load(std::string(form) + version, nullptr);
            const bool pd = std::string(form) == "pd";
            // Makes sure the intended form was loaded; run() picks its branch by this version, so
            // a mix-up would test one form twice.
            EXPECT_EQ(vrex_get_database_version(), pd ? 1 : 0);
            for (const Call &c : kCalls) {
                const vrex_check_result r = run(c);
                const uint32_t want = pd ? c.pd : c.region;
                const std::string what = std::string(form) + " whitelist v" + version + ": " +
                                         (c.rinit ? "request start" : c.function) + " [" +
                                         (c.params.empty() ? "" : c.params[0]) + "] in " + c.script;
                EXPECT_EQ(r.rule_id, want) << what;
                // A match expects action 4 unless the call says otherwise: "ls" from cgi-bin
                // expects 0, rule 10 expects 4, and rule 120001 expects the 5 set by act().
                EXPECT_EQ(r.action, want ? (c.action ? c.action : 4u) : 0u) << what;
                EXPECT_EQ(r.category, want ? c.category : 0u) << what;
            }
            unload();
        }
    }
}

TEST_F(Lowering, ApplicationWhitelist) {
    // The same call matches rule 11 in kCalls, where no application is given; here the whitelist
    // of app1 lists rule 11 for this script and must silence it.
    const Call c = C("eval", {"PFX"}, "/srv/app/app1.php");
    for (const char *root : {"region4", "pd4"}) {
        load(root, "app1");
        EXPECT_EQ(run(c).rule_id, 0u) << root;
        unload();
    }
}

TEST_F(Lowering, ParameterPatternsOfTheRegionForm) {
    load("region4", nullptr);
    vrex_free_func_params_new();
    // Fits the parameter pattern of kRules, which is marked rce, so both effects are expected: the
    // mark turns from 'e' to 'E' and the logger goes into its rce mode.
    const std::string p = "eval(x)";
    vrex_add_func_param_new(p.c_str(), p.size());
    char mark = 'e';
    vrex_reset_logger_rce();
    vrex_param_check(&mark, nullptr, 4);
    EXPECT_EQ(mark, 'E');
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 1);
    // The logger mode is global and would otherwise carry over into the next test.
    vrex_reset_logger_rce();
    unload();
}

// Function name to its three info bytes, filled by collect_info.
std::map<std::string, std::string> g_info;

// Brings both forms to the same three bytes: computed from the record where there is one, copied
// from info otherwise. With neither, the bytes stay zero.
int collect_info(const char *name, const unsigned char *info, int, int,
                 const pd_func_record *record) {
    unsigned char bytes[3] = {0, 0, 0};
    if (record)
        vrex_pd_database_make_info(record, bytes);
    else if (info)
        std::copy(info, info + 3, bytes);
    // The explicit length keeps zero bytes, which a plain C string conversion would cut off.
    if (name) g_info[name] = std::string(reinterpret_cast<char *>(bytes), 3);
    return 0;
}

TEST_F(Lowering, BothFormsGiveTheSameFunctionInfo) {
    std::map<std::string, std::string> region;
    load("region4", nullptr);
    g_info.clear();
    vrex_func_foreach(collect_info);
    // Copied out because the pattern database run clears and refills g_info.
    region = g_info;
    unload();
    load("pd4", nullptr);
    g_info.clear();
    vrex_func_foreach(collect_info);
    unload();
    // One entry for each function of kRules. This and the comparison come before the lookups
    // below, since operator[] would add an empty entry for a missing name.
    EXPECT_EQ(region.size(), 11u);
    EXPECT_EQ(region, g_info);
    EXPECT_EQ(region["system"], std::string("Xd@"));  // letter X, scan steps that mark
    EXPECT_EQ(region["eval"], std::string("Ed0"));    // a subject scan only: no marking
}

TEST_F(Lowering, LocationB) {
    // Lies inside dir_, so load("top") can reach it by name and the suite's teardown removes it
    // with the rest.
    const fs::path root = dir_ / "top";
    std::vector<std::string> args = {
        "vrex-rulec", "-q", "--location", "b", "-o", root.string(), (dir_ / "rules.yaml").string()};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    // Both streams only keep the compiler's output off the terminal; the test judges by the return
    // value and the file it leaves.
    std::ostringstream o, e;
    ASSERT_EQ(vrex::rulec::run_compiler(static_cast<int>(argv.size()), argv.data(), o, e), 0);
    EXPECT_TRUE(fs::exists(root / ".rules"));
    load("top", nullptr);
    // Shows that the database really came from .rules at the top of the data root and not from
    // another location.
    EXPECT_EQ(std::string(vrex_get_current_db_path()), (root / ".rules").string());
    // Rule 31 is listed under the "*" script entry, so this also proves that the per-script rules
    // are found with this layout.
    EXPECT_EQ(run(C("system", {"everywhere"})).rule_id, 31u);
    unload();
}

}  // namespace
