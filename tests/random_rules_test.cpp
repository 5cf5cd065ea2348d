// Random rule sets of the constructs that both forms express, compiled to
// both forms: on random calls the verdicts agree, or differ for a documented
// reason (a false positive in the pattern database also turns off the
// per-script rules of the call; the region form's request-start check does
// not consult the whitelist).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/rulec/driver.h"
#include "database/records.h"
#include "detection/pd_rule_keys.h"
#include "detection/rule_index.h"
#include "tool/judge_call.h"
#include "vrex.h"

namespace fs = std::filesystem;

namespace {

// The vocabulary of hooked functions: rules() declares every name and both rules and calls draw
// from it, so a call often meets a rule that names its function. The filler rules of
// KeyedRulesAgreeWithMaskWalk pick from it with a literal 7, which has to follow the length of
// this list.
const std::vector<std::string> kFunctions = {"include", "fopen",     "system", "eval",
                                             "mail",    "fsockopen", "copy"};
// Matchers and parameter values are built from the same few words, which keeps random matches
// frequent. PFX is in upper case so that the case-insensitive regex in matcher() has something to
// fold.
const std::vector<std::string> kWords = {"alpha", "beta", ".php", "/etc/", "http://",
                                         ";",     "x1",   "up/",  "..",    "PFX"};
// Each script meets a different special case: a.php has its own per-script rules and false
// positives, b.php is whitelisted for everything, up/c.php is on the malware list that
// compile_rules() appends, and d.inc is whitelisted for rule 800 and one random group rule.
const std::vector<std::string> kScripts = {"/s/a.php", "/s/b.php", "/s/up/c.php", "/s/d.inc"};

// One simulated call. run_all() picks its subject in this order: the script path when rinit is
// set, then subject when own_subject is set, then the first parameter, and an empty string when
// there are no parameters.
struct Call {
    std::string function;
    std::vector<std::string> params;
    std::string script;
    std::string subject;  // used when own_subject
    bool own_subject = false;
    bool rinit = false;
};

// Makes a single-quoted YAML scalar, in which a quote is escaped by doubling it: it's becomes
// 'it''s'. Backslashes and characters such as ; or : need no escape in this form.
std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Produces the rule text and the calls from one random stream. The order of draws is therefore
// part of the result: two generators with one seed give the same rules only while both make the
// same draws, and call() continues from wherever rules() stopped.
class Generator {
  public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // with_fp false leaves every false positive out (the same rules otherwise).
    std::string rules(int count, std::set<int> &script_rule_ids, bool with_fp = true) {
        // The flag only suppresses text. No draw may depend on it, or the variant without false
        // positives would get different rules from that point on and could no longer explain a
        // difference between the two forms.
        with_fp_ = with_fp;
        std::ostringstream y;
        y << "mnemonics: {A: a}\nfunctions:\n";
        for (const auto &f : kFunctions) y << "  " << f << ": A\n";
        y << "groups: [{id: 1, name: g1}, {id: 2, name: g2}]\nrules:\n";
        // Ids tell the kinds of rule apart later: group rules run from 100 to 99 + count,
        // request-start rules are 800 and 801, per-script rules start at 900. A count above 700
        // would make the ranges overlap.
        for (int i = 0; i < count; ++i) y << rule(100 + i, true);
        for (int i = 0; i < 2; ++i)
            y << "  - {id: " << 800 + i << ", name: start" << i << ", group: g" << 1 + pick(2)
              << ", request_start: true, match: {script: " << matcher(false) << "}}\n";
        if (with_fp) y << "false_positives:\n  b.php: ['^beta']\n";
        y << "scripts:\n";
        for (const auto &s : {std::string("/s/a.php"), std::string("*")}) {
            y << "  " << quote(s) << ":\n";
            for (int i = 0; i < 3; ++i) {
                // The size of the set serves as the counter, so the caller must pass an empty set.
                // The script a.php then gets 900 to 902 and the * entry 903 to 905.
                const int id = 900 + static_cast<int>(script_rule_ids.size());
                script_rule_ids.insert(id);
                y << rule(id, false);
            }
        }
        // The random whitelist ids stay within 100 to 99 + count, so they name a group rule that
        // exists. Rule 800 and the full entry for b.php are fixed because BothFormsAgree refers to
        // exactly these two when it explains a request-start difference.
        y << "whitelist:\n  /s/d.inc: [" << 100 + pick(count) << ", 800]\n  /s/b.php: all\n"
          << "  '': [" << 100 + pick(count) << "]\n";
        return y.str();
    }

