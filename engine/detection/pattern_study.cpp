#include "detection/pattern_study.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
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

// The quick form of one stored pattern run with one site's options.
struct Form {
    pcre *own = nullptr;                 // code this process compiled for the form, or null
    pcre_extra *extra = nullptr;         // study data and JIT code of the form's code
    regex::StartScan *starts = nullptr;  // the scan for its start bytes, or null
    regex::QuickRun quick;
};

// A stored pattern as one site runs it. form is null until its first run,
// then the form made for it, or kNoForm where none can be made; it changes
// again only when its owner is forgotten.
struct Entry {
    const void *stored = nullptr;  // the stored code
    const char *text = nullptr;    // its stored text, or null
    int options = 0;               // options of its site
    std::atomic<const Form *> form{nullptr};
};

const Form kNoFormRecord{};
const Form *const kNoForm = &kNoFormRecord;

// The entries of one owner (the database: null, a per-script rule list, an
// exclude list), at fixed addresses until the owner is forgotten.
struct Owned {
    const void *owner = nullptr;
    bool outlives_database = false;  // a pattern held elsewhere (study_pattern)
    std::unique_ptr<Entry[]> entries;
    std::size_t count = 0;
};

// The lookup key of a code run with options: its address and whether the
// run is anchored, in one word that sorts as the pair does.
uint64_t key_of(const void *code, int options) {
    return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(code)) << 1) |
           ((options & PCRE_ANCHORED) != 0 ? 1u : 0u);
}

// The owners' entries, and a hash table of their keys (open addressing, a
// power of two of slots, at most half of them used): slot i holds a key, or
// 0 where empty (no key is 0: a code is never null), and its entry. Never
// destroyed: a database can stay loaded until the process ends, and its
// forms with it. Registering and forgetting change them; runs only read
// them, apart from each entry's form, which the first run of its pattern
// makes under g_making.
std::vector<Owned> &g_owned = *new std::vector<Owned>;
struct Slot {
    uint64_t key;
    Entry *entry;
};
std::vector<Slot> &g_table = *new std::vector<Slot>;
std::mutex &g_making = *new std::mutex;
std::size_t g_made = 0;  // forms made and kept (under g_making)

std::size_t slot_of(uint64_t key, std::size_t mask) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

Entry *find(uint64_t key) {
    if (g_table.empty()) return nullptr;
    const std::size_t mask = g_table.size() - 1;
    for (std::size_t at = slot_of(key, mask);; at = (at + 1) & mask) {
        const Slot &slot = g_table[at];
        if (slot.key == key) return slot.entry;
        if (slot.key == 0) return nullptr;
    }
}

// Fills table (its size a power of two, at least twice the entries) from
// g_owned.
void fill_table(std::vector<Slot> &table) {
    std::fill(table.begin(), table.end(), Slot{0, nullptr});
    const std::size_t mask = table.size() - 1;
    for (Owned &o : g_owned) {
        for (std::size_t i = 0; i < o.count; ++i) {
            Entry &e = o.entries[i];
            const uint64_t key = key_of(e.stored, e.options);
            std::size_t at = slot_of(key, mask);
            while (table[at].key != 0) at = (at + 1) & mask;
            table[at] = {key, &e};
        }
    }
}

