// The linter: a fixture with one rule per fault class (and a sound neighbour
// of each) draws exactly the expected warnings; the example rules draw none;
// the regex tree it works on reads PCRE syntax as PCRE does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "compiler/rulec/lint.h"
#include "compiler/rulec/regex.h"
#include "compiler/rulec/regex_tree.h"

namespace vrex::rulec {
namespace {

namespace fs = std::filesystem;

// Both roots are compiled in, so the tests run from any working directory.
const std::string kRulec = std::string(VREX_BINARY_DIR) + "/bin/vrex-rulec";
const std::string kSource = std::string(VREX_SOURCE_DIR) + "/";
const std::string kFixture = kSource + "compiler/rulec/testdata/lint-faults.yaml";
const std::string kCorpus = kSource + "compiler/rulec/testdata/lint-corpus.txt";

// A status of -1 means the command did not exit on its own, so it can't be mistaken for a real
// exit code.
struct LintRun {
    int status = -1;
    std::string err;
};

// Runs the compiler through the shell, which splits args at spaces, so one string can carry
// several options and files. Standard output is dropped and messages are collected from a
// temporary file, removed before returning.
LintRun rulec(const std::string &args) {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // messages.
    const fs::path errfile =
        fs::temp_directory_path() / ("vrex-lint-" + std::to_string(::getpid()) + ".txt");
    const int rc =
        std::system((kRulec + " -q " + args + " >/dev/null 2>" + errfile.string()).c_str());
    std::ifstream in(errfile);
    LintRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, {}};
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(errfile);
    return r;
}

// (line, rule id, warning id) of every warning in a run's messages.
std::set<std::tuple<int, int, std::string>> warnings(const std::string &err) {
    // A line such as "f.yaml:9:5: warning: rule 101 ... [nested-quantifier]" yields (9, 101,
    // "nested-quantifier"). Lines of another shape, errors included, are skipped, and equal
    // triples collapse into one because the result is a set.
    static const std::regex line_re(
        R"(:(\d+):\d+: warning: (?:per-script )?rule (\d+) .*\[([a-z-]+)\]$)");
    std::set<std::tuple<int, int, std::string>> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, line_re))
            out.insert({std::stoi(m[1]), std::stoi(m[2]), m[3]});
    }
    return out;
}

TEST(Lint, FixtureDrawsOneWarningPerFaultAndNoneOnSoundNeighbours) {
    // The first number is a line of the fixture, so inserting a line there shifts the entries
    // after it. Comparing whole sets also catches a warning on a sound neighbour, which would add
    // a triple.
    const std::set<std::tuple<int, int, std::string>> want = {
        {9, 101, "nested-quantifier"}, {15, 103, "recursion-per-byte"}, {19, 201, "case-fold"},
        {24, 203, "case-fold"},        {28, 205, "case-fold"},          {30, 301, "dot-newline"},
        {38, 401, "path-prefix"},      {40, 402, "path-prefix"},        {51, 501, "empty-match"},
        {54, 601, "corpus-every"},     {59, 602, "corpus-some"},        {61, 701, "untested"},
    };
    LintRun r = rulec("--lint --lint-corpus " + kCorpus + " " + kFixture);
    // With --lint, findings alone make the exit status 1; the tests below expect 0 for a clean run
    // and 2 for an error.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(warnings(r.err), want) << r.err;
    // Ties the fixture to lint_ids(): a new id without a faulty rule in the fixture fails here.
    std::set<std::string> ids;
    for (const auto &w : want) ids.insert(std::get<2>(w));
    EXPECT_EQ(ids, std::set<std::string>(lint_ids().begin(), lint_ids().end()))
        << "every warning id has a fault in the fixture";
}

TEST(Lint, CompilingWarnsWithoutTheUntestedRulesAndNoLintSilences) {
    const std::string out = (fs::temp_directory_path() / "vrex-lint-root").string();
    LintRun r = rulec("--form both -o " + out + " " + kFixture);
    // During a compile the same findings are only warnings and leave the exit status at 0.
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = warnings(r.err);
    // The 12 findings of the full lint lose corpus-every, corpus-some and untested, which leaves
    // 9.
    EXPECT_EQ(got.size(), 9u) << r.err;  // no corpus, no untested rules
    for (const auto &w : got) EXPECT_NE(std::get<2>(w), "untested");
    r = rulec("--no-lint --form both -o " + out + " " + kFixture);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    fs::remove_all(out);
}

