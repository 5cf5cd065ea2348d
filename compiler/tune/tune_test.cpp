// vrex-tune: match lines are found behind any prefix; the proposal groups by
// rule, script and calling file, compiles with the rules it tunes, and its
// exceptions stop exactly the calls that were logged, in both forms.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "compiler/tune/log_tuner.h"

namespace vrex::tune {
namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(VREX_BINARY_DIR) + "/bin/";
const std::string kSource = std::string(VREX_SOURCE_DIR) + "/";
const std::string kLog = kSource + "compiler/tune/testdata/wordpress-log-mode.log";
const std::string kExamples =
    kSource + "examples/dictionary.yaml " + kSource + "examples/rules.yaml";

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome run(const std::string &cmd, const fs::path &dir) {
    const int rc =
        std::system((cmd + " >" + (dir / "out").string() + " 2>" + (dir / "err").string()).c_str());
    auto slurp = [](const fs::path &p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(dir / "out"), slurp(dir / "err")};
}

class Tune : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vrex-tune-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(MatchLine, FoundBehindEveryPrefix) {
    const std::string object =
        R"({"time":"2026-12-21T09:00:00.000Z","action":"blocked","rule_id":7,"rule_name":"r",)"
        R"("group":1,"function":"include","arg":1,"arg_text":"/tmp/x","script":"/s.php",)"
        R"("file":"/f.php","line":3,"method":"GET","uri":"/","client":"127.0.0.1","app":null,)"
        R"("db_sig":1,"repeat":4})";
    for (const std::string prefix : {"vrex: ", "[21-Dec-2026 09:00:00 UTC] vrex: ",
                                     "Dec 21 09:00:00 host php-fpm[42]: [pool www] vrex: "}) {
        for (const std::string suffix : {"", "\r", " (truncated by syslog)"}) {
            MatchLine m;
            bool other = true;
            EXPECT_EQ(parse_match_line(prefix + object + suffix, m, other), "") << prefix << suffix;
            EXPECT_FALSE(other);
            EXPECT_EQ(m.rule_id, 7u);
            EXPECT_EQ(m.action, "blocked");
            EXPECT_EQ(m.arg, 1);
            EXPECT_EQ(m.arg_text, "/tmp/x");
            EXPECT_EQ(m.script, "/s.php");
            EXPECT_EQ(m.file, "/f.php");
            EXPECT_EQ(m.line, 3);
            EXPECT_EQ(m.repeat, 4u);
        }
    }
    // The log recognizer's lines name no rule.
    MatchLine none;
    bool other_line = true;
    EXPECT_EQ(parse_match_line(R"(vrex: {"time":"t","action":"logged","rule_id":null})", none,
                               other_line),
              "");
    EXPECT_EQ(none.rule_id, 0u);
    const std::pair<std::string, bool> bad[] = {
        {"PHP Warning: include(x): failed", true},  // no match line at all
        {"vrex: loaded the database", true},       {"vrex: {\"action\":\"logged\"", false},
        {"vrex: {\"rule_id\":-1}", false},         {"vrex: {\"rule_id\":1.5}", false},
        {"vrex: {\"rule_id\":\"7\"}", false},      {"vrex: [1]", true},
    };
    for (const auto &[line, other_line] : bad) {
        MatchLine m;
        bool other = false;
        EXPECT_NE(parse_match_line(line, m, other), "") << line;
        EXPECT_EQ(other, other_line) << line;
    }
}

// A match line of the extension with FIELDS after its usual first ones.
MatchLine parsed_with(const char *fields) {
    MatchLine m;
    bool other = true;
    const std::string line =
        std::string(R"(vrex: {"action":"logged","rule_id":7,"arg":1,)") + fields + "}";
    EXPECT_EQ(parse_match_line(line, m, other), "") << line;
    return m;
}

// "arg_cut" says whether the text is the start of a longer argument; lines
// without it (older extensions, other writers) mark a cut by an ellipsis.
TEST(MatchLine, CutArguments) {
    const struct {
        const char *fields;
        const char *text;
        bool cut;
    } cases[] = {
        {R"("arg_text":"abc","arg_cut":true)", "abc", true},
        {R"("arg_text":"abc...","arg_cut":false)", "abc...", false},
        {R"("arg_text":"abc...","arg_cut":true)", "abc...", true},
        {R"("arg_text":"abc...")", "abc", true},
        {R"("arg_text":"abc…")", "abc", true},
        {R"("arg_text":"abc")", "abc", false},
        {R"("arg_text":"abc...","arg_cut":null)", "abc", true},
        {R"("arg_text":"abc","arg_cut":"yes")", "abc", false},
    };
    for (const auto &c : cases) {
        const MatchLine m = parsed_with(c.fields);
        EXPECT_EQ(m.arg_text, c.text) << c.fields;
        EXPECT_EQ(m.arg_cut, c.cut) << c.fields;
    }
}

// The extension writes a byte that is not UTF-8 as \u00XX: the byte, not
// the character, so a false positive made from it matches the argument.
TEST(MatchLine, EscapedBytesAreBytes) {
    const struct {
        const char *fields;
        std::string text;
    } cases[] = {
        {R"("arg_text":"a\u00e9b")",
         "a\xE9"
         "b"},
        {"\"arg_text\":\"a\xC3\xA9"
         "b\"",
         "a\xC3\xA9"
         "b"},  // UTF-8 is written as is
        {R"("arg_text":"\u0001\"q\\\/\n")", "\x01\"q\\/\n"},
        {R"("arg_text":"\u20ac\u00ff")", "\xE2\x82\xAC\xFF"},
        // The key inside another value is no key.
        {R"("rule_name":"\"arg_text\":\"zz","arg_text":"\u00e9")", "\xE9"},
        // Escapes the extension does not write: the JSON reader's value.
        {R"("arg_text":"\u00e9\ud83d\ude00")", "\xC3\xA9\xF0\x9F\x98\x80"},
    };
    for (const auto &c : cases) EXPECT_EQ(parsed_with(c.fields).arg_text, c.text) << c.fields;
    EXPECT_EQ(subject_pattern("a\xE9"
                              "b",
                              false, false),
              "^a\\xe9b\\z");
}

