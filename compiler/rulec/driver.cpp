/*
 * Turns a command line and YAML sources into a data root on disk. run_compiler reads all sources
 * into one RuleSet, analyses it into a Plan, lints it and runs the tests the rules carry,
 * gathering messages in one Diagnostics; an error in these steps ends the run before the output
 * directory is touched. write_data_root then fills a Staging directory beside the target, and
 * publish renames it into place. Until it is released, Staging removes whatever lies under its
 * path, which cleans up after a failure and also disposes of a replaced data root.
 */
#include "compiler/rulec/driver.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/manifest_writer.h"
#include "compiler/rulec/analysis.h"
#include "compiler/rulec/backends.h"
#include "compiler/rulec/lint.h"
#include "compiler/rulec/rule_tests.h"
#include "compiler/rulec/source.h"
#include "database/layout.h"

namespace fs = std::filesystem;

namespace vrex::rulec {

namespace {

constexpr const char *kUsage =
    "usage: vrex-rulec [options] -o DIR SOURCE...\n"
    "       vrex-rulec --check SOURCE...\n"
    "Compiles rules sources (YAML) into a data root.\n"
    "  -o, --output DIR           data root to write; it is replaced as a whole\n"
    "  --form region|pd|both      rules database to write (default region; the\n"
    "                             engine prefers the pattern database when both are there)\n"
    "  --location a|b             a: sigs/PA_RULES_VERSION/ (default), b: top of DIR\n"
    "  --whitelist-version 3|4    whitelist file version (default 4)\n"
    "  --markers                  write the malware markers into DIR/malware/\n"
    "  --confirm-all              confirm every Hyperscan match with PCRE\n"
    "  --hs-target host|generic   CPU the pattern database's Hyperscan code is made for:\n"
    "                             this host's (default) or any x86-64 with SSSE3\n"
    "  --pd-masks auto|dense|sparse\n"
    "                             how the pattern database stores rule masks: the smaller\n"
    "                             form per rule (default), or always one form (dense:\n"
    "                             what engines without sparse masks read)\n"
    "  --manifest-digest xxh128|sha256\n"
    "                             checksum of the files in DIR/.vrex-manifest (default\n"
    "                             xxh128; sha256 writes the manifest older engines read)\n"
    "  --sig N                    database signature (default: from the sources)\n"
    "  --check                    check the sources, write nothing\n"
    "  --explain                  print how every rule is expressed in each form\n"
    "  --no-tests                 do not run the tests the rules carry\n"
    "  --lint                     check the sources and report what the linter finds,\n"
    "                             write nothing (exit 1 when it finds something)\n"
    "  --lint-corpus FILE         benign paths, one per line, for the linter\n"
    "  --no-lint                  no linter warnings while compiling\n"
    "  -q, --quiet                no summary\n"
    "Exit status: 0 when every file was written, 2 on errors or failed rule tests\n"
    "(nothing is left behind).\n";

// Signature of a rule set: FNV-1a over its sources, as a positive int32.
int32_t source_signature(const std::vector<std::string> &paths) {
    // Start value and multiplier are the standard 32-bit FNV-1a constants; the product wraps
    // modulo 2^32, which unsigned arithmetic defines. The contents and the order of the files
    // count, their names do not, so moving the sources keeps the signature and reordering the
    // arguments changes it.
    uint32_t h = 2166136261u;
    for (const auto &p : paths) {
        std::ifstream in(p, std::ios::binary);
        char c;
        while (in.get(c)) {
            h ^= static_cast<unsigned char>(c);
            h *= 16777619u;
        }
        // Closes each file with a byte that valid UTF-8 does not contain. Without it, files "ab"
        // and "c" would hash the same as "a" and "bc".
        h ^= 0xFF;
        h *= 16777619u;
    }
    // Clearing the top bit keeps the result non-negative as an int32, and 0 is replaced by 1, so
    // the range is 1 to 0x7FFFFFFF.
    h &= 0x7FFFFFFFu;
    return static_cast<int32_t>(h ? h : 1);
}

// A directory beside the target that is removed unless it is published.
class Staging {
  public:
    // An empty path means that nothing was created or that the directory has been handed over. The
    // error_code form reports failure without throwing, as a destructor must not throw.
    ~Staging() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    bool create(const fs::path &target, std::string &error) {
        // The directory has to be on the target's file system for rename to work, so it is made in
        // the same parent. A bare "root" has an empty parent path, which stands for the current
        // directory.
        fs::path parent = target.parent_path();
        if (parent.empty()) parent = ".";
        // For the target out/root this gives out/.root.tmp-XXXXXX.
        std::string templ = (parent / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
        // mkdtemp replaces the X characters in place, so it needs a writable copy with a
        // terminating zero.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            error =
                "cannot create a directory beside " + target.string() + ": " + std::strerror(errno);
            return false;
        }
        // Set before the mode is changed, so that the destructor also removes the directory when
        // chmod fails.
        path_ = buf.data();
        // mkdtemp makes the directory private; a data root is read by every
        // PHP worker, so it gets the usual mode under the umask.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // The umask can be read only by setting it, hence the two calls above: one fetches it, one
        // puts it back. With 022 the mode becomes 0755.
        if (::chmod(path_.c_str(), 0777 & ~mask) != 0) {
            error = "cannot set the mode of " + path_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    const std::string &path() const { return path_; }
    // Call once the directory has been renamed away; the destructor then leaves everything alone.
    void release() { path_.clear(); }

  private:
    std::string path_;
};

// Decides whether a directory may be replaced. An empty one holds nothing to lose; any other must
// contain the lock file that write_data_root creates first. If the check for that file fails, the
// directory counts as foreign.
bool looks_like_data_root(const fs::path &dir) {
    std::error_code ec;
    if (fs::is_empty(dir, ec) && !ec) return true;
    return fs::exists(dir / vrex::layout::kLockFile, ec);
}

// Puts the staged directory in the place of target, atomically.
bool publish(Staging &staging, const fs::path &target, std::string &error) {
    std::error_code ec;
    // Does not follow links, so a target that is a symbolic link, even one to a data root, is
    // refused below as not being a directory.
    const auto st = fs::symlink_status(target, ec);
    if (!fs::exists(st)) {
        // With no target in the way a plain rename is enough. The staging path no longer exists
        // afterwards, so it is released.
        if (::rename(staging.path().c_str(), target.c_str()) != 0) {
            error = "cannot rename into " + target.string() + ": " + std::strerror(errno);
            return false;
        }
        staging.release();
        return true;
    }
    if (!fs::is_directory(st)) {
        error = target.string() + " exists and is not a directory";
        return false;
    }
    if (!looks_like_data_root(target)) {
        error = target.string() +
                " is neither empty nor a data root (no .vrex-lock); "
                "not replacing it";
        return false;
    }
    // Swaps the two directories in one step, so a process opening the target finds either the old
    // root or the new one. Staging is deliberately not released here: its destructor is what
    // deletes the old root.
    if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
        0)
        return true;  // the staging path now holds the old data root; it is removed
    // These two mean that the file system or the kernel does not offer the exchange, and the
    // slower way below is tried. Other errors would not be cured by it and are reported.
    if (errno != EINVAL && errno != ENOSYS) {
        error = "cannot replace " + target.string() + ": " + std::strerror(errno);
        return false;
    }
    // No atomic exchange on this file system: move the old data root aside
    // first, then put the new one in its place.
    const std::string aside = staging.path() + ".old";
    // From here until the next rename succeeds the target name does not exist, so a reader can
    // find it missing for a moment.
    if (::rename(target.c_str(), aside.c_str()) != 0) {
        error = "cannot move " + target.string() + " aside: " + std::strerror(errno);
        return false;
    }
    // On failure the old root is moved back under its name, and the new one is still at the
    // staging path, where the destructor removes it.
    if (::rename(staging.path().c_str(), target.c_str()) != 0) {
        error = "cannot rename into " + target.string() + ": " + std::strerror(errno);
        ::rename(aside.c_str(), target.c_str());
        return false;
    }
    // The staging path was renamed away, so the old root has to be removed by name. An error in
    // doing so is ignored, because the new root is already in place.
    staging.release();
    fs::remove_all(aside, ec);
    return true;
}

bool read_corpus(const std::string &path, LintOptions &lint, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    // The comma expression stores the message and yields false, so one statement does both;
    // parse_args uses the same form.
    if (!in) return error = "cannot read the lint corpus " + path, false;
    std::string line;
    while (std::getline(in, line)) {
        // Files with CRLF line ends leave a '\r' on each line. It is dropped before the test for
        // emptiness, so a blank line of either kind is skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lint.corpus.push_back(line);
    }
    // With no paths the linter would have nothing to compare against, so an empty corpus is an
    // error and not a silent no-op.
    if (lint.corpus.empty()) return error = "the lint corpus " + path + " holds no line", false;
    lint.corpus_name = fs::path(path).filename().string();
    return true;
}

// The parsed command line. An empty output or lint_corpus means the option was not given, and
// options keeps its own defaults until an option changes them.
struct Args {
    std::vector<std::string> sources;
    std::string output;
    bool check_only = false;
    bool explain = false;
    bool no_tests = false;
    bool lint_only = false;
    bool no_lint = false;
    std::string lint_corpus;
    bool quiet = false;
    bool help = false;
    CompileOptions options;
};

// Returns false with error set when the line cannot be used, and the caller then prints the usage
// text. Options and sources may be mixed, and a repeated option overrides the earlier one.
bool parse_args(int argc, char **argv, Args &args, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // see it again. It is taken whatever it looks like: "-o --check" names a directory
        // "--check".
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            args.help = true;
        } else if (a == "-o" || a == "--output") {
            if (!value(args.output)) return false;
        } else if (a == "--form") {
            if (!value(v)) return false;
            if (v == "region")
                args.options.write_forms = kFormRegion;
            else if (v == "pd")
                args.options.write_forms = kFormPd;
            else if (v == "both")
                args.options.write_forms = kFormBoth;
            else
                return error = "--form must be region, pd or both", false;
        } else if (a == "--location") {
            if (!value(v)) return false;
            if (v == "a" || v == "A")
                args.options.location_top = false;
            else if (v == "b" || v == "B")
                args.options.location_top = true;
            else
                return error = "--location must be a or b", false;
        } else if (a == "--whitelist-version") {
            if (!value(v)) return false;
            if (v == "3")
                args.options.whitelist_version = 3;
            else if (v == "4")
                args.options.whitelist_version = 4;
            else
                return error = "--whitelist-version must be 3 or 4", false;
        } else if (a == "--markers") {
            args.options.write_markers = true;
        } else if (a == "--confirm-all") {
            args.options.confirm_all = true;
        } else if (a == "--hs-target") {
            if (!value(v)) return false;
            if (v == "host")
                args.options.generic_platform = false;
            else if (v == "generic")
                args.options.generic_platform = true;
            else
                return error = "--hs-target must be host or generic", false;
        } else if (a == "--pd-masks") {
            if (!value(v)) return false;
            if (v == "auto")
                args.options.pd_masks = 0;
            else if (v == "dense")
                args.options.pd_masks = 1;
            else if (v == "sparse")
                args.options.pd_masks = 2;
            else
                return error = "--pd-masks must be auto, dense or sparse", false;
        } else if (a == "--manifest-digest") {
            if (!value(v)) return false;
            const auto algo = vrex::manifest::algorithm_named(v);
            if (!algo) return error = "--manifest-digest must be xxh128 or sha256", false;
            args.options.manifest_digest = *algo;
        } else if (a == "--sig") {
            if (!value(v)) return false;
            int32_t s = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
            // from_chars stops at the first character that does not fit, so the end must be
            // checked too: "12x" parses as 12 with x left over and is refused. A value beyond
            // int32, such as 3000000000, gives an error code.
            if (ec != std::errc() || p != v.data() + v.size())
                return error = "--sig must be a 32-bit integer", false;
            args.options.sig = s;
            // Kept beside the number so that "--sig 0" is not mistaken for a missing option.
            args.options.sig_given = true;
        } else if (a == "--check") {
            args.check_only = true;
        } else if (a == "--explain") {
            args.explain = true;
        } else if (a == "--no-tests") {
            args.no_tests = true;
        } else if (a == "--lint") {
            args.lint_only = true;
        } else if (a == "--no-lint") {
            args.no_lint = true;
        } else if (a == "--lint-corpus") {
            if (!value(args.lint_corpus)) return false;
        } else if (a == "-q" || a == "--quiet") {
            args.quiet = true;
        } else if (a == "--") {
            // After "--" the rest are sources, which allows a file name that begins with '-'.
            for (++i; i < argc; ++i) args.sources.push_back(argv[i]);
        } else if (!a.empty() && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else {
            args.sources.push_back(a);
        }
    }
    // Help needs neither sources nor an output directory. An invalid option anywhere on the line
    // still wins, as it returned earlier.
    if (args.help) return true;
    if (args.sources.empty()) return error = "no rules source given", false;
    if (!args.check_only && !args.lint_only && args.output.empty())
        return error = "no output directory (-o DIR)", false;
    return true;
}

// Gives an empty string for a slot of any other kind, so explain can chain the four slots without
// testing each one.
std::string slot_text(const char *name, const RegionSlotPlan &s) {
    if (s.kind == kSlotText) return std::string(" ") + name + " text '" + s.text + "'";
    if (s.kind == kSlotPattern) return std::string(" ") + name + " pattern '" + s.pattern + "'";
    return {};
}

// How every rule is expressed: its region record and its pattern database bits.
void explain(const RuleSet &set, const Plan &plan, std::ostream &out) {
    // Prints one line per region record. Fields that are zero or empty are left out, so what
    // appears is what the record really uses.
    for (const auto &p : plan.region_rules) {
        out << "rule " << p.rule->id << " region:";
        if (p.match_mode == 1)
            out << " prefix '" << p.prefix << "'";
        else
            out << " main pattern '" << p.main_pattern << "'";
        out << slot_text("param_slot", p.param_slot) << slot_text("param0_slot", p.param0_slot)
            << slot_text("param1_slot", p.param1_slot) << slot_text("script_slot", p.script_slot);
        if (!p.param_suffix.empty()) out << " param_suffix '" << p.param_suffix << "'";
        if (!p.param_set.empty()) out << " param_set of " << p.param_set.size();
        if (p.danger_mode) out << " danger_mode " << p.danger_mode;
        if (p.mail_heuristic) out << " mail_heuristic";
        if (p.flags) out << " flags " << p.flags;
        if (p.mark_mode) out << " mark_mode " << p.mark_mode;
        if (!p.function_names.empty()) out << " functions " << p.function_names.size();
        if (p.fp) out << " false positives for " << p.fp->entries.size() << " scripts";
        out << "\n";
    }
    const PdPlan &pd = plan.pd;
    for (std::size_t i = 0; i < pd.rules.size(); ++i) {
        const PdRulePlan &r = pd.rules[i];
        // The plan refers to a rule by its index in pd.rules, not by its id, so the functions are
        // counted by looking for i in their rule lists.
        std::size_t functions = 0;
        for (const auto &f : pd.functions)
            functions += std::count(f.rules.begin(), f.rules.end(), static_cast<int>(i));
        if (std::count(pd.rinit.rules.begin(), pd.rinit.rules.end(), static_cast<int>(i)))
            out << "rule " << r.rule->id << " pattern database: request-start record,";
        else
            out << "rule " << r.rule->id << " pattern database: " << functions << " functions,";
        out << " requires";
        // A required bit is of one of three kinds: it belongs to a pattern, it lies below the
        // first pattern bit and is a fixed condition, or it is neither and stands for the
        // false-positive check.
        for (uint32_t b : r.bits) {
            const PdPatternPlan *pat = nullptr;
            for (const auto &p : pd.patterns)
                if (p.bit == b) pat = &p;
            if (pat) {
                // Indexed by the pattern's db number, so the order must follow that numbering: 0
                // is subject, 4 is param1.
                static constexpr const char *kDb[] = {"subject", "param", "script", "param0",
                                                      "param1"};
                out << " [" << kDb[pat->db] << " '" << pat->expression << "'"
                    << (pat->exact ? "" : " confirmed by PCRE") << "]";
            } else if (b < kPdFirstPatternBit) {
                // Shown as a mask, so bit 3 prints as 0x8. Going back to decimal matters because
                // the stream would otherwise print later rule ids in hex.
                out << " [condition 0x" << std::hex << (1u << b) << std::dec << "]";
            } else {
                out << " [not a false positive]";
            }
        }
        out << "\n";
    }
    (void)set;
}

}  // namespace

// Relative to the root and empty for the top, so callers can append it to the root in both cases.
std::string database_dir(const CompileOptions &options) {
    return options.location_top ? std::string() : std::string(vrex::layout::kLocationA);
}

// Writes all files of a data root under root, which must end in '/' because names are appended to
// it directly. Each step runs only if the ones before it succeeded; a failure leaves a partial
// directory that the caller has to discard.
bool write_data_root(const RuleSet &set, const Plan &plan, const CompileOptions &o,
                     const std::string &root, Diagnostics &diag) {
    bool ok = true;
    {
        // The loader takes its read lock on this file and never creates it.
        std::ofstream lock(root + std::string(vrex::layout::kLockFile));
        // A stream converts to false when the file could not be opened.
        ok = static_cast<bool>(lock);
        if (!ok) diag.error({}, "cannot create " + root + std::string(vrex::layout::kLockFile));
    }
    std::error_code ec;
    // Location b writes into the root itself, which already exists, so there is no directory to
    // create.
    if (ok && !database_dir(o).empty()) {
        fs::create_directories(root + database_dir(o), ec);
        if (ec)
            diag.error({}, "cannot create " + root + database_dir(o) + ": " + ec.message()),
                ok = false;
    }
    if (ok && (o.write_forms & kFormRegion)) ok = write_region_database(set, plan, o, root, diag);
    if (ok && (o.write_forms & kFormPd)) ok = write_pd_database(set, plan, o, root, diag);
    if (ok) ok = write_whitelists(set, o, root, diag);
    if (ok) ok = write_exclude_list(set, root, diag);
    if (ok) ok = write_script_rules(set, plan, root, diag);
    if (ok && o.write_markers) ok = write_markers(set, root, diag);
    if (ok && !diag.has_errors()) {
        // Last: the digests of every file written above.
        std::string error;
        // The manifest covers what is on disk at this moment, so a new output file must be written
        // before this call or it will not be listed.
        ok = vrex::build::write_manifest(root, &error, o.manifest_digest);
        if (!ok) diag.error({}, "cannot write the manifest: " + error);
    }
    // An error recorded in diag counts as failure even if each writer returned true.
    return ok && !diag.has_errors();
}

// Runs the whole compile and returns the exit status: 0 for success, 1 for lint findings under
// --lint, 2 for any failure. Summaries and explanations go to out, messages to err.
int run_compiler(int argc, char **argv, std::ostream &out, std::ostream &err) {
    Args args;
    std::string error;
    if (!parse_args(argc, argv, args, error)) {
        err << "vrex-rulec: " << error << "\n" << kUsage;
        return 2;
    }
    if (args.help) {
        out << kUsage;
        return 0;
    }
    Diagnostics diag;
    RuleSet set;
    // Reading goes on after a source with errors, so one run reports the problems of all files.
    for (const auto &src : args.sources) read_source_file(src, set, diag);
    // Must come before the analysis, which receives the signature in the options.
    if (!args.options.sig_given) args.options.sig = source_signature(args.sources);
    LintOptions lint;
    if (!args.lint_corpus.empty() && !read_corpus(args.lint_corpus, lint, error)) {
        err << "vrex-rulec: " << error << "\n";
        return 2;
    }
    // The tests run against both forms, whatever is written: when only one
    // is, the rule set is analysed once more for both.
    const bool run_tests =
        !args.no_tests && !args.lint_only && !diag.has_errors() && has_rule_tests(set);
    RuleSet test_set;
    // Copied before analyse is given the set, so that the second analysis starts from the rules as
    // they were read. With both forms written the first plan serves the tests, and no copy is
    // made.
    if (run_tests && args.options.write_forms != kFormBoth) test_set = set;
    Plan plan;
    if (!diag.has_errors()) analyse(set, args.options, plan, diag);
    std::size_t lint_findings = 0;
    // Rules without tests are reported only when linting was asked for by name, not as warnings in
    // an ordinary compile.
    lint.report_untested = args.lint_only;
    if (!diag.has_errors() && (args.lint_only || !args.no_lint))
        lint_findings = lint_rules(set, lint, diag);
    // Linting ends here: no tests run and no output directory is needed. Findings give status 1,
    // which a script can tell from the 2 of a broken source.
    if (args.lint_only) {
        diag.print(err);
        if (diag.has_errors()) {
            err << "vrex-rulec: " << diag.error_count() << " error(s)\n";
            return 2;
        }
        if (!args.quiet)
            out << "vrex-rulec: " << set.rules.size() << " rules, " << set.scripts.size()
                << " script rule lists: " << lint_findings << " lint warning(s)\n";
        return lint_findings ? 1 : 0;
    }
    TestSummary tests;
    if (run_tests && !diag.has_errors()) {
        if (args.options.write_forms == kFormBoth) {
            run_rule_tests(set, plan, args.options, diag, tests);
        } else {
            // Same options except for the forms, so the tests judge the rules as they would be
            // compiled.
            CompileOptions both = args.options;
            both.write_forms = kFormBoth;
            Plan test_plan;
            // Kept apart from diag because the first analysis has already reported its messages.
            // Just the errors are passed on, with a hint that --no-tests avoids the need for the
            // other form.
            Diagnostics test_diag;
            if (analyse(test_set, both, test_plan, test_diag)) {
                run_rule_tests(test_set, test_plan, both, diag, tests);
            } else {
                for (const auto &d : test_diag.all())
                    if (d.level == Diagnostic::Level::Error)
                        diag.error(d.pos, "tests: both forms are needed to run the tests: " +
                                              d.message + " (or give --no-tests)");
            }
        }
    }
    // Collects the errors of reading, analysis, linting and rule tests in one exit. Nothing has
    // been created yet, so there is nothing to clean up.
    if (diag.has_errors()) {
        diag.print(err);
        err << "vrex-rulec: " << diag.error_count() << " error(s)";
        if (tests.failed)
            err << ", " << tests.failed << " of " << tests.cases << " rule tests failed";
        err << "; nothing written\n";
        return 2;
    }
    diag.print(err);  // warnings
    std::string tested;
    if (tests.cases)
        tested = ", " + std::to_string(tests.cases) + " rule tests passed in both forms";
    // Placed before the --check exit, so both options can be combined to see the plan without
    // writing it.
    if (args.explain) explain(set, plan, out);
    if (args.check_only) {
        if (!args.quiet)
            out << "vrex-rulec: " << set.rules.size() << " rules, " << set.scripts.size()
                << " script rule lists: no errors" << tested << "\n";
        return 0;
    }

    fs::path target = fs::path(args.output).lexically_normal();
    // "out/root/" has an empty last component. Its parent path is "out/root", the name that the
    // staging directory and the renames need.
    if (target.filename().empty()) target = target.parent_path();  // a trailing '/'
    // These have no name of their own that a rename could put in place. Normalising comes first,
    // so "out/.." is caught here as ".".
    if (target.empty() || target == target.root_path() || target.filename() == "." ||
        target.filename() == "..") {
        err << "vrex-rulec: " << args.output << " is no directory name to write\n";
        return 2;
    }
    if (target.has_parent_path()) {
        std::error_code mk;
        // A failure is not reported here: if the parent is still missing, creating the staging
        // directory fails next and gives the reason.
        fs::create_directories(target.parent_path(), mk);
    }
    Staging staging;
    if (!staging.create(target, error)) {
        err << "vrex-rulec: " << error << "\n";
        return 2;
    }
    // The added '/' is what write_data_root expects of its root. On failure the return destroys
    // staging, which removes the partly written files.
    if (!write_data_root(set, plan, args.options, staging.path() + "/", diag)) {
        diag.print(err);
        err << "vrex-rulec: nothing written\n";
        return 2;
    }
    const CompileOptions &o = args.options;
    // Until this call the target is untouched, so a failure in an earlier step leaves the old data
    // root as it was.
    if (!publish(staging, target, error)) {
        err << "vrex-rulec: " << error << "\n";
        return 2;
    }
    if (!args.quiet) {
        out << "vrex-rulec: wrote " << target.string() << " (";
        out << (o.write_forms == kFormBoth ? "region image and pattern database"
                : o.write_forms == kFormPd ? "pattern database"
                                           : "region image");
        out << "):";
        if (o.write_forms & kFormRegion) out << " " << plan.region_rules.size() << " region rules,";
        if (o.write_forms & kFormPd)
            out << " " << plan.pd.rules.size() << " pattern database rules,";
        out << " " << set.scripts.size() << " script rule lists, sig " << plan.sig << tested
            << "\n";
    }
    return 0;
}

}  // namespace vrex::rulec
