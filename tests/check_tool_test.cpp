// vrex-check as a program: verdicts as JSON, batch mode, exit status; and the
// main job, which prints the listings and the verdicts of the examples.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/rulec/driver.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Ends in a slash so that a program name can be appended directly; kSource has none, so paths
// added to it begin with one.
const std::string kBin = std::string(VREX_BINARY_DIR) + "/bin/";
const std::string kSource = VREX_SOURCE_DIR;

// A status of -1 means that no exit code was obtained, which keeps a killed process apart from the
// codes 0, 1 and 2 the tests expect.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs cmd through the system shell, so callers must quote arguments holding spaces, semicolons or
// quotes. The redirections are appended at the end and so apply to the last command in cmd. Each
// call overwrites out.txt and err.txt in dir, which must already exist; the text is therefore read
// into the result before returning.
Outcome shell(const std::string &cmd, const fs::path &dir) {
    const fs::path o = dir / "out.txt", e = dir / "err.txt";
    const int rc = std::system((cmd + " >" + o.string() + " 2>" + e.string()).c_str());
    Outcome r;
    // std::system returns a wait status, not an exit code, so the code has to be extracted before
    // it can be compared with 1 or 2.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream a(o), b(e);
    // Stream buffer iterators copy the bytes unchanged, whitespace and newlines included, which
    // the checks on line counts and escaping depend on.
    r.out.assign(std::istreambuf_iterator<char>(a), {});
    r.err.assign(std::istreambuf_iterator<char>(b), {});
    return r;
}

// A final newline adds no extra entry, but a blank line in the middle does: "a\n\nb\n" gives three
// entries. A count of these lines is thus a count of output records only if the program prints no
// blank ones.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A rule whose name needs escaping in JSON (quote, backslash, tab, newline,
// and a byte that is no UTF-8).
constexpr const char *kOddRules =
    "mnemonics: {X: shell}\n"
    "functions: {system: X}\n"
    "groups: [{id: 1, name: g}]\n"
    "rules:\n"
    "  - id: 77\n"
    "    name: \"say \\\"hi\\\" \\\\ tab\\there\\nnew \xff end\"\n"
    "    group: g\n"
    "    match: {param0: {literal: ';'}}\n";

// A path rule anchored on the absolute path.
constexpr const char *kPathRules =
    "mnemonics: {I: include, F: file}\n"
    "functions: {include: I, fopen: F}\n"
    "groups: [{id: 1, name: g}]\n"
    "rules:\n"
    "  - id: 88\n"
    "    name: include from tmp\n"
    "    group: g\n"
    "    functions: [include, fopen]\n"
    "    match: {any_param: {regex: '^/tmp/x\\.php$'}}\n";

// Rules whose matches are explained by one argument, a pair of arguments,
// or the path an argument opens; and whitelist entries for calling files.
constexpr const char *kDetailRules =
    "mnemonics: {X: shell, F: file}\n"
    "functions: {system: X, exec: X, file_get_contents: F}\n"
    "groups: [{id: 3, name: shell}, {id: 4, name: files}]\n"
    "rules:\n"
    "  - {id: 71, name: semicolon, group: shell, functions: [system],\n"
    "     match: {param0: {literal: ';'}}}\n"
    "  - {id: 72, name: pair, group: shell, functions: [exec],\n"
    "     match: {param0: {literal: a}, param1: {literal: b}}}\n"
    "  - {id: 73, name: passwd, group: files, functions: [file_get_contents],\n"
    "     match: {any_param: {regex: '^/etc/passwd$'}}}\n"
    "caller_whitelist:\n"
    "  /srv/lib/mailer.php: [71]\n"
    "applications:\n"
    "  site:\n"
    "    caller_whitelist: {/srv/lib/other.php: all}\n";