    Call call() {
        Call c;
        c.function = kFunctions[pick(kFunctions.size())];
        const int n = pick(4);
        for (int i = 0; i < n; ++i) c.params.push_back(value());
        // The second parameter of fopen is forced to a read or a write mode, so that rules with
        // read_only_exempt are met on both sides of the condition. A call with one parameter is
        // extended first; a call with none stays empty.
        if (c.function == "fopen" && n >= 1) {
            if (c.params.size() < 2) c.params.push_back("r");
            c.params[1] = pick(2) ? "r" : "w";
        }
        // The same for the port of fsockopen: random words would hardly ever give a usable number,
        // so half of these calls use 25 and the others 80.
        if (c.function == "fsockopen" && n >= 1) {
            if (c.params.size() < 2) c.params.push_back("25");
            c.params[1] = pick(2) ? "25" : "80";
        }
        c.script = kScripts[pick(kScripts.size())];
        c.rinit = pick(10) == 0;
        // One call in five gets a subject unrelated to its parameters, so that subject matchers
        // and parameter matchers are also tested on different text.
        if (pick(5) == 0) {
            c.own_subject = true;
            c.subject = value();
        }
        return c;
    }

  private:
    // Uniform over 0 to n - 1, both included. n must be at least 1, because n - 1 is unsigned and
    // would wrap around for 0.
    int pick(std::size_t n) {
        return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_));
    }
    std::string word() { return kWords[pick(kWords.size())]; }
    // Joins one to three words without a separator, so literals, prefixes and suffixes can all
    // hit: up/, x1 and .php give up/x1.php, which starts with up/, contains x1 and ends in .php.
    std::string value() {
        std::string v;
        const int parts = 1 + pick(3);
        for (int i = 0; i < parts; ++i) v += word();
        return v;
    }
    // The order of the cases matters: with slot_kinds_only the draw covers only the first three
    // (literal, prefix, regex), and the suffix kinds must stay behind them. rule() asks for this
    // restriction in the any_param list.
    std::string matcher(bool slot_kinds_only) {
        const int k = pick(slot_kinds_only ? 3 : 5);
        switch (k) {
            case 0:
                return "{literal: " + quote(word()) + "}";
            case 1:
                return "{prefix: " + quote(word()) + "}";
            case 2:
                // The first pattern finds alp inside alpha. The second accepts pfx in any case at
                // the start, or x1 at the very end, so an anchored alternation is covered as well.
                return "{regex: " + quote(pick(2) ? "a.p" : "(?i)^pfx|x1$") + "}";
            case 3:
                return "{suffix: " + quote(word()) + "}";
            default:
                return "{suffixes: [" + quote(word()) + ", " + quote(word() + word()) + "]}";
        }
    }
    // Writes one rule as a YAML list item. With grouped false it leaves out group and level, which
    // is the form used under scripts. The mail and danger kinds return early with their own fixed
    // shape.
    std::string rule(int id, bool grouped) {
        std::ostringstream r;
        r << "  - id: " << id << "\n    name: r" << id << "\n";
        if (grouped) r << "    group: g" << 1 + pick(2) << "\n    level: " << pick(3) << "\n";
        r << "    type: " << pick(5) << "\n";
        // One rule in ten is a danger rule, one in ten a mail rule, and the other eight are
        // pattern rules. A mail rule lists no functions, which is why it returns before the
        // function list is written.
        const int kind = pick(10);  // 0 danger, 1 mail, else a pattern rule
        if (kind == 1) {
            r << "    match: {subject: " << matcher(false) << "}\n";
            r << "    conditions: {mail: true}\n";
            return r.str();
        }
        // The two draws are independent, so a rule may name the same function twice, as in [eval,
        // eval]; the compiler has to accept that.
        r << "    functions: [" << kFunctions[pick(kFunctions.size())] << ", "
          << kFunctions[pick(kFunctions.size())] << "]\n";
        if (kind == 0) {
            r << "    match: {subject: " << matcher(false)
              << ", any_param: {suffixes: [.php, up/x1]}}\n";
            r << "    conditions: {danger: " << (pick(2) ? "marked" : "marked_or_excluded")
              << "}\n";
            return r.str();
        }
        // Drawn before the matchers because it limits them: a read-only-exempt rule gets at most a
        // single suffix in any_param. The condition itself is written further down, after the
        // match block.
        const bool read_only = pick(4) == 0;
        r << "    match:\n";
        r << "      subject: [" << matcher(false) << (pick(2) ? ", " + matcher(false) : "")
          << "]\n";
        if (pick(2)) {
            if (read_only)
                r << "      any_param: [{suffix: " << quote(word()) << "}]\n";
            else if (pick(3) == 0)
                r << "      any_param: [{suffixes: [x1, .php]}]\n";
            else
                r << "      any_param: [" << matcher(true) << (pick(2) ? ", {suffix: '.php'}" : "")
                  << "]\n";
        }
        // Each optional part is drawn separately, so rules range from a lone subject matcher to
        // one with all parts. The second matcher of a list appears when pick(3) gives 0, in a
        // third of the cases.
        if (pick(2))
            r << "      param0: [" << matcher(false) << (pick(3) ? "" : ", " + matcher(false))
              << "]\n";
        if (pick(3) == 0) r << "      param1: " << matcher(false) << "\n";
        if (pick(3) == 0)
            r << "      script: [" << matcher(false) << (pick(3) ? "" : ", " + matcher(false))
              << "]\n";
        if (read_only) r << "    conditions: {read_only_exempt: true}\n";
        // pick(3) has to stay on the left of &&. With the operands swapped, the generator without
        // false positives would skip this draw and its later rules would differ.
        if (pick(3) == 0 && with_fp_) r << "    false_positives: {a.php: ['^alpha', 'x1$']}\n";
        return r.str();
    }

    std::mt19937 rng_;
    bool with_fp_ = true;
};

