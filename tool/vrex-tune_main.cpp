// vrex-tune: proposes exceptions (whitelist and false-positive entries) from
// the match lines of a log-mode run, as a rules source for review.
//
//   vrex-tune [options] LOG...      ("-" reads standard input)
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "compiler/tune/log_tuner.h"

namespace {

// Printed in two ways: on standard output with status 0 for --help, and on standard error after
// the message with status 2 through usage_error. The exit codes listed at its end are the values
// main returns.
constexpr const char *kUsage =
    "usage: vrex-tune [options] LOG...\n"
    "Reads the match lines (\"vrex: {...}\") of logs and writes proposed exceptions,\n"
    "grouped by rule, script and calling file, as a rules source for review.\n"
    "  -o FILE            write the proposal to FILE (default: standard output)\n"
    "  --app NAME         propose the whitelist of application NAME\n"
    "  --min-count N      leave out what was seen fewer than N times (default 1)\n"
    "  --max-subjects N   a false positive names at most N subjects; more make a\n"
    "                     whitelist entry (default 3)\n"
    "  --whitelist-only   propose whitelist entries only\n"
    "  --rules SOURCE     the rules sources the log was made with (repeat it, in\n"
    "                     the order of the compile): rules that take no false\n"
    "                     positives (mail, danger, request start) get whitelist entries\n"
    "  --exact-numbers    false positives keep runs of six or more digits as logged\n"
    "                     (by default such runs, times and ids, match any digits)\n"
    "Exit status: 0 a proposal was written, 1 the logs hold no match line,\n"
    "2 usage error, an unreadable log or rules sources with errors.\n";

// Accepts 1 to 12 decimal digits and leaves out unchanged on failure. The digit check must come
// before std::stoull, which would also take a sign or leading blanks and throws on text without a
// number. The length limit keeps the largest value at 999999999999, so the conversion cannot
// overflow. Zero passes; the caller decides whether it is allowed.
bool parse_count(const std::string &s, uint64_t &out) {
    if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoull(s);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    vrex::tune::Options options;
    std::string output;
    std::vector<std::string> logs, rules;
    // Returns the exit status, so that main can report and leave in one return statement.
    auto usage_error = [](const std::string &msg) {
        std::cerr << "vrex-tune: " << msg << "\n" << kUsage;
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves the loop index past it, so the
        // loop does not see it again. The value may itself begin with a dash: "-o --app" names a
        // file "--app". Returns false when the option is the last argument.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        uint64_t n = 0;
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (a == "-o" || a == "--output") {
            if (!value(output)) return usage_error("-o needs a file");
        } else if (a == "--app") {
            if (!value(options.app) || options.app.empty())
                return usage_error("--app needs a name");
        } else if (a == "--min-count") {
            // The order of the tests matters: v is filled first, then n, and only then is n
            // compared with zero.
            if (!value(v) || !parse_count(v, n) || n == 0)
                return usage_error("--min-count needs a positive integer");
            options.min_count = n;
        } else if (a == "--max-subjects") {
            if (!value(v) || !parse_count(v, n)) return usage_error("--max-subjects needs a count");
            options.max_subjects = static_cast<std::size_t>(n);
        } else if (a == "--whitelist-only") {
            options.whitelist_only = true;
        } else if (a == "--rules") {
            if (!value(v) || v.empty()) return usage_error("--rules needs a rules source");
            rules.push_back(v);
        } else if (a == "--exact-numbers") {
            options.exact_numbers = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is too short for this branch and falls through to the logs, where it
            // stands for standard input.
            return usage_error("unknown option " + a);
        } else {
            logs.push_back(a);
        }
    }
    if (logs.empty()) return usage_error("no log given");

    // Runs after the whole command line is parsed, so --rules may stand before or after the logs;
    // the sources keep their order among themselves.
    if (!rules.empty() &&
        !vrex::tune::rules_without_false_positives(rules, options.no_fp_rules, std::cerr)) {
        std::cerr << "vrex-tune: the rules sources have errors\n";
        return 2;
    }

    // One tuner reads all logs before write is called, so the proposal and the totals cover them
    // together.
    vrex::tune::Tuner tuner;
    for (const auto &path : logs) {
        if (path == "-") {
            tuner.read(std::cin, "standard input", std::cerr);
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::cerr << "vrex-tune: cannot read " << path << "\n";
            return 2;
        }
        tuner.read(in, path, std::cerr);
    }
    // Tested before the output file is opened: with no match line, an existing -o file is not
    // truncated.
    if (tuner.match_lines() == 0) {
        std::cerr << "vrex-tune: no match line in the logs\n";
        return 1;
    }
    std::size_t proposed = 0;
    if (output.empty()) {
        proposed = tuner.write(std::cout, options);
    } else {
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        if (out) proposed = tuner.write(out, options);
        // Covers a failed open, a failed write and, through the explicit flush, an error that
        // shows only when buffered data reaches the file. The destructor would drop that last one
        // silently.
        if (!out || !out.flush()) {
            std::cerr << "vrex-tune: cannot write " << output << "\n";
            return 2;
        }
    }
    // The summary goes to standard error, so that standard output holds the proposal alone.
    std::cerr << "vrex-tune: " << tuner.match_lines() << " match lines, " << proposed
              << " exceptions proposed";
    if (tuner.bad_lines()) std::cerr << ", " << tuner.bad_lines() << " unreadable lines";
    std::cerr << "\n";
    return 0;
}
