/*
 * Builds the records that the detection checks read, such as patterns, sets, name maps and
 * false-positive lists, and puts the state of the current call into the process-wide variables.
 * The builders own their storage and hand out pointers or shallow copies of it, so a builder has
 * to outlive the rule it filled. The fixture resets the shared state before and after a test, then
 * binds a temporary directory as the data root. Parameters, script and malware directory are set
 * after that reset, or it would wipe them.
 */
#include "detection/detection_testutil.h"

#include <fcntl.h>

#include <cstring>
#include <fstream>

#include "compiler/markers.h"
#include "context/param_list.h"
#include "context/params.h"
#include "context/script.h"
#include "context/settings.h"
#include "database/loader.h"
#include "database/whitelist.h"
#include "detection/checks.h"
#include "diagnostics/counters.h"

namespace vrex::testing {

// A pattern that does not compile is reported as a test failure and leaves code_ null. extra_ can
// be null even with study set, when PCRE finds nothing to record.
Pattern::Pattern(const std::string &text, int options, bool study) : text_(text) {
    const char *err = nullptr;
    int off = 0;
    code_ = pcre_compile(text_.c_str(), options, &err, &off, nullptr);
    if (code_ == nullptr) {
        ADD_FAILURE() << "pattern " << text_ << ": " << err;
        return;
    }
    if (study) extra_ = pcre_study(code_, 0, &err);
}

Pattern::~Pattern() {
    if (extra_ != nullptr) pcre_free_study(extra_);
    if (code_ != nullptr) pcre_free(code_);
}

// The record borrows the text, code and study data, so this object has to outlive it.
void Pattern::fill(vrex_pcre_pattern &p) const {
    p.text = text_.c_str();
    p.pattern_len = static_cast<int32_t>(text_.size());
    p.code = code_;
    p.extra = extra_;
}

HeapSet::HeapSet(std::initializer_list<std::string> items)
    : HeapSet(std::vector<std::string>(items)) {}

HeapSet::HeapSet(const std::vector<std::string> &items) {
    // One place more than there are items, so an empty list still asks for a capacity of 1.
    vrex_initialize_rev_ordered_set(&set_, static_cast<uint32_t>(items.size() + 1), nullptr);
    for (const std::string &s : items) {
        vrex_rev_ordered_set_insert(&set_, s.data(), static_cast<uint32_t>(s.size()));
    }
}

HeapSet::~HeapSet() { vrex_deallocated_rev_ordered_set(&set_); }

// Both headers then refer to the same storage, which the destructor of this object frees; the copy
// must not be released on its own.
void HeapSet::copy_to(rev_ordered_set &dst) const { std::memcpy(&dst, &set_, sizeof dst); }

NameMap::NameMap(std::initializer_list<const char *> names) {
    for (const char *n : names) {
        const uint64_t one = 1;
        std::memcpy(map_.staged, &one, sizeof one);
        map_set_(&map_.map, n, map_.staged, sizeof one);
    }
}

NameMap::~NameMap() { map_deinit_(&map_.map); }

FpSet &FpSet::add(const std::string &key, std::initializer_list<std::string> patterns) {
    entries_.push_back({key, patterns});
    return *this;
}

// The set keeps its keys in its own order, so it is built in full first. Each list is then stored
// at the index where its key is found, since lists and set are read by the same index.
void FpSet::fill(vrex_fp_set &fp) {
    std::vector<std::string> keys;
    for (const Entry &e : entries_) keys.push_back(e.key);
    set_ = std::make_unique<HeapSet>(keys);
    lists_.assign(entries_.size(), nullptr);
    for (const Entry &e : entries_) {
        vrex_rule *head = nullptr;
        // Build the chain back to front so that it runs in the given order.
        for (auto it = e.patterns.rbegin(); it != e.patterns.rend(); ++it) {
            // A deque does not move its elements when it grows at the end, so the pointers in the
            // chains stay valid.
            vrex_rule &r = rules_.emplace_back();
            std::memset(&r, 0, sizeof r);
            if (!it->empty() && (*it)[0] == 'A') {
                texts_.push_back(*it);  // a rule whose text starts with 'A' has only its text
                r.pattern.text = texts_.back().c_str();
            } else {
                compiled_.emplace_back(*it);
                compiled_.back().fill(r.pattern);
            }
            // For the patterns p and q, q is built first with a null next; p then points to q and
            // becomes the head.
            r.next = head;
            head = &r;
        }
        const int idx =
            vrex_rev_ordered_find(set_->get(), e.key.data(), static_cast<uint32_t>(e.key.size()));
        // A key that is not found fails the test here instead of writing outside lists_.
        if (idx < 0 || static_cast<std::size_t>(idx) >= lists_.size()) {
            ADD_FAILURE() << "fp key " << e.key << " not in its set";
            continue;
        }
        lists_[static_cast<std::size_t>(idx)] = head;
    }
    std::memset(&fp, 0, sizeof fp);
    set_->copy_to(fp.set);
    fp.lists = lists_.data();
    fp.count = static_cast<int32_t>(lists_.size());
}

// Zeroed fields leave the optional tests off, so the first byte alone decides. The name is kept as
// a pointer and has to outlive the rule.
vrex_rule make_rule(uint64_t id, const char *name) {
    vrex_rule r;
    std::memset(&r, 0, sizeof r);
    r.id = id;
    r.name = name;
    r.match_mode = 2;
    r.first_byte = 'x';
    return r;
}

void set_params(std::initializer_list<std::string> values) {
    set_params(std::vector<std::string>(values));
}

// Values beyond VREX_PARAM_MAX are dropped and long ones cut to VREX_PARAM_VALUE_MAX. Slots after
// the last value keep their old text, which the count hides.
void set_params(const std::vector<std::string> &values) {
    int i = 0;
    for (const std::string &v : values) {
        if (i >= VREX_PARAM_MAX) break;
        const std::size_t n = std::min<std::size_t>(v.size(), VREX_PARAM_VALUE_MAX);
        std::memcpy(vrex_param_value(i), v.data(), n);
        vrex_param_value(i)[n] = '\0';
        vrex_params_new_len[i] = static_cast<int32_t>(n);
        ++i;
    }
    vrex_params_new_numb = i;
}

void set_param_count(int n) { vrex_params_new_numb = n; }

// An empty name stands for no script: length 0 and a null identity. Setting the same name twice
// gives two identities, as the deque keeps a new string for each call and never moves the earlier
// ones.
void set_script(const std::string &name) {
    static std::deque<std::string> identities;  // each setting has its own address
    const std::size_t n = std::min<std::size_t>(name.size(), VREX_PATH_MAX - 1);
    std::memcpy(vrex_cur_php_fname, name.data(), n);
    vrex_cur_php_fname[n] = '\0';
    vrex_cur_php_fname_len = n;
    identities.push_back(name);
    vrex_cur_php_fname_src = n == 0 ? nullptr : identities.back().c_str();
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrex-detect-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // mkdtemp replaces the X characters in place, so the path is taken after the call.
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &rel, const std::string &content) const {
    const std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

void reset_detection_state() {
    vrex_loader_reset();  // frees any loaded database, script rules included
    vrex_whitelist_reset();
    vrex::params_reset_for_tests();  // parameter slots and the RCE logger flag
    vrex::script_reset_for_tests();  // current script and malware directory
    vrex::counters_reset_for_tests();
    vrex_reset_exclude_list();
    vrex_set_data_root(nullptr);
}

void DetectionTest::SetUp() {
    // The reset clears the data root, so it has to run before the new one is bound.
    reset_detection_state();
    std::memset(&root_, 0, sizeof root_);
    vrex_set_data_root(tmp_.str().c_str());
}

// Runs before the fixture's members are destroyed, while the globals may still point into
// malware_dir_ and root_.
void DetectionTest::TearDown() { reset_detection_state(); }

void DetectionTest::set_malware_dir(const std::string &dir) {
    // The global keeps a pointer into this string, so the name is stored in the fixture and not
    // taken from the argument.
    malware_dir_ = dir;
    std::filesystem::create_directories(dir);
    vrex_malware_dir = malware_dir_.c_str();
    vrex_malware_dir_fd = ::open(malware_dir_.c_str(), O_RDONLY | O_DIRECTORY);
}

// Needs set_malware_dir first, since the marker is written into malware_dir_.
void DetectionTest::mark_danger(const std::string &path) {
    EXPECT_TRUE(build::mark_file_as_danger(malware_dir_, path)) << path;
}

}  // namespace vrex::testing
