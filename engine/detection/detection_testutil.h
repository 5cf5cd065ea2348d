// Test helpers for the detection checks: rules, sets and maps built in
// process memory, the current call's parameters and script, and a fixture
// that puts every piece of process-wide state the checks read back to its
// start value.
#pragma once

#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "database/records.h"
#include "vrex.h"

namespace vrex::testing {

// A PCRE pattern compiled at test time, optionally studied.
class Pattern {
  public:
    explicit Pattern(const std::string &text, int options = 0, bool study = false);
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;
    ~Pattern();

    const void *code() const { return code_; }
    const void *extra() const { return extra_; }
    const char *text() const { return text_.c_str(); }

    // Fills a stored pattern record with this pattern.
    void fill(vrex_pcre_pattern &p) const;

  private:
    std::string text_;
    pcre *code_ = nullptr;
    pcre_extra *extra_ = nullptr;
};

// A reverse ordered set on the process heap.
class HeapSet {
  public:
    explicit HeapSet(std::initializer_list<std::string> items = {});
    explicit HeapSet(const std::vector<std::string> &items);
    HeapSet(const HeapSet &) = delete;
    HeapSet &operator=(const HeapSet &) = delete;
    ~HeapSet();

    rev_ordered_set *get() { return &set_; }
    // Copies the 24-byte header into an embedded set.
    void copy_to(rev_ordered_set &dst) const;

  private:
    rev_ordered_set set_{};
};

// A heap string map of function names, as a rule's function_names.
class NameMap {
  public:
    explicit NameMap(std::initializer_list<const char *> names);
    NameMap(const NameMap &) = delete;
    NameMap &operator=(const NameMap &) = delete;
    ~NameMap();

    vrex_typed_map *get() { return &map_; }

  private:
    vrex_typed_map map_{};
};

// A false-positive set: script name suffixes with one rule list each.
class FpSet {
  public:
    // Adds a list for key; patterns are anchored regexes, or texts starting
    // with 'A' (which stand for the empty value).
    FpSet &add(const std::string &key, std::initializer_list<std::string> patterns);
    // Builds the set (call once, after every add) and fills fp.
    void fill(vrex_fp_set &fp);

  private:
    struct Entry {
        std::string key;
        std::vector<std::string> patterns;
    };
    std::vector<Entry> entries_;
    std::unique_ptr<HeapSet> set_;
    std::deque<Pattern> compiled_;
    std::deque<std::string> texts_;
    std::deque<vrex_rule> rules_;
    std::vector<vrex_rule *> lists_;
};

// A zeroed rule whose subject test accepts any subject starting with 'x'
// (match mode 2) unless changed. Nothing else is set.
vrex_rule make_rule(uint64_t id, const char *name = "rule");

// Sets the current call's parameters in the fixed slots.
void set_params(std::initializer_list<std::string> values);
void set_params(const std::vector<std::string> &values);
// Sets the parameter count alone (for counts that disagree with the slots).
void set_param_count(int n);
// Sets the current script (name, length and identity).
void set_script(const std::string &name);

// A temporary directory removed with its contents.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Writes a file below the directory and returns its path.
    std::string write(const std::string &rel, const std::string &content) const;

  private:
    std::filesystem::path path_;
};

// Resets the process-wide state the checks read: parameters, current script,
// malware directory, exclude list, bound database pointers, whitelist
// entries, RCE logger flag, counters, data root.
void reset_detection_state();

class DetectionTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Makes dir the malware directory (opened) and adds markers for paths.
    void set_malware_dir(const std::string &dir);
    void mark_danger(const std::string &path);

    TempDir tmp_;
    std::string malware_dir_;
    vrex_global_data root_{};
};

}  // namespace vrex::testing