// Verdicts of calls: rule id, action and category in one number.
std::vector<uint32_t> run_all(const std::string &root, const std::vector<Call> &calls) {
    // The engine state set here is global to the process, so each run sets the data root before
    // loading and undoes everything at the end; the next run then starts from its own files. root
    // must end in a slash, since file names are appended to it directly.
    vrex_set_data_root(root.c_str());
    EXPECT_EQ(vrex_make_global_copy(nullptr), 0);
    vrex_load_exclude_list(nullptr);
    const std::string malware = root + "malware";
    vrex_set_malware_directory_config(malware.c_str());
    // Owns the script names passed to the engine. A set never moves its elements and returns the
    // existing one for a duplicate, so the pointers stay valid while calls are added. The current
    // name is reset to null before the set goes away.
    std::set<std::string> scripts;
    std::vector<uint32_t> out;
    for (const Call &c : calls) {
        vrex_set_cur_php_fname(scripts.insert(c.script).first->c_str(), nullptr, 1);
        vrex_check_result r{};
        const std::string subject = c.rinit            ? c.script
                                    : c.own_subject    ? c.subject
                                    : c.params.empty() ? std::string()
                                                       : c.params[0];
        const uint32_t options = c.rinit ? VREX_CALL_REQUEST_START : 0;
        // A failed expectation does not leave the loop, so the result keeps one entry per call and
        // the callers can compare two runs by index.
        EXPECT_EQ(vrex::tool::judge_call(c.function, c.params, subject, r, {options, 1, 0}),
                  VREX_JUDGED)
            << c.function;
        // Rule 905 with action 2 and category 1 gives 905 * 8 + 2 = 7242, plus 1 << 24 = 16784458.
        // Masking with 0xFFFFFF and dividing by 8 gives 905 back, and & 7 gives the action. This
        // needs actions below 8 and rule ids below 2097152. All fields zero give 0, which the
        // tests count as no match.
        out.push_back(r.rule_id * 8 + r.action + (r.category << 24));
    }
    vrex_set_cur_php_fname(nullptr, nullptr, 1);
    vrex_free_global_copy();
    vrex_free_exclude_list();
    vrex_set_malware_directory_config(nullptr);
    vrex_set_data_root(nullptr);
    return out;
}