// A false positive matches the logged text whole, or its start when the log
// cut it; long runs of digits (times, ids) vary between runs of a site.
TEST(SubjectPattern, ExactCutAndVaryingNumbers) {
    const struct {
        const char *text;
        bool cut, exact_numbers;
        const char *pattern;
    } cases[] = {
        {"php://input", false, false, "^php://input\\z"},
        {"php://input", true, false, "^php://input"},
        {"a.b", false, false, "^a\\x2eb\\z"},
        {"i:1797856006;", false, false, "^i:[0-9]+;\\z"},
        {"i:1797856006;", false, true, "^i:1797856006;\\z"},
        {"s:12:\"x\";i:12345;", false, false, "^s:12:\"x\";i:12345;\\z"},
        {"123456", true, false, "^[0-9]+"},
        {"10.0.0.1:587", false, false, "^10\\x2e0\\x2e0\\x2e1:587\\z"},
        {"", false, false, "^\\z"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(subject_pattern(c.text, c.cut, c.exact_numbers), c.pattern) << c.text;
}

TEST_F(Tune, ProposalGroupsByRuleScriptAndCallingFile) {
    Outcome r = run(kBin + "vrex-tune " + kLog, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("wordpress-log-mode.log:14: the text after \"vrex: \" is no JSON"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("15 match lines, 10 exceptions proposed, 1 unreadable lines"),
              std::string::npos)
        << r.err;
    for (const char *want : {
             // Repeats count: 1 + 1 + 9 suppressed.
             "# rule 3005 'Serialized PHP object injection': 11 calls of unserialize (logged 11)",
             "#   called from /var/www/html/wp-includes/option.php line 250",
             "#       '/var/www/html/wp-admin/index.php': "
             "['^O:8:\"stdClass\":1:\\x7bs:1:\"a\";i:1;\\x7d\\z']",
             // The same subject from two scripts: an entry for each.
             "#       '/var/www/html/index.php': ['^php://input\\z']",
             "#       '/var/www/html/xmlrpc.php': ['^php://input\\z']",
             // A cut subject is matched by its start: marked by the line, or
             // by an ellipsis in a line without the mark; a time in it
             // matches any digits.
             "['^/var/www/html/wp-content/uploads/cache/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa']",
             "#   subject 'a:2:{s:4:\"time\";i:1797856006;s:4:\"data\";O:8:\"stdClass\"' (cut) (1)",
             "#       '/var/www/html/wp-admin/options.php': "
             "['^a:2:\\x7bs:4:\"time\";i:[0-9]+;s:4:\"data\";O:8:\"stdClass\"']",
             // A text that ends with an ellipsis but was not cut is exact.
             "#       '/var/www/html/wp-admin/edit.php': "
             "['^O:8:\"stdClass\":1:\\x7bs:1:\"a\";s:3:\"\\x2e\\x2e\\x2e\\z']",
             // Four distinct subjects, an argument other than the subject, no
             // argument at all: whitelist entries.
             "#   ... 1 more subjects\n  '/var/www/html/wp-admin/async-upload.php': [2001]",
             "#   arg 2 '/var/www/html/.env' (1)\n  '/var/www/html/wp-admin/admin-ajax.php': "
             "[5001]",
             "  '/var/www/html/wp-login.php': [4001]",
             "1 calls logged without a rule are left out",
         })
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;

    // A mail rule takes no false positives: told the rules, vrex-tune
    // proposes a whitelist entry for its logged subject instead.
    const std::string mail_fp =
        "#       '/var/www/html/wp-comments-post.php': ['^admin@example\\x2ecom\\z']";
    EXPECT_NE(r.out.find(mail_fp), std::string::npos) << r.out;
    r = run(kBin + "vrex-tune --rules " + kSource + "examples/dictionary.yaml --rules " + kSource +
                "examples/rules.yaml " + kLog,
            dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(mail_fp), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  '/var/www/html/wp-comments-post.php': [4001]\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(run(kBin + "vrex-tune --rules " + kLog + " " + kLog, dir_).status, 2);

    r = run(kBin + "vrex-tune --whitelist-only --app wordpress --min-count 2 " + kLog, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("applications:\n  wordpress:\n    whitelist:\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("      '/var/www/html/wp-admin/index.php': [3005]"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("'/var/www/html/wp-login.php'"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("false_positives:"), std::string::npos) << r.out;
}

TEST_F(Tune, UsageAndEmptyLogs) {
    std::ofstream(dir_ / "empty.log") << "PHP Notice: nothing\n";
    EXPECT_EQ(run(kBin + "vrex-tune " + (dir_ / "empty.log").string(), dir_).status, 1);
    EXPECT_EQ(run(kBin + "vrex-tune", dir_).status, 2);
    EXPECT_EQ(run(kBin + "vrex-tune " + (dir_ / "missing.log").string(), dir_).status, 2);
    EXPECT_EQ(run(kBin + "vrex-tune --min-count 0 " + kLog, dir_).status, 2);
}

// The whitelist compiles with the rules it tunes and lets the logged calls
// pass; a proposed false positive, pasted under its rule, excuses the logged
// subject in that script only, in both forms (the rule's own tests say so).
TEST_F(Tune, ProposalsWorkOnceCompiledIn) {
    const std::string proposal = (dir_ / "tuned.yaml").string();
    ASSERT_EQ(run(kBin + "vrex-tune -o " + proposal + " " + kLog, dir_).status, 0);
    const std::string root = (dir_ / "root").string();
    const std::string call =
        "--script /var/www/html/wp-admin/async-upload.php exec "
        "'gs -q -dBATCH -sOutputFile=/tmp/a.png /tmp/b.pdf 2>&1 | head -1'";
    for (const char *form : {"region", "pd"}) {
        ASSERT_EQ(run(kBin + "vrex-rulec -q --form " + form + " -o " + root + " " + kExamples, dir_)
                      .status,
                  0);
        EXPECT_EQ(run(kBin + "vrex-check --root " + root + " " + call, dir_).status, 1) << form;
        Outcome c = run(kBin + "vrex-rulec -q --form " + std::string(form) + " -o " + root + " " +
                            kExamples + " " + proposal,
                        dir_);
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(run(kBin + "vrex-check --root " + root + " " + call, dir_).status, 0) << form;
    }

    std::ifstream in(proposal);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    auto entry = [&text](const std::string &script) {
        const std::string key = "#       '" + script + "': [";
        const std::size_t at = text.find(key);
        return at == std::string::npos ? std::string()
                                       : text.substr(at + 2, text.find('\n', at) - at - 2);
    };
    const std::string exact = entry("/var/www/html/wp-admin/index.php");
    const std::string cut = entry("/var/www/html/wp-admin/options.php");
    ASSERT_FALSE(exact.empty()) << text;
    ASSERT_FALSE(cut.empty()) << text;
    // The cut entry excuses every value that starts as the logged text did
    // (with another time in it), and nothing that starts otherwise.
    std::ofstream(dir_ / "fp.yaml")
        << "functions: {unserialize: S}\nmnemonics: {S: serialize}\n"
           "groups: [{id: 3, name: g}]\nrules:\n"
           "  - id: 3005\n    name: object\n    group: g\n    functions: [unserialize]\n"
           "    match: {param0: {regex: '[oOcC]:\\d+:\"'}}\n"
           "    false_positives:\n"
        << "  " << exact << "\n"
        << "  " << cut << "\n"
        << "    tests:\n"
           "      no_match:\n"
           "        - {params: ['O:8:\"stdClass\":1:{s:1:\"a\";i:1;}'], script: "
           "/var/www/html/wp-admin/index.php}\n"
           "        - {params: ['a:2:{s:4:\"time\";i:1800000000;s:4:\"data\";O:8:\"stdClass\":1:"
           "{s:1:\"b\";i:2;}}'], script: /var/www/html/wp-admin/options.php}\n"
           "      match:\n"
           "        - {params: ['O:8:\"stdClass\":1:{s:1:\"a\";i:1;}'], script: "
           "/var/www/html/index.php}\n"
           "        - {params: ['O:8:\"stdClass\":1:{s:1:\"a\";i:1;}X'], script: "
           "/var/www/html/wp-admin/index.php}\n"
           "        - {params: ['a:2:{s:4:\"time\";i:1800000000;s:4:\"data\";O:4:\"Evil\":0:{}}'], "
           "script: /var/www/html/wp-admin/options.php}\n";
    Outcome c = run(kBin + "vrex-rulec --check " + (dir_ / "fp.yaml").string(), dir_);
    EXPECT_EQ(c.status, 0) << exact << "\n" << cut << "\n" << c.err;
    EXPECT_NE(c.out.find("5 rule tests passed in both forms"), std::string::npos) << c.out;
}

}  // namespace
}  // namespace vrex::tune
