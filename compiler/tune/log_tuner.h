// Tuning from the log: reads the match lines that the PHP extension writes
// (a line holding "vrex: " and one JSON object) and proposes exceptions for
// review, as a rules source: whitelist entries, and false-positive entries to
// paste under their rules. Nothing is applied: the operator reads, edits and
// compiles the proposal in.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vrex::tune {

// One match line, as far as tuning needs it.
struct MatchLine {
    std::string action;  // "blocked", "logged", "limit reached"
    uint32_t rule_id = 0;
    std::string rule_name;
    std::string function;
    int arg = -1;  // 1-based matched argument, 0 the subject, -1 unknown
    std::string arg_text;
    // arg_text is the start of a longer argument (the extension cuts it at
    // vrex.log_arg_length and says so in "arg_cut"). Lines without the field
    // mark a cut text by a trailing "..." or "\u2026".
    bool arg_cut = false;
    std::string script;
    std::string file;
    int64_t line = 0;
    std::string time;
    uint64_t repeat = 0;  // identical lines suppressed before this one
};

// Reads the JSON object after the "vrex: " marker of text. Returns an error
// text, or "" when the line is a match line; not_a_match_line is set for a
// line without the marker.
std::string parse_match_line(const std::string &text, MatchLine &out, bool &not_a_match_line);

// The false-positive pattern of one logged subject: anchored at both ends,
// or only at the start when the log cut it.
std::string subject_pattern(std::string_view text, bool cut, bool exact_numbers);

// The calls of one rule from one script and one calling file.
struct Group {
    uint32_t rule_id = 0;
    std::string rule_name;
    std::string script, file;
    uint64_t count = 0;                       // calls, suppressed repeats included
    std::map<std::string, uint64_t> actions;  // by action
    std::set<std::string> functions;
    std::set<int64_t> lines;  // of the calling file
    // Matched subjects (arg 0 or 1) by text and whether the log cut it.
    std::map<std::pair<std::string, bool>, uint64_t> subjects;
    std::map<std::string, uint64_t> other_args;  // "arg N: text" of other arguments
    bool arg_unknown = false;
    std::string first_time, last_time;
};

inline constexpr std::size_t kVaryingDigits = 6;

struct Options {
    uint64_t min_count = 1;        // groups seen fewer times are left out
    std::size_t max_subjects = 3;  // more distinct subjects: a whitelist entry instead
    bool whitelist_only = false;   // no false-positive proposals
    // Runs of kVaryingDigits or more digits (times, ids) match any digits in
    // a false positive; exact_numbers keeps them as logged.
    bool exact_numbers = false;
    // Rules that take no false positives (mail, danger-marked files and
    // request-start rules): whitelist entries instead.
    std::set<uint32_t> no_fp_rules;
    std::string app;  // write the whitelist for this application
};

// The ids of the rules of sources (read in order, as vrex-rulec reads them)
// that take no false positives, into out. Returns false, with the messages
// in err, when a source has errors.
bool rules_without_false_positives(const std::vector<std::string> &sources, std::set<uint32_t> &out,
                                   std::ostream &err);

// The false-positive patterns of a group's subjects.
std::set<std::string> patterns(const Group &g, const Options &options);

class Tuner {
  public:
    // Reads every line of in; name names it in messages.
    void read(std::istream &in, const std::string &name, std::ostream &err);
    // The proposal, as YAML. Returns the number of groups proposed.
    std::size_t write(std::ostream &out, const Options &options) const;

    uint64_t match_lines() const { return match_lines_; }
    uint64_t bad_lines() const { return bad_lines_; }

  private:
    std::map<std::tuple<uint32_t, std::string, std::string>, Group> groups_;
    std::vector<std::string> sources_;
    uint64_t match_lines_ = 0, calls_ = 0, bad_lines_ = 0, no_rule_ = 0;
};

}  // namespace vrex::tune
