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

// The calls of one rule from one script and one calling file.
struct Group {
    uint32_t rule_id = 0;
    std::string rule_name;
    std::string script, file;
    uint64_t count = 0;                       // calls, suppressed repeats included
    std::map<std::string, uint64_t> actions;  // by action
    std::set<std::string> functions;
    std::set<int64_t> lines;                     // of the calling file
    std::map<std::string, uint64_t> subjects;    // matched subjects (arg 0 or 1), by text
    std::map<std::string, uint64_t> other_args;  // "arg N: text" of other arguments
    bool arg_unknown = false;
    std::string first_time, last_time;
};

struct Options {
    uint64_t min_count = 1;        // groups seen fewer times are left out
    std::size_t max_subjects = 3;  // more distinct subjects: a whitelist entry instead
    bool whitelist_only = false;   // no false-positive proposals
    std::string app;               // write the whitelist for this application
};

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