// Compiles text (with a malware list and an exclude list) into out; the
// compiler's messages on failure, else an empty string.
std::string compile_rules(const fs::path &dir, const std::string &text, const std::string &form,
                          const fs::path &out, const std::string &masks = "auto") {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the compiler opens it. The added keys start in the first column and so
    // become further top-level keys of the generated document.
    std::ofstream(dir / "rules.yaml") << text << "malware: [/s/up/c.php, /s/x1.php]\n"
                                      << "exclude_list: ['alpha$']\n";
    std::vector<std::string> args = {
        "vrex-rulec", "-q",  "--markers", "--form",     form,
        "--pd-masks", masks, "-o",        out.string(), (dir / "rules.yaml").string()};
    std::vector<char *> argv;
    // The pointers refer to the strings in args, so args must not grow or change until
    // run_compiler() has returned.
    for (auto &a : args) argv.push_back(a.data());
    std::ostringstream o, e;
    return vrex::rulec::run_compiler(static_cast<int>(argv.size()), argv.data(), o, e) == 0
               ? std::string()
               : e.str();
}

TEST(RandomRules, BothFormsAgree) {
    const fs::path dir = fs::temp_directory_path() / ("vrex-random-" + std::to_string(getpid()));
    fs::create_directories(dir);
    int compared = 0, matched = 0, explained = 0;
    auto compile = [&](const std::string &text, const std::string &form, const fs::path &out) {
        return compile_rules(dir, text, form, out);
    };
    for (unsigned seed = 1; seed <= 16; ++seed) {
        std::set<int> script_ids, unused;
        // Both start from the same seed. gen goes on to make the calls, while same only supplies
        // the text without false positives; all three databases are then judged on the one list of
        // calls.
        Generator gen(seed), same(seed);
        const std::string text = gen.rules(25, script_ids);
        const std::string without_fp = same.rules(25, unused, false);
        ASSERT_EQ(compile(text, "region", dir / "region"), "") << "seed " << seed << "\n" << text;
        ASSERT_EQ(compile(text, "pd", dir / "pd"), "") << "seed " << seed;
        ASSERT_EQ(compile(without_fp, "pd", dir / "pd-nofp"), "") << "seed " << seed;
        std::vector<Call> calls;
        for (int i = 0; i < 400; ++i) calls.push_back(gen.call());
        const auto region = run_all((dir / "region").string() + "/", calls);
        const auto pd = run_all((dir / "pd").string() + "/", calls);
        const auto pd_nofp = run_all((dir / "pd-nofp").string() + "/", calls);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            ++compared;
            matched += region[i] ? 1 : 0;
            if (region[i] == pd[i]) continue;
            // Documented: the region form answers with a per-script rule, the
            // pattern database with nothing, and without false positives the
            // pattern database answers with a group rule: a false positive
            // suppressed that rule and, with it, the per-script rules.
            const uint32_t region_rule = (region[i] & 0xFFFFFF) / 8;
            const uint32_t nofp_rule = (pd_nofp[i] & 0xFFFFFF) / 8;
            // An example: rule 110 has a false positive that fits the call. The region form goes
            // on and answers 901, the pattern database answers 0, and without false positives it
            // answers 110. Since 901 is a per-script rule and 110 is not, the difference is
            // accepted. Any other combination counts as a failure.
            const bool fp_turns_off_script_rules =
                script_ids.count(static_cast<int>(region_rule)) && pd[i] == 0 && nofp_rule != 0 &&
                !script_ids.count(static_cast<int>(nofp_rule));
            // Documented: the region form's request-start check does not
            // consult the whitelist (rule 800 is whitelisted for d.inc,
            // everything for b.php).
            const bool rinit_whitelist = calls[i].rinit && pd[i] == 0 && region_rule >= 800 &&
                                         (calls[i].script == "/s/b.php" ||
                                          (calls[i].script == "/s/d.inc" && region_rule == 800));
            const bool documented = fp_turns_off_script_rules || rinit_whitelist;
            if (documented) {
                ++explained;
                continue;
            }
            std::string params;
            for (const auto &p : calls[i].params) params += " [" + p + "]";
            ADD_FAILURE() << "seed " << seed << ": " << calls[i].function << params << " in "
                          << calls[i].script << ": region " << region_rule << " / "
                          << (region[i] & 7) << ", pattern database " << (pd[i] & 0xFFFFFF) / 8
                          << " / " << (pd[i] & 7) << "\n"
                          << text;
            // One report per seed is enough, as each prints the whole rule text; the next seed
            // still runs.
            break;
        }
    }
    fs::remove_all(dir);
    std::cout << compared << " calls compared, " << matched << " matched, " << explained
              << " differ for a documented reason\n";
    // Two forms that never matched anything would also agree, so at least some matches are
    // required: more than 320 when all 6400 calls are compared.
    EXPECT_GT(matched, compared / 20);
}

