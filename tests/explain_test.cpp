// vrex-check --explain: every rule the check considers, in both forms, with
// the step that settled it; the explained verdict is the plain one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kBin = std::string(VREX_BINARY_DIR) + "/bin/";
const std::string kExamples = std::string(VREX_SOURCE_DIR) + "/examples/";

class Explain : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ =
            new fs::path(fs::temp_directory_path() / ("vrex-explain-" + std::to_string(getpid())));
        fs::remove_all(*dir_);
        fs::create_directories(*dir_);
        const std::string sources = kExamples + "dictionary.yaml " + kExamples + "rules.yaml";
        ASSERT_EQ(std::system((kBin + "vrex-rulec -q --no-tests --markers --form both -o " +
                               (*dir_ / "both").string() + " " + sources)
                                  .c_str()),
                  0);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }

    // vrex-check's output and exit status for args.
    static std::pair<int, std::string> check(const std::string &args) {
        const std::string out = (*dir_ / "out").string();
        const int rc = std::system((kBin + "vrex-check --root " + (*dir_ / "both").string() + " " +
                                    args + " >" + out + " 2>/dev/null")
                                       .c_str());
        std::ifstream in(out);
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1,
                std::string(std::istreambuf_iterator<char>(in), {})};
    }

    static fs::path *dir_;
};

fs::path *Explain::dir_ = nullptr;

// The event of rule id in a form's explanation, or null.
const json *event(const json &form, uint32_t id) {
    for (const auto &e : form["rules"])
        if (e["rule_id"].get<uint32_t>() == id) return &e;
    return nullptr;
}

TEST_F(Explain, BlockedAndAllowedCallsInBothForms) {
    struct Case {
        std::string call;
        int status;
        uint32_t rule;          // the rule whose step is checked
        std::string step;       // in both forms
        std::string in;         // where, in both forms ("" none)
        uint32_t verdict_rule;  // 0: no rule
    };
    const Case cases[] = {
        // Blocked: parameter 0 holds the metacharacter ';' at byte 2.
        {"system 'ls; id'", 1, 2001, "matched", "parameter 0", 2001},
        // Allowed: WordPress's installer reading its configuration is a known
        // false positive of rule 5001.
        {"--script /var/www/html/wp-admin/setup-config.php file_get_contents "
         "/var/www/html/wp-config.php",
         0, 5001, "false_positive", "subject", 0},
        // Allowed: the upgrader is whitelisted for rule 6005.
        {"--script /var/www/html/wp-admin/includes/class-file-upload-upgrader.php "
         "move_uploaded_file /tmp/phpA /var/www/html/wp-content/uploads/x.php",
         0, 6005, "whitelisted", "", 0},
    };
    for (const auto &c : cases) {
        auto [status, out] = check("--explain --json " + c.call);
        EXPECT_EQ(status, c.status) << c.call;
        json j = json::parse(out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << out;
        const json &forms = j["explain"];
        ASSERT_EQ(forms.size(), 2u) << out;
        EXPECT_EQ(forms[0]["form"], "region image");
        EXPECT_EQ(forms[1]["form"], "pattern database");
        for (const auto &f : forms) {
            const json *e = event(f, c.rule);
            ASSERT_NE(e, nullptr) << c.call << " " << f["form"] << ": " << f.dump();
            EXPECT_EQ((*e)["step"], c.step) << c.call << " " << f["form"];
            if (!c.in.empty()) {
                EXPECT_EQ((*e)["in"], c.in) << c.call << " " << f["form"];
            }
            EXPECT_EQ(f["verdict"]["rule_id"].get<uint32_t>(), c.verdict_rule) << f.dump();
            // A rule that answers is the last one considered.
            if (c.verdict_rule) {
                EXPECT_EQ(&f["rules"].back(), e);
            }
        }
    }
    // The match's bytes: ';' is byte 2 of "ls; id" (the region form's
    // pattern reports its start, the pattern database the end).
    auto [status, out] = check("--explain --json system 'ls; id'");
    const json j = json::parse(out);
    EXPECT_EQ((*event(j["explain"][0], 2001))["from"], 2);
    EXPECT_EQ((*event(j["explain"][0], 2001))["to"], 3);
    EXPECT_EQ((*event(j["explain"][1], 2001))["to"], 3);
    // Each form tells the first step that failed, in the order it tests:
    // the region form tests a danger rule's functions first and passes over
    // the rules of a disabled group, the pattern database tests a rule's
    // patterns before its group.
    const auto [st2, out2] = check("--explain --json eval 'return 1;'");
    const json j2 = json::parse(out2);
    EXPECT_EQ((*event(j2["explain"][0], 1006))["step"], "param0");
    EXPECT_EQ((*event(j2["explain"][0], 6002))["step"], "function");
    EXPECT_EQ((*event(j2["explain"][0], 3001))["step"], "subject");
    EXPECT_EQ((*event(j2["explain"][1], 3001))["step"], "pattern");
    EXPECT_EQ((*event(j2["explain"][0], 7001))["step"], "group_disabled");
    EXPECT_EQ((*event(j2["explain"][1], 7001))["step"], "pattern");
    EXPECT_EQ(check("--explain --json --group 7 eval '$_SERVER[\"QUERY_STRING\"];'").first, 1);
}

TEST_F(Explain, TextNamesEveryFormRuleAndVerdict) {
    auto [status, out] = check(
        "--explain --script /var/www/html/wp-admin/setup-config.php file_get_contents "
        "/var/www/html/wp-config.php");
    EXPECT_EQ(status, 0);
    for (const char *want : {
             "region image:\n",
             "  rule 5001 'Read of a sensitive system or configuration file': a false positive "
             "entry for the script covers the subject (subject)\n",
             "  verdict: no rule matched, action 0\npattern database:\n",
             "  rule 1007 'Include of a URL on a black-listed domain': a required condition "
             "does not hold (bit 10): the host of a parameter is on the domain black list\n",
         })
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

// Tracing changes no verdict: every call of the examples' batch gets the
// same verdict with and without --explain.
TEST_F(Explain, TheExplainedVerdictIsThePlainOne) {
    std::ifstream in(kExamples + "calls.jsonl");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        json call = json::parse(line);
        if (call.value("rinit", false)) continue;
        bool quoted = false;  // a quote inside a parameter: not worth escaping for the shell
        for (const auto &p : call["params"])
            quoted =
                quoted || (p.is_string() && p.get<std::string>().find('\'') != std::string::npos);
        if (quoted) continue;
        std::string args;
        if (call.contains("script"))
            args += "--script '" + call["script"].get<std::string>() + "' ";
        args += call["function"].get<std::string>();
        for (const auto &p : call["params"])
            args += " '" + (p.is_string() ? p.get<std::string>() : p.dump()) + "'";
        auto [plain_status, plain] = check(args);
        auto [status, out] = check("--explain --json " + args);
        EXPECT_EQ(status, plain_status) << args;
        const json verdict = json::parse(plain);
        const json explained = json::parse(out)["explain"].back()["verdict"];
        EXPECT_EQ(explained["rule_id"], verdict["rule_id"]) << args;
        EXPECT_EQ(explained["action"], verdict["action"]) << args;
        ++n;
    }
    EXPECT_GT(n, 30);
}

TEST_F(Explain, UsageErrors) {
    EXPECT_EQ(check("--explain --batch x").first, 2);
    EXPECT_EQ(check("--json system ls").first, 2);
}

}  // namespace