std::size_t entry_count() {
    std::size_t n = 0;
    for (const Owned &o : g_owned) n += o.count;
    return n;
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

// The scan for the bytes that every match of code (compiled by this process,
// not anchored, and not bound to the first line, which PCRE counts from the
// start offset) starts with, as its study found them: the start bits, or the
// first byte in both cases; null where the study found neither.
regex::StartScan *start_scan_of(const pcre *code, const pcre_extra *extra) {
    unsigned long options = 0;
    if (extra == nullptr || pcre_fullinfo(code, nullptr, PCRE_INFO_OPTIONS, &options) != 0 ||
        (options & (PCRE_ANCHORED | PCRE_UTF8 | PCRE_FIRSTLINE)) != 0)
        return nullptr;
    std::bitset<256> set;
    const unsigned char *table = nullptr;
    int flags = 0;
    uint32_t first = 0;
    if (pcre_fullinfo(code, extra, PCRE_INFO_FIRSTTABLE, &table) == 0 && table != nullptr) {
        for (std::size_t b = 0; b < 256; ++b)
            if ((table[b / 8] >> (b % 8)) & 1u) set.set(b);
    } else if (pcre_fullinfo(code, nullptr, PCRE_INFO_FIRSTCHARACTERFLAGS, &flags) == 0 &&
               flags == 1 && pcre_fullinfo(code, nullptr, PCRE_INFO_FIRSTCHARACTER, &first) == 0 &&
               first < 256) {
        // Both cases: the caseless flag is not told, and more bytes only
        // start the run earlier.
        set.set(first);
        if (first < 128 && std::isalpha(static_cast<int>(first)) != 0) {
            set.set(static_cast<std::size_t>(std::tolower(static_cast<int>(first))));
            set.set(static_cast<std::size_t>(std::toupper(static_cast<int>(first))));
        }
    } else {
        return nullptr;
    }
    return regex::StartScan::make(set);
}

// The quick form made from source, the stored pattern's own text, for a run
// with the site's options: start optimisations on, which change no answer
// of a pattern without backtracking verbs and callouts (those keep the
// screen). Its code stays null where none can be made.
void make_from_text(Form &s, const Entry &e, const std::string &source,
                    unsigned long stored_options) {
    if (source.empty()) {  // matches every subject at its first byte
        s.quick.code = e.stored;
        s.quick.answers_match = true;
        s.quick.matches_all = true;
        return;
    }
    if (!regex::start_optimisable(source)) return;
    const bool anchored = (e.options & PCRE_ANCHORED) != 0;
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
        if (!same_code(s.own, e.stored, PCRE_ANCHORED)) {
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
    s.quick.required =
        regex::required_text(body.empty() ? std::string_view(source) : body, stored_options);
    // An unanchored run (a search body, a slot pattern) may start at its
    // first start byte, unless the text may hold \G (read coarsely).
    if ((!anchored || !body.empty()) && source.find("\\G") == std::string::npos) {
        s.starts = start_scan_of(s.own, s.extra);
        s.quick.starts = s.starts;
    }
}

// The quick form of e's pattern (whose text may be null) run with its site's
// options; its code stays null where none can be made.
Form make(const Entry &e) {
    Form s;
    const void *stored = e.stored;
    const int options = e.options;
    const unsigned long stored_options = compile_options(stored);
    if (e.text != nullptr && stored_options != ~0ul) {
        // The text is the pattern's when it compiles to the stored code.
        const std::string source = e.text;
        pcre *again = compile(source, stored_options);
        const bool verified = same_code(again, stored, 0);
        pcre_free(again);
        if (verified) make_from_text(s, e, source, stored_options);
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

// Longest rule list walked (a guard: the validated images hold no cycle).
constexpr std::size_t kMaxListRules = std::size_t{1} << 20;

// The main patterns of the rules on the lists of a false-positive set, which
// run anchored. The array of list heads may be unaligned.
void add_fp_set(std::vector<Site> &sites, const vrex_fp_set &fp) {
    const int32_t count = fp.count;
    vrex_rule **lists = fp.lists;
    if (lists == nullptr || count <= 0) return;
    for (int32_t i = 0; i < count; ++i) {
        const vrex_rule *head;
        std::memcpy(&head, reinterpret_cast<const unsigned char *>(lists) + sizeof head * i,
                    sizeof head);
        std::size_t n = 0;
        for (const vrex_rule *r = head; r != nullptr && n < kMaxListRules; r = r->next, ++n)
            add_pattern(sites, r->pattern, regex::kAnchored);
    }
}

void free_parts(const Form &f) {
    regex::StartScan::free(f.starts);
    if (f.extra != nullptr) pcre_free_study(f.extra);
    if (f.own != nullptr) pcre_free(f.own);
}

void free_form(const Form *f) {
    if (f == nullptr || f == kNoForm) return;
    free_parts(*f);
    delete f;
}

void free_owned(Owned &o) {
    for (std::size_t i = 0; i < o.count; ++i) {
        const Form *f = o.entries[i].form.load(std::memory_order_acquire);
        if (f != nullptr && f != kNoForm) {
            free_form(f);
            --g_made;
        }
    }
    o.entries.reset();
    o.count = 0;
}

// Notes the sites that are not noted yet as owner's entries. On failure
// (memory) everything stays as it was.
void add_sites(const std::vector<Site> &sites, const void *owner, bool outlives_database = false) {
    if (sites.empty()) return;
    try {
        Owned o;
        o.owner = owner;
        o.outlives_database = outlives_database;
        o.entries = std::make_unique<Entry[]>(sites.size());
        std::size_t slots = 16;
        while (slots < 2 * (entry_count() + sites.size())) slots *= 2;
        std::vector<Slot> table(slots);
        fill_table(table);  // the entries noted before
        const std::size_t mask = slots - 1;
        for (const Site &site : sites) {
            const uint64_t key = key_of(site.code, site.options);
            std::size_t at = slot_of(key, mask);
            while (table[at].key != 0 && table[at].key != key) at = (at + 1) & mask;
            if (table[at].key == key) continue;  // noted already, before or just now
            Entry &e = o.entries[o.count++];
            e.stored = site.code;
            e.text = site.text;
            e.options = site.options;
            table[at] = {key, &e};
        }
        g_owned.reserve(g_owned.size() + 1);
        g_owned.push_back(std::move(o));  // reserved: no throw; the entries stay where they are
        g_table.swap(table);
    } catch (...) {
        // Those sites go without quick forms.
    }
}

// Forgets the entries of the owners that forgotten picks, and their forms.
template <class Forgotten>
void forget_where(Forgotten forgotten) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < g_owned.size(); ++i) {
        if (forgotten(g_owned[i])) {
            free_owned(g_owned[i]);
            continue;
        }
        if (out != i) g_owned[out] = std::move(g_owned[i]);
        ++out;
    }
    g_owned.resize(out);
    if (g_owned.empty()) {
        g_table.clear();
        g_table.shrink_to_fit();
        return;
    }
    fill_table(g_table);  // fewer entries: the table keeps its size
}

void forget_owner(const void *owner) {
    forget_where([owner](const Owned &o) { return o.owner == owner; });
}

// Makes e's form at its first run, or waits for the thread that does.
const Form *form_of(Entry &e) {
    std::lock_guard<std::mutex> lock(g_making);
    if (const Form *f = e.form.load(std::memory_order_relaxed)) return f;
    const Form *made = kNoForm;
    if (g_made < kMaxStudied) {
        const Form f = make(e);
        const Form *kept = f.quick.code != nullptr ? new (std::nothrow) Form(f) : nullptr;
        if (kept != nullptr) {
            made = kept;
            ++g_made;
        } else {
            free_parts(f);
        }
    }
    e.form.store(made, std::memory_order_release);
    return made;
}

}  // namespace

void forget_studied_patterns() noexcept {
    forget_where([](const Owned &o) { return !o.outlives_database; });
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
        std::size_t n = 0;
        for (const vrex_rule *rule = root->rules; rule != nullptr && n < kMaxListRules;
             rule = rule->next, ++n) {
            add_fp_set(sites, rule->fp_set);
        }
        add_fp_set(sites, root->fp_index);
        n = 0;
        for (const vrex_param_pattern *p = root->param_patterns; p != nullptr && n < kMaxListRules;
             p = p->next, ++n) {
            const void *code = p->code;
            if (p->pattern_len > 0 && code != nullptr)
                sites.push_back({code, nullptr, regex::kAnchored});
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
    if (first != nullptr) forget_owner(first);
}

void study_pattern(const void *code, int options) noexcept {
    if (code == nullptr) return;
    try {
        std::vector<Site> sites{{code, nullptr, options}};
        add_sites(sites, code, true);
    } catch (...) {
        // The pattern goes without a quick form.
    }
}

void forget_pattern(const void *code) noexcept {
    if (code != nullptr) forget_owner(code);
}

std::size_t made_form_count() noexcept {
    std::lock_guard<std::mutex> lock(g_making);
    return g_made;
}

struct OwnForm {
    Form form;
};

OwnForm *make_own_form(const void *code, const char *text, int options) noexcept {
    if (code == nullptr) return nullptr;
    try {
        Entry e;
        e.stored = code;
        e.text = text;
        e.options = options;
        const Form f = make(e);
        if (f.quick.code == nullptr) {
            free_parts(f);
            return nullptr;
        }
        auto *own = new (std::nothrow) OwnForm{f};
        if (own == nullptr) free_parts(f);
        return own;
    } catch (...) {
        return nullptr;
    }
}

const regex::QuickRun *quick_of(const OwnForm *form) noexcept {
    return form != nullptr ? &form->form.quick : nullptr;
}

void free_own_form(OwnForm *form) noexcept {
    if (form == nullptr) return;
    free_parts(form->form);
    delete form;
}

const regex::QuickRun *studied(const void *code, int options) noexcept {
    Entry *e = find(key_of(code, options));
    if (e == nullptr) return nullptr;
    const Form *f = e->form.load(std::memory_order_acquire);
    if (f == nullptr) {
        try {
            f = form_of(*e);
        } catch (...) {
            return nullptr;  // the lock could not be taken: a full run
        }
    }
    return f == kNoForm ? nullptr : &f->quick;
}

}  // namespace vrex::detect