// The rule sets are compiled once for the suite and shared by its tests, which differ only in the
// root they name and the input files they add to dir_. Those files need names of their own, since
// the directory is common to all the tests.
class CheckTool : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps test programs running at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("vrex-check-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the compiler reads it.
        std::ofstream(dir_ / "odd.yaml") << kOddRules;
        std::ofstream(dir_ / "paths.yaml") << kPathRules;
        std::ofstream(dir_ / "detail.yaml") << kDetailRules;
        const std::string ex = kSource + "/examples/";
        // No --form is given here, and the result serves as the region database: the tests expect
        // version 0 from it and 1 from the one built with "pd".
        compile({"--markers", "-o", (dir_ / "region").string(), ex + "dictionary.yaml",
                 ex + "rules.yaml"});
        compile({"--markers", "--form", "pd", "-o", (dir_ / "pd").string(), ex + "dictionary.yaml",
                 ex + "rules.yaml"});
        // Produces six roots, such as odd-region and detail-pd; the tests name them literally, so
        // a changed prefix must be changed there too.
        for (const char *form : {"region", "pd"}) {
            compile({"--form", form, "-o", (dir_ / (std::string("odd-") + form)).string(),
                     (dir_ / "odd.yaml").string()});
            compile({"--form", form, "-o", (dir_ / (std::string("paths-") + form)).string(),
                     (dir_ / "paths.yaml").string()});
            compile({"--form", form, "-o", (dir_ / (std::string("detail-") + form)).string(),
                     (dir_ / "detail.yaml").string()});
        }
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    // Calls the rule compiler inside the test process instead of starting a program. Errors are
    // collected in setup_error_ rather than asserted here, so that one run shows the messages of
    // every rule set that failed.
    static void compile(std::vector<std::string> args) {
        // The compiler takes its arguments as main does, with the program name first. The
        // insertion must come before argv is filled, because it can move the strings whose
        // addresses argv holds.
        args.insert(args.begin(), {"vrex-rulec", "-q"});
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        std::ostringstream o, e;
        if (vrex::rulec::run_compiler(static_cast<int>(argv.size()), argv.data(), o, e) != 0)
            setup_error_ += e.str();
    }
    // A failure of the suite's set-up fails every test (it must not skip them).
    void SetUp() override { ASSERT_EQ(setup_error_, "") << "compiling the rule sets failed"; }
    // root is a directory name under dir_, while args is raw shell text placed after --root; the
    // quotes in the test cases are there for the shell and never reach the tool.
    Outcome check(const std::string &root, const std::string &args) {
        return shell(kBin + "vrex-check --root " + (dir_ / root).string() + " " + args, dir_);
    }
    static inline fs::path dir_;
    static inline std::string setup_error_;
};

// Runs the same calls against both forms and expects equal answers except for database_version.
// The exit status carries the verdict too: 1 for a match, 0 for none.
TEST_F(CheckTool, OneCallInBothForms) {
    for (const char *root : {"region", "pd"}) {
        Outcome hit = check(root, "--script /var/www/html/index.php system 'id; uname -a'");
        ASSERT_EQ(hit.status, 1) << root << hit.err;
        const json v = json::parse(hit.out);
        EXPECT_EQ(v["matched"], 1);
        EXPECT_EQ(v["action"], 4);
        EXPECT_EQ(v["rule_id"], 2001);
        EXPECT_EQ(v["rule_name"], "Shell command with metacharacters");
        EXPECT_EQ(v["recognizer"], "Common recognizer");
        EXPECT_EQ(v["category"], 0);
        EXPECT_EQ(v["database_version"], std::string(root) == "pd" ? 1 : 0);

        Outcome miss = check(root, "system 'ls -la'");
        EXPECT_EQ(miss.status, 0) << miss.err;
        // Without a match the name is a JSON null, not an empty string.
        EXPECT_EQ(json::parse(miss.out)["rule_name"], nullptr);

        // The argument has the semicolon that matters for system, but strlen is not a hooked
        // function, so the call passes and the output says so.
        Outcome unhooked = check(root, "strlen 'a;b'");
        EXPECT_EQ(unhooked.status, 0);
        EXPECT_EQ(json::parse(unhooked.out)["hooked"], false);

        // The subject defaults to parameter 0; --subject replaces it.
        Outcome subject = check(root, "--subject 'eval(base64_decode(\"x\"));' eval '1;'");
        EXPECT_EQ(json::parse(subject.out)["rule_id"], 3001) << subject.out;

        // No function is named: with --rinit the script's path alone leads to the verdict.
        Outcome rinit = check(root, "--rinit --script /var/www/html/wp-content/uploads/a.php");
        EXPECT_EQ(json::parse(rinit.out)["rule_id"], 6004) << rinit.out;

        Outcome logged = check(root, "--log system ls");
        EXPECT_EQ(logged.status, 0);
        EXPECT_EQ(json::parse(logged.out)["recognizer"], "Log recognizer");

        // The same eval call is judged twice. Its rule belongs to a group that is off by default,
        // so it reports rule 0 until --group 7 asks for that group.
        Outcome disabled = check(root, "eval 'echo $_SERVER[\"QUERY_STRING\"];'");
        EXPECT_EQ(json::parse(disabled.out)["rule_id"], 0);
        Outcome named = check(root, "--group 7 eval 'echo $_SERVER[\"QUERY_STRING\"];'");
        EXPECT_EQ(json::parse(named.out)["rule_id"], 7001) << named.out;
    }
}