TEST(Lint, TheExampleRulesAreClean) {
    LintRun r = rulec("--lint --lint-corpus " + kSource + "bench/data/benign/wordpress-paths.txt " +
                      kSource + "examples/dictionary.yaml " + kSource + "examples/rules.yaml");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(Lint, TheDefaultRulePackIsClean) {
    std::string sources = kSource + "rules/dictionary.yaml " + kSource + "rules/default.yaml";
    // Picks up each YAML file in the directory, so a newly added application pack is checked
    // without a change here.
    for (const auto &e : fs::directory_iterator(kSource + "rules/apps"))
        if (e.path().extension() == ".yaml") sources += " " + e.path().string();
    LintRun r = rulec("--lint --lint-corpus " + kSource + "bench/data/benign/wordpress-paths.txt " +
                      sources);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(Lint, BadLintIgnoreAndCorpus) {
    // Without the ".txt" ending this name differs from the message file that rulec() creates and
    // removes in the same process.
    const fs::path dir = fs::temp_directory_path() / ("vrex-lint-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the compiler reads it.
    std::ofstream(dir / "a.yaml") << "functions: {system: X}\nmnemonics: {X: x}\n"
                                     "groups: [{id: 1, name: g}]\nrules:\n"
                                     "  - {id: 1, name: r, group: g, lint_ignore: [bogus]}\n";
    LintRun r = rulec("--lint " + (dir / "a.yaml").string());
    EXPECT_EQ(r.status, 2);
    // Position 5:46 is the "b" of bogus: the error must point at the list element, not at the rule
    // or the key.
    EXPECT_NE(
        r.err.find("a.yaml:5:46: error: rule 1: lint_ignore: 'bogus' is no linter warning id"),
        std::string::npos)
        << r.err;
    r = rulec("--lint --lint-corpus " + (dir / "missing.txt").string() + " " + kFixture);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot read the lint corpus"), std::string::npos) << r.err;
    fs::remove_all(dir);
}

// Samples of a tree match the regex (no lookarounds or anchors here), and
// the tree's idea of case and newlines is PCRE's.
TEST(RegexTree, SamplesMatchAndFlagsScopeAsInPcre) {
    struct Case {
        const char *re;
        const char *sample;
    };
    // Samples take the fewest repetitions: "a+(?:b|c)*d{2,3}" gives one a, no group and two d. The
    // choice within a set is not simply its lowest byte, as "[\]\-a-c]" gives "a" although "-" and
    // "]" sort before it.
    const Case cases[] = {
        {"abc", "abc"},
        {"a+(?:b|c)*d{2,3}", "add"},
        {"[^/]+/[[:digit:]]", "a/0"},
        {"\\x41\\x{42}\\n\\.", "AB\n."},
        {"(?i)ph(?-i:P)", "phP"},
        {"\\Qa.b\\E+", "a.b"},
        {"(?:x|y)(?#note)z", "xz"},
        {"[\\]\\-a-c]", "a"},
        {"a{,2}", "a{,2}"},  // no quantifier: literal text
    };
    for (const auto &c : cases) {
        std::string why;
        auto tree = parse_regex_tree(c.re, &why);
        ASSERT_TRUE(tree) << c.re << ": " << why;
        EXPECT_EQ(rx_sample(*tree), c.sample) << c.re;
        // PCRE itself judges the sample, so a misread regex can't pass merely because the expected
        // text shares the mistake.
        EXPECT_EQ(pcre_test(c.re, rx_sample(*tree), true), 1) << c.re;
    }
    // Case folding applies from (?i) to the end of its group, across the
    // group's later alternatives, as in PCRE.
    auto tree = parse_regex_tree("(?:a(?i)b|c)d");
    ASSERT_TRUE(tree);
    int folded = 0;
    rx_walk(*tree, [&](const RxNode &n, bool) {
        if (n.kind == RxNode::Kind::Chars && n.set['B'] && n.set['b']) ++folded;
        if (n.kind == RxNode::Kind::Chars && n.set['C'] && n.set['c']) ++folded;
        // The regex spells d in lower case, so "D" is in a set only if folding leaks out of the
        // group; that would raise the count to 3.
        if (n.kind == RxNode::Kind::Chars && n.set['D']) ++folded;
    });
    EXPECT_EQ(folded, 2);  // b and c, not d
    // Syntax the tree does not model, and unbalanced brackets, must give no tree at all rather
    // than one that reads the regex wrongly.
    for (const char *re : {"(?R)", "\\p{L}", "(?(1)a|b)", "(*UTF8)a", "(?x) a", "a)", "[a"})
        EXPECT_FALSE(parse_regex_tree(re)) << re;
}

}  // namespace
}  // namespace vrex::rulec
