#include "detection/pattern_study.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vrex::detect {
namespace {

// Enough for every pattern of a large rule set; beyond it the runs go
// without quick forms of this process (JIT code costs some KiB of memory per
// pattern).
constexpr std::size_t kMaxStudied = 8192;

// Options of pcre_compile that leave the newline convention at the build's
// default and read no comments in the pattern: under them an unanchored run
// tries every byte as a start, as the lazy prefix of a search form does.
constexpr unsigned long kNewlineOptions =
    PCRE_NEWLINE_CR | PCRE_NEWLINE_LF | PCRE_NEWLINE_CRLF | PCRE_NEWLINE_ANY | PCRE_NEWLINE_ANYCRLF;

struct Studied {
    const void *owner = nullptr;   // the rule list it was made for (null: the database's)
    const void *stored = nullptr;  // the stored code
    int options = 0;               // options of its site
    pcre *own = nullptr;           // code this process compiled for the form, or null
    pcre_extra *extra = nullptr;   // study data and JIT code of the form's code
    regex::QuickRun quick;
};

// The lookup key of a code run with options: its address and whether the
// run is anchored, in one word that sorts as the pair does.
uint64_t key_of(const void *code, int options) {
    return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(code)) << 1) |
           ((options & PCRE_ANCHORED) != 0 ? 1u : 0u);
}

// The quick forms, and a hash table of their keys (open addressing, a
// power of two of slots, at most half of them used): slot i holds a key, or
// 0 where empty (no key is 0: a code is never null), and the index of its
// form. Never destroyed: a database can stay loaded until the process ends,
// and its study records with it.
std::vector<Studied> &g_studied = *new std::vector<Studied>;
struct Slot {
    uint64_t key;
    uint32_t index;
};
std::vector<Slot> &g_table = *new std::vector<Slot>;

