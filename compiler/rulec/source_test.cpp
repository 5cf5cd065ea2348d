// Front end and analysis: every error class of a rules source gives its
// message with file, line and column.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <string>

#include "compiler/rulec/analysis.h"
#include "compiler/rulec/source.h"

namespace vrex::rulec {
namespace {

namespace fs = std::filesystem;

// A small valid dictionary and group the cases build on (lines 1-9).
constexpr const char *kBase =
    "mnemonics:\n"             // 1
    "  I: include\n"           // 2
    "  X: shell\n"             // 3
    "functions:\n"             // 4
    "  include: I\n"           // 5
    "  system: X\n"            // 6
    "  fopen: X\n"             // 7
    "groups:\n"                // 8
    "  - {id: 1, name: g}\n";  // 9

// Result of one run through both stages. The text of every diagnostic is kept, so a failed check
// can show the reader the whole output.
struct Outcome {
    bool ok = false;
    std::string messages;
};

// Runs the front end and then the analysis on a fresh rule set, so no case sees the ids or groups
// of another. Diagnostics are collected whichever stage stops the run.
Outcome compile(const std::string &text, const CompileOptions &options = {}) {
    RuleSet set;
    Diagnostics diag;
    Plan plan;
    Outcome out;
    // The name given here is the one place_of puts at the start of each expected position, so the
    // two must stay the same.
    out.ok = read_source_text("src.yaml", text, set, diag);
    // The analysis runs only on a source that read without errors. A case that expects an analysis
    // message must therefore be valid for the front end, or the message never appears.
    if (out.ok) out.ok = analyse(set, options, plan, diag);
    for (const auto &d : diag.all()) out.messages += format_diagnostic(d) + "\n";
    return out;
}

// One faulty source and the diagnostic it must give. The default for standalone lets most rows
// leave the last field out.
struct ErrorCase {
    const char *label;
    const char *text;    // the source after kBase (or the whole source when standalone)
    const char *marker;  // the message points at the first occurrence of this in text
    const char *message;
    bool standalone = false;
};

// Each row runs twice, in-process and through the program. Rows that bring their own mnemonics or
// functions are standalone because kBase already has those keys. Numbers sit just past a limit
// where one is tested: 4294967296 is one more than 32 bits hold. For the regex 'a(b' PCRE reports
// offset 3, the end of its three characters.
const ErrorCase kErrorCases[] = {
    {"yaml syntax", "rules: [\n  {id: 5\n", "", "YAML:"},
    {"unknown top-level key", "rulez: []\n", "rulez", "unknown key 'rulez'"},
    {"unknown rule key", "rules:\n  - {id: 5, name: n, group: g, colour: red}\n", "colour",
     "rule: unknown key 'colour'"},
    {"key given twice", "rules:\n  - {id: 5, id: 6, name: n, group: g}\n", "id: 6",
     "key 'id' is given twice"},
    {"id of the wrong type", "rules:\n  - {id: abc, name: n, group: g}\n", "abc",
     "rule id must be an integer, not 'abc'"},
    {"id out of range", "rules:\n  - {id: 4294967296, name: n, group: g}\n", "4294967296",
     "out of range"},
    {"name of the wrong type", "rules:\n  - {id: 5, name: [a], group: g}\n", "[a]",
     "name must be a text, not a list"},
    {"level of the wrong type", "rules:\n  - {id: 5, name: n, group: g, level: high}\n", "high",
     "level must be an integer"},
    {"bool of the wrong type",
     "rules:\n  - {id: 5, name: n, group: g, conditions: {mail: maybe}}\n", "maybe",
     "conditions.mail must be true or false"},
    {"matcher with two tests",
     "rules:\n  - {id: 5, name: n, group: g, match: {subject: {regex: a, literal: b}}}\n",
     "{regex: a", "needs exactly one of regex"},
    {"PCRE refuses", "rules:\n  - {id: 5, name: n, group: g, match: {subject: {regex: 'a(b'}}}\n",
     "'a(b'", "PCRE refuses the regex: missing ) at offset 3"},
    {"Hyperscan refuses",
     "rules:\n  - {id: 5, name: n, group: g, match: {subject: {regex: 'a(?C1)b'}}}\n", "'a(?C1)b'",
     "Hyperscan refuses the regex: Callout at index 1"},
    {"extended mode",
     "rules:\n  - {id: 5, name: n, group: g, match: {subject: {regex: '(?x) a'}}}\n", "'(?x) a'",
     "extended mode (?x) is not supported"},
    {"duplicate id", "rules:\n  - {id: 5, name: n, group: g}\n  - {id: 5, name: m, group: g}\n",
     "{id: 5, name: m", "rule id 5 is used twice"},
    {"duplicate id in script rules",
     "rules:\n  - {id: 5, name: n, group: g}\nscripts:\n  /a.php:\n    - {id: 5, name: m}\n",
     "{id: 5, name: m", "rule id 5 is used twice"},
    {"letter without mnemonic", "mnemonics:\n  X: shell\nfunctions:\n  eval: E\n", "eval",
     "letter 'E' has no mnemonic", true},
    {"function twice", "mnemonics:\n  X: shell\nfunctions:\n  system: X\n  'system': X\n",
     "'system'", "function 'system' is defined twice", true},
    {"letter too long", "mnemonics:\n  X: shell\nfunctions:\n  eval: XX\n", "XX",
     "the letter must be one character", true},
    {"mnemonic letter too long", "mnemonics:\n  XY: shell\n", "XY",
     "a mnemonic letter must be one character", true},
    {"unknown group", "rules:\n  - {id: 5, name: n, group: nope}\n", "nope",
     "group 'nope' is not defined"},
    {"unknown function", "rules:\n  - {id: 5, name: n, group: g, functions: [system, evall]}\n",
     "evall", "function 'evall' is not defined"},
    {"region cannot express",
     "rules:\n  - {id: 5, name: n, group: g, conditions: {domain_blacklist: true}}\n", "{id: 5",
     "rule 5 'n': the region form cannot express the domain black list"},
    {"pattern database cannot express",
     "rules:\n  - {id: 5, name: n, group: g, conditions: {targets: not_in_params}}\n", "{id: 5",
     "rule 5 'n': the pattern database cannot express target"},
    {"two regexes on any parameter",
     "rules:\n  - id: 5\n    name: n\n    group: g\n    match:\n      any_param: [{regex: a}, "
     "{regex: b}]\n",
     "id: 5", "more than one regex, literal or prefix test on any parameter"},
    {"mail heuristic limited",
     "rules:\n  - {id: 5, name: n, group: g, functions: [system], conditions: {mail: true}}\n",
     "{id: 5", "a mail heuristic limited to some functions"},
    {"overlapping false-positive keys",
     "rules:\n  - id: 5\n    name: n\n    group: g\n    false_positives:\n      a/b.php: [x]\n"
     "      b.php: [y]\n",
     "a/b.php", "script 'a/b.php' ends with 'b.php'"},
    {"whitelist with an unknown id",
     "rules:\n  - {id: 5, name: n, group: g}\nwhitelist:\n  /a.php: [6]\n", "/a.php",
     "rule id 6 is not defined"},
    {"whitelist empty list", "whitelist:\n  /a.php: []\n", "[]", "must not be empty (write all"},
    {"whitelist name with a colon",
     "rules:\n  - {id: 5, name: n, group: g}\nwhitelist:\n  'a:b': [5]\n", "'a:b'",
     "can never match"},
    {"caller_whitelist with an unknown id",
     "rules:\n  - {id: 5, name: n, group: g}\ncaller_whitelist:\n  /lib/a.php: [6]\n", "/lib/a.php",
     "rule id 6 is not defined"},
    {"caller_whitelist for every file",
     "rules:\n  - {id: 5, name: n, group: g}\ncaller_whitelist:\n  '': [5]\n", "''",
     "an entry names a calling file"},
    {"request-start rule with a function",
     "rules:\n  - {id: 5, name: n, group: g, request_start: true, functions: [system]}\n", "{id: 5",
     "a request_start rule tests the script name only"},
    {"unknown version", "version: 2\n", "2", "version 2 of the rules format"},
    {"NUL in a name", "rules:\n  - {id: 5, name: \"a\\0b\", group: g}\n", "\"a\\0b\"",
     "name holds a NUL byte"},
    {"NUL in a regex",
     "rules:\n  - {id: 5, name: n, group: g, match: {subject: {regex: \"a\\0b\"}}}\n", "\"a\\0b\"",
     "the regex holds a NUL byte (write \\x00 instead)"},
    {"application name", "applications:\n  'a/b': {}\n", "'a/b'", "is no file name"},
    // A second document would be read as nothing at all.
    {"second document", "rules: []\n---\nrules:\n  - {id: 5, name: n, group: g}\n", "---",
     "a second YAML document", true},
    {"second empty document", "rules: []\n---\n", "---", "a second YAML document", true},
    {"document after an end marker", "version: 1\n...\n--- {rules: []}\n", "---",
     "a second YAML document", true},
};

// "src.yaml:LINE:COLUMN: error: " of the first occurrence of marker in text
// (an empty marker: the end of the text).
std::string place_of(const std::string &text, const std::string &marker) {
    // A marker that is not found gives npos, and the loop's second bound then stops at the end of
    // the text, so the result is the same as for an empty marker.
    const std::size_t at = marker.empty() ? text.size() : text.find(marker);
    int line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        if (text[i] == '\n')
            ++line, column = 1;
        else
            ++column;
    }
    // The severity is part of the expected prefix, so a diagnostic of another severity at the same
    // place does not satisfy a case.
    return "src.yaml:" + std::to_string(line) + ":" + std::to_string(column) + ": error: ";
}

// Holds no state; it only ties the two parameterised tests to the same table.
class SourceErrors : public ::testing::TestWithParam<ErrorCase> {};

// Checks the library path: the source must fail, and the output must hold both the place and the
// message.
TEST_P(SourceErrors, NamesFileLineAndColumn) {
    const ErrorCase &c = GetParam();
    const std::string text = c.standalone ? std::string(c.text) : std::string(kBase) + c.text;
    Outcome out = compile(text);
    EXPECT_FALSE(out.ok);
    const std::string where = place_of(text, c.marker);
    EXPECT_NE(out.messages.find(where + ""), std::string::npos)
        << "expected place " << where << " in:\n"
        << out.messages;
    // The message is searched apart from the place, so a row may give just a fragment from the
    // middle of a message.
    EXPECT_NE(out.messages.find(c.message), std::string::npos)
        << "expected message '" << c.message << "' in:\n"
        << out.messages;
}

// The same source given to the program: exit status 2, the same message with
// the file's path, and nothing left beside the source.
TEST_P(SourceErrors, ProgramExitsTwoAndLeavesNothing) {
    const ErrorCase &c = GetParam();
    const std::string text = c.standalone ? std::string(c.text) : std::string(kBase) + c.text;
    // The process id keeps test processes that run at the same time apart. Cases within one
    // process run one after another and reuse the name, which is why the directory is cleared
    // first.
    const fs::path dir = fs::temp_directory_path() / ("vrex-src-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path src = dir / "src.yaml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the program opens the file.
    std::ofstream(src) << text;
    // The error output goes outside dir; inside it, it would show up in the listing at the end and
    // fail the test.
    const fs::path err = fs::temp_directory_path() / ("vrex-src-err-" + std::to_string(getpid()));
    // The output root is placed inside dir on purpose: whatever the program leaves of it after a
    // failure is then found by the listing below.
    const std::string cmd = std::string(VREX_BINARY_DIR) + "/bin/vrex-rulec -o " +
                            (dir / "root").string() + " " + src.string() + " 2>" + err.string();
    const int rc = std::system(cmd.c_str());
    std::ifstream in(err);
    const std::string messages(std::istreambuf_iterator<char>(in), {});
    // std::system gives a wait status, not the exit code, so it is unpacked first. A program ended
    // by a signal fails here too, as does any status other than 2.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2) << messages;
    // place_of begins with "src.yaml:", so putting the directory in front gives the path just as
    // it was passed on the command line.
    const std::string where = dir.string() + "/" + place_of(text, c.marker);
    EXPECT_NE(messages.find(where), std::string::npos) << where << " in:\n" << messages;
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // Only the source itself may remain. Comparing the whole list makes a failure print the names
    // of the leftovers.
    EXPECT_EQ(left, std::vector<std::string>{"src.yaml"});
    fs::remove_all(dir);
    fs::remove(err);
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceErrors, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in a case
                             // name and needs the names to be unique. Labels must therefore still
                             // differ after the replacement: "key given twice" becomes
                             // "key_given_twice".
                             std::string name = info.param.label;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Counterpart of the two "cannot express" rows of the table: the same conditions pass once form
// restricts the rule to the one form that can express them.
TEST(Source, FormRestrictedRulesAreAccepted) {
    Outcome out = compile(
        std::string(kBase) +
        "rules:\n"
        "  - {id: 5, name: n, group: g, form: pd, conditions: {domain_blacklist: true}}\n"
        "  - {id: 6, name: m, group: g, form: region, conditions: {targets: not_in_params}}\n");
    EXPECT_TRUE(out.ok) << out.messages;
}

// The same regex is refused in the "Hyperscan refuses" row, where it stands in an ordinary rule.
// The rule here also has no group, which a rule under scripts may leave out.
TEST(Source, PerScriptRulesNeedPcreOnly) {
    // Hyperscan refuses callouts; a per-script rule is run by PCRE alone.
    Outcome out = compile(
        std::string(kBase) +
        "scripts:\n  /a.php:\n    - {id: 5, name: n, match: {subject: {regex: 'a(?C1)b'}}}\n");
    EXPECT_TRUE(out.ok) << out.messages;
}

// The text '2' is both the name of the first group and the id of the second, so the first rule
// shows which meaning wins.
TEST(Source, GroupsByNameBeforeId) {
    RuleSet set;
    Diagnostics diag;
    Plan plan;
    ASSERT_TRUE(
        read_source_text("s.yaml",
                         "groups: [{id: 1, name: '2'}, {id: 2, name: two}]\n"
                         "rules: [{id: 5, name: n, group: '2'}, {id: 6, name: m, group: two}]\n",
                         set, diag));
    ASSERT_TRUE(analyse(set, {}, plan, diag));
    // The field holds a position in the list of groups, not an id: the groups have ids 1 and 2 but
    // are expected as 0 and 1. Trying ids first would give 1 here.
    EXPECT_EQ(set.rules[0].group, 0);  // "2" is the first group's name
    EXPECT_EQ(set.rules[1].group, 1);
}

TEST(Source, WhitelistsOfSeveralSourcesAreMerged) {
    // Tuned exceptions come in a source of their own, after the rules: the
    // application's whitelist and the top-level one take entries from both,
    // and a script listed by both is an error where the second lists it.
    const std::string rules = std::string(kBase) +
                              "rules: [{id: 5, name: n, group: g}, {id: 6, name: m, group: g}]\n"
                              "whitelist: {/a.php: [5]}\n"
                              "applications: {wp: {whitelist: {/a.php: [5]}}}\n";
    // One rule set and one diagnostics object serve all three reads, since the merging under test
    // happens between sources.
    RuleSet set;
    Diagnostics diag;
    // Prints the diagnostics anew at each call, so a later call also shows what the reads in
    // between have added.
    auto messages = [&diag] {
        std::ostringstream out;
        diag.print(out);
        return out.str();
    };
    ASSERT_TRUE(read_source_text("rules.yaml", rules, set, diag)) << messages();
    ASSERT_TRUE(read_source_text("tuned.yaml",
                                 "whitelist: {/b.php: [6]}\n"
                                 "applications: {wp: {whitelist: {/b.php: [6]}}, other: {}}\n",
                                 set, diag))
        << messages();
    EXPECT_EQ(set.whitelist.entries.size(), 2u);
    // Must come before the lookup below, because operator[] would create an empty entry for a
    // missing application.
    ASSERT_EQ(set.applications.count("wp"), 1u);
    EXPECT_EQ(set.applications["wp"].entries.size(), 2u);
    // An application with an empty body still gets its entry.
    EXPECT_EQ(set.applications.count("other"), 1u);

    // The repeated script is found while reading, without analyse. Column 33 is where "/a.php"
    // starts in this one-line source, so the error names the second listing and its own file.
    EXPECT_FALSE(read_source_text("again.yaml", "applications: {wp: {whitelist: {/a.php: [6]}}}\n",
                                  set, diag));
    EXPECT_NE(messages().find("again.yaml:1:33: error: whitelist of application 'wp': script "
                              "'/a.php' is given twice"),
              std::string::npos)
        << messages();
}

TEST(Source, SeveralErrorsAreAllReported) {
    Outcome out =
        compile(std::string(kBase) +
                "rules:\n  - {id: x, name: n, group: g}\n  - {id: 7, name: [], group: g}\n");
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.messages.find("src.yaml:11:10"), std::string::npos) << out.messages;
    EXPECT_NE(out.messages.find("src.yaml:12:19"), std::string::npos) << out.messages;
}

// Lists 33 ids, one more than a version 3 record takes.
TEST(Source, VersionThreeWhitelistHoldsThirtyTwoIds) {
    std::string rules = "rules:\n";
    std::string ids;
    // Each listed id also gets a rule, since an undefined id would be an error of its own and hide
    // the one under test.
    for (int i = 1; i <= 33; ++i) {
        rules += "  - {id: " + std::to_string(i) + ", name: r, group: g}\n";
        ids += (i > 1 ? ", " : "") + std::to_string(i);
    }
    const std::string text = std::string(kBase) + rules + "whitelist:\n  /a.php: [" + ids + "]\n";
    CompileOptions v3;
    v3.whitelist_version = 3;
    Outcome out = compile(text, v3);
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.messages.find("at most 32 rule ids"), std::string::npos) << out.messages;
    // The same text passes with the default options, which shows that the limit comes from the
    // chosen whitelist version.
    EXPECT_TRUE(compile(text).ok);
}

// A version 3 record holds a name of 4095 bytes; a caller entry's name is
// stored after its record prefix ("caller:"), which counts.
TEST(Source, VersionThreeWhitelistNamesCountTheCallerPrefix) {
    CompileOptions v3;
    v3.whitelist_version = 3;
    // The length is chosen to fall between the two limits: 4091 bytes fit into 4095, but with the
    // seven bytes of "caller:" the name takes 4098.
    const std::string name = "/" + std::string(4090, 'a');  // 4091 bytes
    for (const char *key : {"whitelist", "caller_whitelist"}) {
        // YAML limits a key written in the plain "key: value" form to 1024 characters, so this
        // name needs the explicit "?" form.
        const std::string text = std::string(kBase) + "rules:\n  - {id: 5, name: r, group: g}\n" +
                                 key + ":\n  ? " + name + "\n  : [5]\n";  // a long key
        const bool caller = std::string(key) == "caller_whitelist";
        Outcome out = compile(text, v3);
        // Success is expected for whitelist and failure for caller_whitelist, with nothing but the
        // key differing between the two sources.
        EXPECT_EQ(out.ok, !caller) << key << out.messages;
        if (caller)
            EXPECT_NE(out.messages.find("at most 4095 bytes"), std::string::npos) << out.messages;
        EXPECT_TRUE(compile(text).ok) << key;
    }
}

// Repeated slashes and "." vanish, "x/.." cancels out and the trailing slash is dropped. A ".."
// that would climb above the root makes the call fail.
TEST(Paths, NormaliseAndReduce) {
    std::string out;
    ASSERT_TRUE(normalise_path("/var//www/./x/../a.php/", out));
    EXPECT_EQ(out, "/var/www/a.php");
    EXPECT_FALSE(normalise_path("/../a", out));
    // A name goes when a shorter one in the list is its ending: "passwd" covers "/etc/passwd" and
    // "x/passwd". Of equal names one stays, so ".env" appears once.
    EXPECT_EQ(reduce_suffixes({"/etc/passwd", "passwd", "x/passwd", ".env", ".env"}),
              (std::vector<std::string>{"passwd", ".env"}));
}

}  // namespace
}  // namespace vrex::rulec