// The region form walks only the rules that can answer the called function
// (an index built at load); the whole chain gives the same verdicts, also
// for functions no rule names.
TEST(RandomRules, IndexedWalkAgreesWithWholeChain) {
    const fs::path dir = fs::temp_directory_path() / ("vrex-index-" + std::to_string(getpid()));
    fs::create_directories(dir);
    int matched = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::set<int> script_ids;
        Generator gen(seed);
        std::string text = gen.rules(60, script_ids);
        // The first occurrence is the top-level list, as the lists inside rules continue with a
        // bracket on the same line. 11 is the length of the replaced text including its newline.
        text.replace(text.find("functions:\n"), 11,
                     "functions:\n  strlen: A\n");  // hooked, in no rule
        ASSERT_EQ(compile_rules(dir, text, "region", dir / "region"), "") << "seed " << seed;
        std::vector<Call> calls;
        for (int i = 0; i < 400; ++i) {
            calls.push_back(gen.call());
            // Calls 0, 7, 14 and so on, 58 of the 400, go to the function without rules. Their
            // parameters stay as drawn, so only the function name keeps group rules from
            // answering.
            if (i % 7 == 0) calls.back().function = "strlen";
            calls.back().rinit = false;
        }
        const std::string root = (dir / "region").string() + "/";
        // The switch is set before run_all(), because the index is built during the load that
        // run_all() performs. The second run leaves it on for whatever runs later in this process.
        vrex::detect::set_rule_index_enabled(false);
        const auto whole = run_all(root, calls);
        vrex::detect::set_rule_index_enabled(true);
        const auto indexed = run_all(root, calls);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            matched += whole[i] ? 1 : 0;
            std::string params;
            for (const auto &p : calls[i].params) params += " [" + p + "]";
            ASSERT_EQ(whole[i], indexed[i])
                << "seed " << seed << ", call " << i << ": " << calls[i].function << params
                << " in " << calls[i].script << "\n"
                << text;
        }
    }
    fs::remove_all(dir);
    std::cout << matched << " calls matched\n";
    EXPECT_GT(matched, 12 * 400 / 20);
}