std::size_t slot_of(uint64_t key, std::size_t mask) {
    return static_cast<std::size_t>(((key >> 4) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// Fills the table (of the size it has) from g_studied.
void fill_table() {
    std::fill(g_table.begin(), g_table.end(), Slot{0, 0});
    const std::size_t mask = g_table.size() - 1;
    for (std::size_t i = 0; i < g_studied.size(); ++i) {
        const uint64_t key = key_of(g_studied[i].stored, g_studied[i].options);
        std::size_t at = slot_of(key, mask);
        while (g_table[at].key != 0) at = (at + 1) & mask;
        g_table[at] = {key, static_cast<uint32_t>(i)};
    }
}

uint64_t tables_of(const void *code) {
    uint64_t tables;
    std::memcpy(&tables, static_cast<const unsigned char *>(code) + regex::kTablesAt,
                sizeof tables);
    return tables;
}

std::size_t size_of(const void *code) {
    uint32_t size;
    std::memcpy(&size, static_cast<const unsigned char *>(code) + regex::kSizeAt, sizeof size);
    return size;
}

unsigned long compile_options(const void *code) {
    unsigned long options = 0;
    return pcre_fullinfo(static_cast<const pcre *>(code), nullptr, PCRE_INFO_OPTIONS, &options) == 0
               ? options
               : ~0ul;
}

pcre *compile(const std::string &text, unsigned long options) {
    const char *error = nullptr;
    int offset = 0;
    return pcre_compile(text.c_str(), static_cast<int>(options), &error, &offset, nullptr);
}

// Whether made is stored compiled again: the same bytes but for the table
// address, and for the options field, which may differ by added.
bool same_code(const pcre *made, const void *stored, unsigned long added) {
    const std::size_t n = size_of(stored);
    if (made == nullptr || size_of(made) != n || n < regex::kHeaderBytes) return false;
    const auto *a = reinterpret_cast<const unsigned char *>(made);
    const auto *b = static_cast<const unsigned char *>(stored);
    constexpr std::size_t kOptionsAt = offsetof(regex::CompiledHeader, options);
    uint32_t oa, ob;
    std::memcpy(&oa, a + kOptionsAt, sizeof oa);
    std::memcpy(&ob, b + kOptionsAt, sizeof ob);
    if ((oa & ~added) != (ob & ~added)) return false;
    return std::memcmp(a, b, kOptionsAt) == 0 &&
           std::memcmp(a + kOptionsAt + 4, b + kOptionsAt + 4, regex::kTablesAt - kOptionsAt - 4) ==
               0 &&
           std::memcmp(a + regex::kTablesAt + 8, b + regex::kTablesAt + 8,
                       n - regex::kTablesAt - 8) == 0;
}

// The quick form made from source, the stored pattern's own text, for a run
// with the site's options: start optimisations on, which change no answer
// of a pattern without backtracking verbs and callouts (those keep the
// screen). Its code stays null where none can be made.
void make_from_text(Studied &s, const std::string &source, unsigned long stored_options) {
    if (source.empty()) {  // matches every subject at its first byte
        s.quick.code = s.stored;
        s.quick.answers_match = true;
        s.quick.matches_all = true;
        return;
    }
    if (!regex::start_optimisable(source)) return;
    const bool anchored = (s.options & PCRE_ANCHORED) != 0;
    const bool plain = (stored_options & (kNewlineOptions | PCRE_EXTENDED | PCRE_AUTO_CALLOUT |
                                          PCRE_FIRSTLINE | PCRE_ANCHORED)) == 0;
    int newline = 0;
    const bool lf = pcre_config(PCRE_CONFIG_NEWLINE, &newline) == 0 && newline == '\n';
    const std::string_view body =
        anchored && plain && lf ? regex::search_body(source) : std::string_view{};
    if (!body.empty()) {
        s.own = compile(std::string(body), stored_options);
    } else if (anchored) {
        // Anchored at compile time, which PCRE's JIT honours: the code differs
        // from the stored code in its options field alone.
        s.own = compile(source, stored_options | PCRE_ANCHORED);
        if (!same_code(s.own, s.stored, PCRE_ANCHORED)) {
            pcre_free(s.own);
            s.own = nullptr;
        }
    } else {
        s.own = compile(source, stored_options);
    }
    if (s.own == nullptr) return;
    const char *error = nullptr;
    s.extra = pcre_study(s.own, PCRE_STUDY_JIT_COMPILE, &error);
    s.quick.code = s.own;
    s.quick.answers_match = true;
}

// The quick form of stored (whose text may be null) run with site options.
Studied make(const void *stored, const char *text, int options) {
    Studied s;
    s.stored = stored;
    s.options = options;
    const unsigned long stored_options = compile_options(stored);
    if (text != nullptr && stored_options != ~0ul) {
        // The text is the pattern's when it compiles to the stored code.
        const std::string source = text;
        pcre *again = compile(source, stored_options);
        const bool verified = same_code(again, stored, 0);
        pcre_free(again);
        if (verified) make_from_text(s, source, stored_options);
    }
    if (s.quick.code == nullptr && (options & PCRE_NO_START_OPTIMIZE) != 0 &&
        tables_of(stored) == 0) {
        // The stored code with study data and start optimisations: it rules
        // subjects out only. (A pattern whose table pointer is set carries an
        // address of the process that compiled it, which study would follow.)
        const char *error = nullptr;
        s.extra = pcre_study(static_cast<const pcre *>(stored), PCRE_STUDY_JIT_COMPILE, &error);
        s.quick.code = stored;
        s.quick.options = options & ~PCRE_NO_START_OPTIMIZE;
    }
    s.quick.extra = s.extra;
    s.quick.jit = s.own != nullptr && regex::jit_ready(s.own, s.extra);
    // The quick run is start-optimised: PCRE itself rules out a subject
    // shorter than the study's minimum.
    int min_length = 0;
    if (s.quick.code != nullptr && s.extra != nullptr &&
        pcre_fullinfo(static_cast<const pcre *>(s.quick.code), s.extra, PCRE_INFO_MINLENGTH,
                      &min_length) == 0 &&
        min_length > 0 && (s.quick.options & PCRE_NO_START_OPTIMIZE) == 0) {
        s.quick.min_length = min_length;
    }
    return s;
}

struct Site {
    const void *code;
    const char *text;
    int options;
};

// Image records are packed: fields are copied out before they are handed on.
void add_pattern(std::vector<Site> &sites, const vrex_pcre_pattern &p, int options) {
    if (p.pattern_len <= 0) return;
    const void *code = p.code;
    const char *text = p.text;
    if (code != nullptr) sites.push_back({code, text, options});
}

void add_slot(std::vector<Site> &sites, const vrex_pattern_slot &slot) {
    if (slot.kind == 2) add_pattern(sites, slot.pattern, regex::kUnanchored);
}

void add_rule(std::vector<Site> &sites, const vrex_rule &rule) {
    if (rule.match_mode == 0) add_pattern(sites, rule.pattern, regex::kAnchored);
    add_slot(sites, rule.param_slot);
    add_slot(sites, rule.param0_slot);
    add_slot(sites, rule.param1_slot);
}

void free_entry(Studied &s) {
    if (s.extra != nullptr) pcre_free_study(s.extra);
    if (s.own != nullptr) pcre_free(s.own);
}

// Makes the quick forms of the sites that have none yet, for owner, and
// merges them into the lists. On failure (memory) the lists stay as they were.
void add_sites(std::vector<Site> &sites, const void *owner) {
    std::sort(sites.begin(), sites.end(), [](const Site &a, const Site &b) {
        return key_of(a.code, a.options) < key_of(b.code, b.options);
    });
    sites.erase(std::unique(sites.begin(), sites.end(),
                            [](const Site &a, const Site &b) {
                                return key_of(a.code, a.options) == key_of(b.code, b.options);
                            }),
                sites.end());
    std::vector<Studied> made;
    made.reserve(std::min(sites.size(), kMaxStudied));
    for (const Site &site : sites) {
        if (g_studied.size() + made.size() >= kMaxStudied || made.size() == made.capacity()) break;
        if (studied(site.code, site.options) != nullptr) continue;
        Studied s = make(site.code, site.text, site.options);
        s.owner = owner;
        if (s.quick.code == nullptr) {
            free_entry(s);
            continue;
        }
        made.push_back(s);  // within the capacity reserved above
    }
    try {
        std::size_t slots = 16;
        while (slots < 2 * (g_studied.size() + made.size())) slots *= 2;
        std::vector<Slot> table(slots);
        g_studied.reserve(g_studied.size() + made.size());
        g_studied.insert(g_studied.end(), made.begin(), made.end());  // reserved: no throw
        g_table.swap(table);
        fill_table();
    } catch (...) {
        for (Studied &e : made) free_entry(e);
    }
}

// Longest rule list walked (a guard: the validated images hold no cycle).
constexpr std::size_t kMaxListRules = std::size_t{1} << 20;

}  // namespace

void forget_studied_patterns() noexcept {
    for (auto &entry : g_studied) free_entry(entry);
    g_studied.clear();
    g_studied.shrink_to_fit();
    g_table.clear();
    g_table.shrink_to_fit();
}

void study_patterns(const vrex_global_data *root) noexcept {
    forget_studied_patterns();
    if (root == nullptr) return;
    try {
        std::vector<Site> sites;
        for (const vrex_rule_group *group = root->groups; group != nullptr; group = group->next) {
            for (const vrex_rule_ref *ref = group->rules; ref != nullptr; ref = ref->next) {
                if (ref->rule != nullptr) add_rule(sites, *ref->rule);
            }
        }
        add_sites(sites, nullptr);
    } catch (...) {
        forget_studied_patterns();
    }
}

void study_rule_list(const vrex_rule *first) noexcept {
    if (first == nullptr) return;
    try {
        std::vector<Site> sites;
        std::size_t n = 0;
        for (const vrex_rule *rule = first; rule != nullptr && n < kMaxListRules;
             rule = rule->next, ++n) {
            add_rule(sites, *rule);
        }
        add_sites(sites, first);
    } catch (...) {
        // The list's patterns go without quick forms.
    }
}

void forget_rule_list(const vrex_rule *first) noexcept {
    if (first == nullptr) return;
    std::size_t out = 0;
    for (std::size_t i = 0; i < g_studied.size(); ++i) {
        if (g_studied[i].owner == first) {
            free_entry(g_studied[i]);
            continue;
        }
        g_studied[out++] = g_studied[i];
    }
    g_studied.resize(out);
    fill_table();
}

const regex::QuickRun *studied(const void *code, int options) noexcept {
    if (g_table.empty()) return nullptr;
    const uint64_t key = key_of(code, options);
    const std::size_t mask = g_table.size() - 1;
    for (std::size_t at = slot_of(key, mask);; at = (at + 1) & mask) {
        const Slot &slot = g_table[at];
        if (slot.key == key) return &g_studied[slot.index].quick;
        if (slot.key == 0) return nullptr;
    }
}

}  // namespace vrex::detect