TEST_F(CheckTool, NamesAreEscapedAsJson) {
    for (const char *root : {"odd-region", "odd-pd"}) {
        Outcome r = check(root, "system 'a;b'");
        ASSERT_EQ(r.status, 1) << r.err;
        // The rule name contains a newline; left unescaped, it would split the record in two and
        // break readers that take one record per line.
        ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
        const json v = json::parse(r.out);
        // The lone byte 0xff is not valid UTF-8 and comes back as the replacement character
        // U+FFFD, bytes EF BF BD. The space after \xBD also ends the hex escape, which would
        // otherwise swallow the "e" of "end".
        EXPECT_EQ(v["rule_name"], "say \"hi\" \\ tab\there\nnew \xEF\xBF\xBD end");
    }
}

TEST_F(CheckTool, Batch) {
    // Four input lines, one of them blank, must give three records. The ids are a number and a
    // string, and one parameter is the number 25, so that non-string values are covered as well.
    std::ofstream(dir_ / "calls.jsonl")
        << "{\"id\": 1, \"function\": \"system\", \"params\": [\"id; ls\"]}\n"
           "\n"
           "{\"id\": \"two\", \"function\": \"fsockopen\", \"params\": [\"mx.example.com\", 25]}\n"
           "{\"id\": 3, \"function\": \"system\", \"params\": [\"ls\"], \"script\": \"/a.php\"}\n";
    Outcome r = check("region", "--batch " + (dir_ / "calls.jsonl").string());
    EXPECT_EQ(r.status, 1) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(json::parse(lines[0])["id"], 1);
    EXPECT_EQ(json::parse(lines[1])["rule_id"], 4001);
    EXPECT_EQ(json::parse(lines[2])["matched"], 0);
    // The summary goes to stderr, leaving stdout purely JSON lines. The two matches are "id; ls"
    // and the fsockopen call; plain "ls" is the one without.
    EXPECT_NE(r.err.find("3 calls; match 2; no match 1;"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("latency us: p50"), std::string::npos) << r.err;

    std::ofstream(dir_ / "bad.jsonl") << "{\"function\": \"system\", \"params\": [\"ls\"]}\n"
                                         "not json\n"
                                         "{\"function\": 5}\n";
    Outcome bad = check("pd", "--batch " + (dir_ / "bad.jsonl").string());
    // Status 2 wins although the first line was judged normally, so bad input cannot pass for a
    // run without matches.
    EXPECT_EQ(bad.status, 2);
    const auto bad_lines = lines_of(bad.out);
    // A bad line still yields a record, holding "error", so output records stay in step with the
    // input lines.
    ASSERT_EQ(bad_lines.size(), 3u) << bad.out;
    EXPECT_TRUE(json::parse(bad_lines[1]).contains("error"));
    EXPECT_NE(bad.err.find("bad.jsonl:2: not a JSON value"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("bad.jsonl:3: \"function\" must be a string"), std::string::npos);
}

// The rules see the path PHP opens, whatever the spelling; relative names
// are opened from --cwd (or a batch line's "cwd").
TEST_F(CheckTool, PathsAsPhpOpensThem) {
    // A rule of 0 means no match. The pattern is anchored at both ends, so x.php.txt and the http
    // address must not match. From /var/www, ../../tmp/x.php climbs to the root and then names
    // /tmp/x.php, which gives 88.
    const struct {
        const char *args;
        int rule;
    } cases[] = {
        {"include /tmp/x.php", 88},          {"include //tmp/x.php", 88},
        {"include /./tmp/x.php", 88},        {"include /tmp/../tmp/x.php", 88},
        {"include file:///tmp/x.php", 88},   {"include /proc/self/root/tmp/x.php", 88},
        {"--cwd /tmp include x.php", 88},    {"--cwd /var/www include ../../tmp/x.php", 88},
        {"--cwd /var/www include x.php", 0}, {"fopen //tmp//x.php r", 88},
        {"include /tmp/x.php.txt", 0},       {"include http://example.org/tmp/x.php", 0},
    };
    for (const char *root : {"paths-region", "paths-pd"}) {
        for (const auto &c : cases) {
            Outcome r = check(root, c.args);
            EXPECT_EQ(json::parse(r.out)["rule_id"], c.rule) << root << ": " << c.args << r.err;
        }
        // The first line's own "cwd" overrides --cwd and opens /tmp/x.php, rule 88. The second
        // falls back to /srv and opens /srv/x.php, which no rule covers.
        std::ofstream(dir_ / "paths.jsonl")
            << "{\"function\": \"include\", \"params\": [\"x.php\"], \"cwd\": \"/tmp\"}\n"
               "{\"function\": \"include\", \"params\": [\"x.php\"]}\n";
        Outcome b = check(root, "--cwd /srv --batch " + (dir_ / "paths.jsonl").string());
        const auto lines = lines_of(b.out);
        ASSERT_EQ(lines.size(), 2u) << b.out << b.err;
        EXPECT_EQ(json::parse(lines[0])["rule_id"], 88) << root;
        EXPECT_EQ(json::parse(lines[1])["rule_id"], 0) << root;
    }
}

// What the extension's match line reports: the rule's group, and the
// arguments that matched (alone, together, or through the path opened).
TEST_F(CheckTool, GroupAndMatchedArgumentsInBothForms) {
    // Reported arguments count from 1 while the rules count from 0, so a match on param0 is
    // argument 1. The braces {1} build the JSON array [1], and nullptr is a JSON null. For exec,
    // "xa yb" satisfies both halves of the pair and reports [1,2], whereas "zz xa yb" has no "a"
    // in its first argument.
    const struct {
        const char *args;
        int rule;
        const char *group_name;
        json arg, args_matched, opened;
    } cases[] = {
        {"system 'a;b'", 71, "shell", 1, {1}, nullptr},
        {"exec xa yb zz", 72, "shell", 1, {1, 2}, nullptr},
        {"exec zz xa yb", 0, nullptr, nullptr, nullptr, nullptr},
        {"file_get_contents /etc/passwd", 73, "files", 1, {1}, nullptr},
        {"file_get_contents /etc/./passwd", 73, "files", 1, {1}, "/etc/passwd"},
        {"--cwd /etc file_get_contents passwd", 73, "files", 1, {1}, "/etc/passwd"},
    };
    for (const char *root : {"detail-region", "detail-pd"}) {
        for (const auto &c : cases) {
            Outcome r = check(root, c.args);
            const json v = json::parse(r.out);
            EXPECT_EQ(v["rule_id"], c.rule) << root << ": " << c.args << r.err;
            if (c.rule == 0) {
                // A verdict without a match leaves these keys out. The loop must move on here,
                // since reading an absent key from a const json object is undefined.
                EXPECT_FALSE(v.contains("group") || v.contains("arg")) << root << ": " << r.out;
                continue;
            }
            EXPECT_EQ(v["group"], c.rule == 73 ? 4 : 3) << root << ": " << c.args;
            EXPECT_EQ(v["group_name"], c.group_name) << root << ": " << c.args;
            EXPECT_EQ(v["arg"], c.arg) << root << ": " << c.args;
            EXPECT_EQ(v["args"], c.args_matched) << root << ": " << c.args;
            // Null when the argument as written matched; the path appears only when it took
            // resolving to match, as with /etc/./passwd.
            EXPECT_EQ(v["opened_path"], c.opened) << root << ": " << c.args;
        }
    }
}

// A whitelist entry for a calling file covers the calls that file makes (its
// eval'd code too), not the requests for it as a script; an application's
// caller entries come with --app.
TEST_F(CheckTool, CallerWhitelistInBothForms) {
    // The mailer.php entry lists rule 71 alone, so exec from that file still gives 72. The last
    // row shows that choosing an application sets the general entry for mailer.php aside rather
    // than adding to it. The '\\'' sequence passes one single quote through the shell, giving the
    // "eval()'d code" suffix.
    const struct {
        const char *args;
        int rule;
    } cases[] = {
        {"system 'a;b'", 71},
        {"--caller /srv/lib/mailer.php system 'a;b'", 0},
        {"--caller '/srv/lib/mailer.php(12) : eval()'\\''d code' system 'a;b'", 0},
        {"--caller /srv/lib/mailer.php exec xa yb", 72},
        {"--script /srv/lib/mailer.php system 'a;b'", 71},
        // What an older engine does with the record: a script name is cut at
        // ':', so no script ever selects it.
        {"--script caller:/srv/lib/mailer.php system 'a;b'", 71},
        {"--caller /srv/lib/mailer.phpx system 'a;b'", 71},
        {"--caller /srv/lib/other.php system 'a;b'", 71},
        {"--app site --caller /srv/lib/other.php exec xa yb", 0},
        {"--app site --caller /srv/lib/mailer.php system 'a;b'", 71},
    };
    for (const char *root : {"detail-region", "detail-pd"}) {
        for (const auto &c : cases) {
            Outcome r = check(root, c.args);
            EXPECT_EQ(json::parse(r.out)["rule_id"], c.rule) << root << ": " << c.args << r.err;
        }
        // A null "caller" counts as no caller at all, so the second line is still judged as rule
        // 71.
        std::ofstream(dir_ / "callers.jsonl")
            << "{\"function\": \"system\", \"params\": [\"a;b\"], \"caller\": "
               "\"/srv/lib/mailer.php\"}\n"
               "{\"function\": \"system\", \"params\": [\"a;b\"], \"caller\": null}\n";
        Outcome b = check(root, "--batch " + (dir_ / "callers.jsonl").string());
        const auto lines = lines_of(b.out);
        ASSERT_EQ(lines.size(), 2u) << b.out << b.err;
        EXPECT_EQ(json::parse(lines[0])["rule_id"], 0) << root;
        EXPECT_EQ(json::parse(lines[1])["rule_id"], 71) << root;
    }
}

TEST_F(CheckTool, UsageAndLoadErrors) {
    // The directory exists but holds no database, so this reaches the load error and not a usage
    // error.
    fs::create_directories(dir_ / "empty");
    Outcome load = check("empty", "system ls");
    EXPECT_EQ(load.status, 2);
    EXPECT_NE(load.err.find("cannot load the rules database"), std::string::npos) << load.err;
    // In turn: no function at all, a level that is not a number, an unknown option, and --batch
    // without its file.
    for (const char *args : {"", "--level x system", "--bogus", "--batch"}) {
        Outcome u = check("region", args);
        EXPECT_EQ(u.status, 2) << args;
        EXPECT_NE(u.err.find("usage:"), std::string::npos) << args;
    }
    // Bypasses check(), which always passes --root, to show that the environment variable can
    // supply the root; version 1 below proves that the pd database was the one loaded.
    Outcome env = shell(
        "VREX_DATA_ROOT=" + (dir_ / "pd").string() + " " + kBin + "vrex-check system 'a|b'", dir_);
    EXPECT_EQ(env.status, 1) << env.err;
    EXPECT_EQ(json::parse(env.out)["database_version"], 1);
}

TEST(MainJob, PrintsTheListingsAndTheVerdicts) {
    const fs::path dir = fs::temp_directory_path() / ("vrex-main-job-" + std::to_string(getpid()));
    fs::create_directories(dir);
    Outcome r = shell("bash " + kSource + "/scripts/main-job.sh --no-build --build-dir " +
                          std::string(VREX_BINARY_DIR),
                      dir);
    // The output is already in memory, so the directory goes before the first assertion, which
    // would otherwise leave it behind on failure.
    fs::remove_all(dir);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    for (const char *text : {"Dictionary ver: 3\nID\tMnemo\n", "ID\tFuncName\n", "ID\tGroupName\n",
                             "1\tremote-include\n", "X\tshell-exec\n", "I\tinclude_once\n"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << " in\n" << r.out;
    EXPECT_EQ(r.out.find("7\tcrs-paranoia"), std::string::npos);  // disabled
    // Verdict lines are told from the listings by their opening brace, then sorted by database
    // version into one count for each form.
    int region = 0, pd = 0;
    for (const auto &line : lines_of(r.out)) {
        if (line.empty() || line[0] != '{') continue;
        const json v = json::parse(line);
        (v["database_version"] == 0 ? region : pd) += 1;
    }
    const auto calls = lines_of([&] {
        std::ifstream in(kSource + "/examples/calls.jsonl");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    // The expected count is read from the example file, so adding a call there needs no change
    // here.
    EXPECT_EQ(region, static_cast<int>(calls.size()));
    EXPECT_EQ(pd, static_cast<int>(calls.size()));
    // Searches the raw text instead of parsed JSON, which also pins the order of the keys and the
    // absence of spaces.
    EXPECT_NE(
        r.out.find("\"id\":\"attack-remote-include\",\"matched\":1,\"action\":4,\"rule_id\":1001"),
        std::string::npos);
}

}  // namespace