// With many patterns the pattern database tests a function's rules through
// an index by the bits they need (made at the function's first call); the
// plain walk over every mask gives the same verdicts. Filler rules with
// words of their own, interleaved with the random ones, make the bit set
// wide; calls carry filler words now and then, in the subject and the
// parameters, so that rules keyed in many words are candidates. The rules
// are compiled with every mask dense (as files written before sparse masks)
// and with every mask sparse: all four ways give the same verdicts.
TEST(RandomRules, KeyedRulesAgreeWithMaskWalk) {
    const fs::path dir = fs::temp_directory_path() / ("vrex-keys-" + std::to_string(getpid()));
    fs::create_directories(dir);
    int matched = 0, filler_matched = 0;
    constexpr int kFillers = 700;
    // The closing z keeps the words apart: without it fw1 would also be found inside fw12, and one
    // subject would match many fillers.
    auto filler = [](int i) { return "fw" + std::to_string(i) + "z"; };
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::set<int> script_ids;
        Generator gen(seed);
        // A stream of its own, so that the filler draws do not shift the rules and calls that gen
        // produces for this seed.
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        std::string text = gen.rules(40, script_ids);
        std::ostringstream fill;
        std::vector<std::string> function(kFillers);
        std::vector<int> param0(kFillers, -1);  // the filler word param0 needs, if any
        for (int i = 0; i < kFillers; ++i) {
            function[i] = kFunctions[pick(7)];
            fill << "  - {id: " << 2000 + i << ", name: f" << i << ", group: g" << 1 + pick(2)
                 << ", level: " << pick(3) << ", functions: [" << function[i]
                 << "], match: {subject: {literal: " << filler(i) << "}";
            if (pick(3) == 0) {
                param0[i] = pick(kFillers);
                fill << ", param0: {prefix: " << filler(param0[i]) << "}";
            }
            fill << "}}\n";
        }
        // Half of the fillers before the random rules, half after them.
        const std::string block = fill.str();
        // Splits at id 2350: fillers 2000 to 2349 go before the random rules, 2350 to 2699 between
        // them and the request-start rules. The cut falls at the start of a list item, so both
        // halves remain valid YAML.
        const size_t half = block.find("  - {id: " + std::to_string(2000 + kFillers / 2));
        text.replace(text.find("rules:\n"), 7, "rules:\n" + block.substr(0, half));
        text.insert(text.find("  - {id: 800,"), block.substr(half));
        ASSERT_EQ(compile_rules(dir, text, "pd", dir / "pd", "dense"), "") << "seed " << seed;
        ASSERT_EQ(compile_rules(dir, text, "pd", dir / "sparse", "sparse"), "") << "seed " << seed;
        uint64_t sizes[2] = {};
        for (int i = 0; i < 2; ++i) {
            const fs::path file =
                dir / (i == 0 ? "pd" : "sparse") / "sigs" / "PA_RULES_VERSION" / ".rules.v2";
            std::ifstream in(file, std::ios::binary);
            // Zeroed first, so a missing or empty file leaves bitset_words at 0 and fails the
            // check below.
            pd_header h{};
            in.read(reinterpret_cast<char *>(&h), sizeof h);
            ASSERT_GE(h.bitset_words, 12) << "the fillers make a wide bit set";
            sizes[i] = fs::file_size(file);
        }
        EXPECT_LT(sizes[1], sizes[0]) << "sparse masks make the file smaller";
        std::vector<Call> calls;
        for (int i = 0; i < 400; ++i) {
            Call c = gen.call();
            // A third of the calls are aimed at filler f: its function and its word as the
            // subject. In half of these the first parameter is also set to the word that param0 of
            // f needs, so the rule can match in full; otherwise it often fails on param0 alone. A
            // request-start call still uses its script as the subject.
            if (pick(3) == 0) {
                const int f = pick(kFillers);
                c.function = function[f];
                c.own_subject = true;
                c.subject = filler(f);
                if (c.params.empty()) c.params.push_back(filler(pick(kFillers)));
                if (pick(2) == 0) c.params[0] = filler(param0[f] >= 0 ? param0[f] : f);
            }
            calls.push_back(c);
        }
        const std::string root = (dir / "pd").string() + "/";
        const std::string sparse = (dir / "sparse").string() + "/";
        // Both walks run with the keys off, then both keyed runs with them on. Each run_all()
        // loads its database again, so no index carries over from one run to the next.
        vrex::detect::set_pd_rule_keys_enabled(false);
        const auto walked = run_all(root, calls);
        const auto walked_sparse = run_all(sparse, calls);
        vrex::detect::set_pd_rule_keys_enabled(true);
        const auto keyed = run_all(root, calls);
        const auto keyed_sparse = run_all(sparse, calls);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            matched += walked[i] ? 1 : 0;
            // Every filler id is 2000 or more and every other id is at most 905, so this bound
            // separates them.
            filler_matched += (walked[i] & 0xFFFFFF) / 8 >= 2000 ? 1 : 0;
            std::string params;
            for (const auto &p : calls[i].params) params += " [" + p + "]";
            const std::string what = "seed " + std::to_string(seed) + ", call " +
                                     std::to_string(i) + ": " + calls[i].function + params +
                                     " in " + calls[i].script;
            // All three comparisons are against the dense walk, which is enough to show that the
            // four results are equal.
            ASSERT_EQ(walked[i], keyed[i]) << what << "\n" << text;
            ASSERT_EQ(walked[i], walked_sparse[i]) << what << " (sparse masks, walked)";
            ASSERT_EQ(walked[i], keyed_sparse[i]) << what << " (sparse masks, keyed)";
        }
    }
    fs::remove_all(dir);
    std::cout << matched << " calls matched, " << filler_matched << " by a filler rule\n";
    // Of the 2400 calls more than 240 must match, and more than 120 through a filler, so the
    // agreement also covers the rules that widen the bit set.
    EXPECT_GT(matched, 6 * 400 / 10);
    EXPECT_GT(filler_matched, 6 * 400 / 20);
}

}  // namespace
