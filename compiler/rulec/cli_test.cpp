// vrex-rulec as a program: exit status, messages, and what it leaves on disk.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <hs/hs.h>

#include "database/pd_database.h"
#include "vrex.h"

namespace fs = std::filesystem;

namespace {

// Both paths start from macros set by the build, so the tests find the program and the example
// sources whatever directory they are started in.
const std::string kRulec = std::string(VREX_BINARY_DIR) + "/bin/vrex-rulec";
const std::string kExamples = std::string(VREX_SOURCE_DIR) + "/examples/";

struct Outcome {
    // Stays -1 for a child that did not exit by itself, such as one killed by a signal, so it
    // equals neither 0 nor 2, the two statuses the tests expect.
    int status = -1;
    std::string err;
};

// Runs the compiler with args (shell words), stderr captured.
Outcome rulec(const std::string &args, const fs::path &errfile) {
    // The shell splits args into words and handles the redirections. No quoting is added, so a
    // path inside args must hold no spaces or shell characters. "2>" truncates errfile, so the
    // text read below belongs to this run alone.
    const std::string cmd = kRulec + " " + args + " >/dev/null 2>" + errfile.string();
    const int rc = std::system(cmd.c_str());
    Outcome r;
    // std::system returns a wait status, not the exit code: an exit with 2 has to be unpacked by
    // WEXITSTATUS, which is meaningful only when WIFEXITED holds.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream in(errfile);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

// Gives each test an empty directory of its own. Sources, data roots and the captured stderr all
// go there, so one look at its entries shows whatever a run left behind.
class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name together keep tests apart when several test processes
        // run at once.
        dir_ = fs::temp_directory_path() /
               ("vrex-cli-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run can leave its directory behind, and a later process may get the same id.
        // Clearing it first keeps old entries out of the leftovers checks.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file, so the compiler started next sees the whole text. A file of the same name is
    // overwritten, which the loops over cases rely on.
    fs::path write(const std::string &name, const std::string &text) {
        fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p;
    }
    // The captured stderr lands inside dir_, which is why every call of leftovers has to name
    // stderr.txt among the entries to keep.
    Outcome run(const std::string &args) { return rulec(args, dir_ / "stderr.txt"); }
    // Entries of dir_ other than the given names.
    std::vector<std::string> leftovers(std::initializer_list<std::string> keep) {
        std::vector<std::string> out;
        // The iterator skips "." and ".." but not other dotted names, so a forgotten staging
        // directory such as ".root.tmp-AbC123" is reported too. The order of the result is
        // unspecified, which does no harm while callers compare it with an empty list.
        for (const auto &e : fs::directory_iterator(dir_)) {
            const std::string n = e.path().filename().string();
            if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
        }
        return out;
    }
    // Two source arguments in one string, split by the shell. They are compiled together as one
    // rule set.
    std::string examples() const {
        return kExamples + "dictionary.yaml " + kExamples + "rules.yaml";
    }

    fs::path dir_;
};

constexpr const char *kBadSources[][2] = {
    {"rules:\n  - {id: 1, name: x, group: g, colour: 1}\n", "bad.yaml:2:"},
    {"rules: [\n", "bad.yaml:2:1: error: YAML"},
    {"groups: [{id: 1, name: g}]\nrules:\n  - {id: 1, name: x, group: g, match: {subject: {regex: "
     "'('}}}\n",
     "bad.yaml:3:57: error: rule 1 'x': match.subject: PCRE refuses the regex"},
    {"groups: [{id: 1, name: g}]\nrules:\n  - {id: 1, name: x, group: g}\n  - {id: 1, name: y, "
     "group: g}\n",
     "bad.yaml:4:5: error: rule id 1 is used twice"},
    {"mnemonics: {A: a}\nfunctions: {f: B}\n",
     "bad.yaml:2:13: error: function 'f': letter 'B' has no mnemonic"},
};

TEST_F(Cli, ErrorsExitTwoAndLeaveNothing) {
    for (const auto &c : kBadSources) {
        write("bad.yaml", c[0]);
        // No root exists before the run, so the leftovers check below fails both for a root
        // created too early and for a staging directory that was not removed.
        Outcome r = run("-o " + (dir_ / "root").string() + " " + (dir_ / "bad.yaml").string());
        EXPECT_EQ(r.status, 2) << c[0];
        EXPECT_NE(r.err.find(c[1]), std::string::npos) << "expected " << c[1] << " in " << r.err;
        EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
        EXPECT_EQ(leftovers({"bad.yaml", "stderr.txt"}), std::vector<std::string>{}) << c[0];
    }
}

// Builds a good data root first, then points a failing compile at the same directory. The failure
// must be found before the old root is touched.
TEST_F(Cli, AFailedCompileKeepsTheOldDataRoot) {
    const std::string root = (dir_ / "root").string();
    ASSERT_EQ(run("-o " + root + " " + examples()).status, 0);
    // The write time of one database file stands for the whole root: a swapped-in root would hold
    // a newly written file, with a later time.
    const auto before = fs::last_write_time(root + "/sigs/PA_RULES_VERSION/.rules");
    write("bad.yaml", "rules: 5\n");
    EXPECT_EQ(run("-o " + root + " " + (dir_ / "bad.yaml").string()).status, 2);
    EXPECT_EQ(fs::last_write_time(root + "/sigs/PA_RULES_VERSION/.rules"), before);
    EXPECT_EQ(leftovers({"bad.yaml", "stderr.txt", "root"}), std::vector<std::string>{});
}

// Checks which files each combination of options produces, and also which must be absent, so that
// a form or location nobody asked for is noticed.
TEST_F(Cli, FormsAndLocations) {
    struct Case {
        std::string options;
        std::vector<std::string> present, absent;
    };
    // The first case is the default: region form, location a, no markers. In the third both
    // databases sit at the top of the root, so the sigs directory must not exist at all.
    const Case cases[] = {
        {"",
         {"sigs/PA_RULES_VERSION/.rules", ".vrex-lock", "rules_whitelist",
          "applications/wordpress_rules_whitelist", "pd-combined-compiled",
          "phpkestrel.compiled.rules/autorules.slist"},
         {"sigs/PA_RULES_VERSION/.rules.v2", ".rules", "malware"}},
        {"--form pd",
         {"sigs/PA_RULES_VERSION/.rules.v2", "rules_whitelist"},
         {"sigs/PA_RULES_VERSION/.rules"}},
        {"--form both --location b --markers", {".rules", ".rules.v2", "malware"}, {"sigs"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A new root for each case (root0, root1, root2), so a file written for one case cannot
        // satisfy the expectations of the next.
        const fs::path root = dir_ / ("root" + std::to_string(n++));
        Outcome r = run(c.options + " -o " + root.string() + " " + examples());
        ASSERT_EQ(r.status, 0) << c.options << ": " << r.err;
        for (const auto &p : c.present) EXPECT_TRUE(fs::exists(root / p)) << c.options << ": " << p;
        for (const auto &p : c.absent) EXPECT_FALSE(fs::exists(root / p)) << c.options << ": " << p;
    }
}

// The root starts as a mkdtemp directory, which only its owner may enter, so this fails if the
// mode is not widened before publishing. It presumes a umask that leaves others read and search
// permission: 022 gives 0755.
TEST_F(Cli, TheDataRootIsReadableByOthers) {
    const fs::path root = dir_ / "root";
    ASSERT_EQ(run("-o " + root.string() + " " + examples()).status, 0);
    const auto perms = fs::status(root).permissions();
    EXPECT_NE(perms & fs::perms::others_read, fs::perms::none);
    EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none);
}

TEST_F(Cli, ReplacesADataRootButNoOtherDirectory) {
    const fs::path root = dir_ / "root";
    ASSERT_EQ(run("-o " + root.string() + " " + examples()).status, 0);
    // The compiler does not write a file of this name. It can vanish only if the directory is
    // replaced as a whole; overwriting the files one by one would leave it there.
    std::ofstream(root / "stale") << "x";
    ASSERT_EQ(run("-o " + root.string() + " " + examples()).status, 0);
    EXPECT_FALSE(fs::exists(root / "stale"));  // the whole data root was replaced
    const fs::path other = dir_ / "other";
    fs::create_directories(other);
    // One file makes the directory non-empty, and it has no lock file, so it does not pass for a
    // data root. Left empty, it would be accepted as a target.
    std::ofstream(other / "keep") << "x";
    Outcome r = run("-o " + other.string() + " " + examples());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not replacing it"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(other / "keep"));
    // Covers both outcomes at once: the old root that was swapped out and the staging directory of
    // the refused run must both be gone.
    EXPECT_EQ(leftovers({"root", "other", "stderr.txt"}), std::vector<std::string>{});
}

TEST_F(Cli, UsageErrors) {
    // Each line is refused while the arguments are parsed, before a source is opened, so a.yaml
    // need not exist. The empty line names no source, "a.yaml" alone names no output, and "12x" is
    // a number with a character left over.
    for (const char *args : {"", "--form x -o r a.yaml", "--whitelist-version 5 -o r a.yaml",
                             "--bogus", "a.yaml", "--sig 12x -o r a.yaml"}) {
        Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << args << ": " << r.err;
    }
    // These arguments are well formed, so the failure comes from reading the source and is
    // reported against the file's name, not with the usage text.
    Outcome missing = run("-o " + (dir_ / "r").string() + " " + (dir_ / "missing.yaml").string());
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("missing.yaml: error: cannot read the file"), std::string::npos)
        << missing.err;
}

// "Features: ..." of a Hyperscan database's description.
std::string hs_features(const hs_database_t *db) {
    char *info = nullptr;
    // The "?" matches no expected feature text, so a failed query shows up as a mismatch in the
    // caller.
    if (hs_database_info(db, &info) != HS_SUCCESS) return "?";
    std::string s(info);
    // Hyperscan allocates the text with its own allocator, which is malloc unless a program
    // installs another, so free is the right counterpart here.
    std::free(info);
    // The piece runs from "Features:" up to "Mode:" and keeps the spaces between them. With no
    // features listed it is "Features:" and two spaces, the text the generic case expects. If
    // either word is missing, the whole description is returned.
    const auto a = s.find("Features:"), b = s.find("Mode:");
    return a == std::string::npos || b == std::string::npos ? s : s.substr(a, b - a);
}

TEST_F(Cli, HyperscanTarget) {
    // This host's features, as Hyperscan compiles for it by default.
    hs_database_t *ref = nullptr;
    hs_compile_error_t *err = nullptr;
    // A null platform makes Hyperscan compile for the machine it runs on. That gives a reference
    // for the host cases without a list of CPU features in the test.
    ASSERT_EQ(hs_compile("abc", 0, HS_MODE_BLOCK, nullptr, &ref, &err), HS_SUCCESS);
    const std::string host = hs_features(ref);
    hs_free_database(ref);

    // No option and "host" must give the same result. The three rounds share one root, so the
    // second and third also replace an earlier one.
    for (const auto &[option, want] : {std::pair<std::string, std::string>{"", host},
                                       {"--hs-target host", host},
                                       {"--hs-target generic", "Features:  "}}) {
        const fs::path root = dir_ / "root";
        Outcome r =
            run("--form pd --location b " + option + " -o " + root.string() + " " + examples());
        ASSERT_EQ(r.status, 0) << option << ": " << r.err;
        const std::string file = (root / ".rules.v2").string(), none = (dir_ / "none").string();
        // Locals are destroyed in reverse order, so this one, declared after file and none, closes
        // the database while both strings still exist. That also holds when an ASSERT leaves the
        // function early, and it lets the next round open the new file.
        struct Closed {
            ~Closed() { pd_database_reset_for_tests(); }  // before the paths go
        } closed;
        vrex_pd_set_v2_database_paths(file.c_str(), none.c_str());  // kept, not copied
        ASSERT_EQ(vrex_pd_database_init(), 1) << option;
        int n = 0;
        const uint64_t table = pd_get_header()->hs_db_table;
        // Walks the table until an entry reads as none; off is assigned inside the condition and
        // used by the check below it.
        for (uint64_t i = 0, off; !pd_is_none(off = pd_table_entry(table, i)); ++i, ++n)
            EXPECT_EQ(hs_features(pd_hs_database(off)), want) << option << " database " << i;
        // Without this an empty table would pass, since the loop would have compared nothing.
        EXPECT_GT(n, 0) << option;
    }
    Outcome bad = run("--hs-target avx -o " + (dir_ / "r").string() + " " + examples());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--hs-target must be host or generic"), std::string::npos) << bad.err;
}

// --manifest-digest decides the manifest's checksum and version: the first
// entry names XXH3-128 by default; SHA-256 comes as version 1, whose entries
// name no algorithm.
TEST_F(Cli, ManifestDigestOption) {
    // The start of the first entry is empty for version 1, where the digest comes first on the
    // line.
    const struct {
        const char *option, *header, *entry_start;
    } cases[] = {
        {"", "vrex-manifest 2", "xxh128 "},
        {"--manifest-digest xxh128", "vrex-manifest 2", "xxh128 "},
        {"--manifest-digest sha256", "vrex-manifest 1", ""},
    };
    for (const auto &c : cases) {
        const fs::path root = dir_ / "root";
        const Outcome r = run(std::string(c.option) + " -o " + root.string() + " " + examples());
        ASSERT_EQ(r.status, 0) << c.option << ": " << r.err;
        std::ifstream in(root / ".vrex-manifest");
        std::string header, entry;
        std::getline(in, header);
        std::getline(in, entry);
        EXPECT_EQ(header, c.header) << c.option;
        // Offset at which the digest begins: 7 after "xxh128 ", 0 when no algorithm is named.
        const std::size_t digest_at = std::string(c.entry_start).size();
        EXPECT_EQ(entry.substr(0, digest_at), c.entry_start) << c.option;
        // The digest ends at the next space, and hex takes one character for four bits: 128 bits
        // give 32, so with the prefix the space is at 39, and 256 bits give 64. If there is no
        // space, npos makes the difference far too large and the check fails.
        EXPECT_EQ(entry.find(' ', digest_at) - digest_at, *c.entry_start ? 32u : 64u) << entry;
    }
    const Outcome bad = run("--manifest-digest md5 -o " + (dir_ / "r").string() + " " + examples());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--manifest-digest must be xxh128 or sha256"), std::string::npos)
        << bad.err;
}

TEST_F(Cli, CheckWritesNothing) {
    // Also shows that --check is accepted without -o.
    Outcome r = run("--check " + examples());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(leftovers({"stderr.txt"}), std::vector<std::string>{});
}

// A small rule set whose rules carry tests; each case below adds one rule.
constexpr const char *kTestedHead =
    "functions: {include: I, system: X}\n"
    "mnemonics: {I: include, X: shell}\n"
    "groups: [{id: 1, name: g}]\n"
    "rules:\n";

// A failing rule test must stop the build whichever form is written, and the message must give the
// verdict of both forms side by side.
TEST_F(Cli, RuleTestsThatFailStopTheBuild) {
    struct Case {
        const char *rule;
        std::vector<std::string> want;  // in the message of the failed case
    };
    const Case cases[] = {
        // A scheme tested without case folding misses the upper-case spelling.
        {"  - id: 10\n"
         "    name: remote include\n"
         "    group: g\n"
         "    functions: [include]\n"
         "    match: {any_param: {regex: '^https?://'}}\n"
         "    tests:\n"
         "      match: ['http://a.example/x', 'HTTP://a.example/x']\n",
         {"t.yaml:11:37: error: rule 10 'remote include': test match 2 fails: "
          "include('HTTP://a.example/x') in '/var/www/html/index.php' must match; "
          "region image: no rule matched; pattern database: no rule matched"}},
        {"  - id: 20\n"
         "    name: metacharacters\n"
         "    group: g\n"
         "    functions: [system]\n"
         "    match: {param0: {regex: '[;|]'}}\n"
         "    tests:\n"
         "      no_match:\n"
         "        - {params: ['ls; id'], script: /var/www/html/tool.php}\n",
         {"t.yaml:12:11: error: rule 20 'metacharacters': test no_match 1 fails: "
          "system('ls; id') in '/var/www/html/tool.php' must not match; region image: rule 20 "
          "'metacharacters' matched; pattern database: rule 20 'metacharacters' matched"}},
        // The forms differ here: only the pattern database's request-start
        // check consults the whitelist.
        {"  - id: 30\n"
         "    name: request to ok.php\n"
         "    group: g\n"
         "    request_start: true\n"
         "    match: {script: {suffix: ok.php}}\n"
         "    tests: {match: [/var/www/html/ok.php]}\n"
         "whitelist: {/var/www/html/ok.php: [30]}\n",
         {"rule 30 'request to ok.php': test match 1 fails: a request to "
          "'/var/www/html/ok.php' must match; region image: rule 30 'request to ok.php' "
          "matched; pattern database: no rule matched"}},
        // A rule of one form is judged in that form only.
        {"  - id: 40\n"
         "    name: region only\n"
         "    group: g\n"
         "    form: region\n"
         "    functions: [include]\n"
         "    match: {param0: {literal: evil}}\n"
         "    tests: {match: ['/x/good']}\n",
         {"test match 1 fails: include('/x/good') in '/var/www/html/index.php' must match; "
          "region image: no rule matched; pattern database: not in this form"}},
    };
    for (const auto &c : cases) {
        const fs::path src = write("t.yaml", std::string(kTestedHead) + c.rule);
        // The tests judge both forms even when one is written, so the expected messages are the
        // same in all three rounds.
        for (const char *form : {"region", "pd", "both"}) {
            Outcome r = run(std::string("--form ") + form + " -o " + (dir_ / "root").string() +
                            " " + src.string());
            EXPECT_EQ(r.status, 2) << c.rule << form;
            for (const auto &w : c.want) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
            // Each source fails exactly one case, and the final line says how many of the total
            // failed.
            EXPECT_NE(r.err.find("1 of "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("rule tests failed; nothing written"), std::string::npos) << r.err;
            EXPECT_EQ(leftovers({"t.yaml", "stderr.txt"}), std::vector<std::string>{}) << form;
        }
        // --check runs the rule tests as well, so it reports the same failure without an output
        // directory.
        EXPECT_EQ(run("--check " + src.string()).status, 2) << c.rule;
        // --no-tests compiles what the tests would have stopped.
        EXPECT_EQ(run("--no-tests --form both -o " + (dir_ / "root").string() + " " + src.string())
                      .status,
                  0)
            << c.rule;
        // The --no-tests run has just written a root; the next source starts by expecting none.
        fs::remove_all(dir_ / "root");
    }
}

TEST_F(Cli, RuleTestsThatPass) {
    const fs::path src =
        write("t.yaml", std::string(kTestedHead) +
                            "  - id: 10\n"
                            "    name: remote include\n"
                            "    group: g\n"
                            "    functions: [include]\n"
                            "    match: {any_param: {regex: '(?i)^https?://'}}\n"
                            "    tests:\n"
                            "      match: ['HTTP://a.example/x', {function: include, params: "
                            "['/x', 'https://b']}]\n"
                            "      no_match: ['/var/www/html/http://x', {function: system, params: "
                            "['http://a']}]\n"
                            "  - id: 11\n"
                            "    name: binary-safe parameter\n"
                            "    group: g\n"
                            "    functions: [include]\n"
                            "    match: {param0: {regex: '\\x00'}}\n"
                            "    tests: {match: [\"/etc/passwd\\0.jpg\"]}\n");
    const fs::path out = dir_ / "out.txt";
    // Calls std::system directly because rulec discards stdout, and the count of passed tests is
    // printed there.
    const int rc = std::system((kRulec + " --check " + src.string() + " >" + out.string() + " 2>" +
                                (dir_ / "stderr.txt").string())
                                   .c_str());
    std::ifstream in(out);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(WEXITSTATUS(rc), 0) << text;
    EXPECT_NE(text.find("5 rule tests passed in both forms"), std::string::npos) << text;
}

TEST_F(Cli, RuleTestSyntaxErrors) {
    const std::string rule =
        "  - id: 10\n"
        "    name: r\n"
        "    group: g\n"
        "    functions: [include]\n"
        "    match: {param0: {literal: x}}\n";
    // Each text is indented by four spaces, so once appended it becomes the tests key of the rule
    // above. The letters a to k make 11 parameters, one past the limit in the message.
    const std::pair<std::string, std::string> cases[] = {
        {"    tests: {match: [{function: include, param: [a]}]}\n", "unknown key 'param'"},
        {"    tests: {maybe: [a]}\n", "unknown key 'maybe'"},
        {"    tests: {match: [{function: fopen}]}\n",
         "test match 1: function 'fopen' is not defined under functions"},
        {"    tests: {match: [{params: [a, b, c, d, e, f, g, h, i, j, k]}]}\n",
         "11 parameters; the engine examines the first 10"},
        {"    tests: {match: [{params: [[a]]}]}\n", "a parameter must be a text"},
        {"    tests: [a]\n", "tests must be a mapping"},
    };
    for (const auto &[tests, want] : cases) {
        write("t.yaml", std::string(kTestedHead) + rule + tests);
        Outcome r = run("--check " + (dir_ / "t.yaml").string());
        EXPECT_EQ(r.status, 2) << tests;
        EXPECT_NE(r.err.find(want), std::string::npos) << tests << r.err;
    }
    // A request-start rule is matched on the script alone, so a case that names a function has to
    // be refused. It needs a rule of its own, since rule 10 is tied to a function.
    write("t.yaml", std::string(kTestedHead) +
                        "  - {id: 30, name: s, group: g, request_start: true, match: {script: "
                        "{suffix: x.php}}, tests: {match: [{function: include}]}}\n");
    Outcome r = run("--check " + (dir_ / "t.yaml").string());
    EXPECT_NE(r.err.find("a request-start case names the script only"), std::string::npos) << r.err;
}

}  // namespace
