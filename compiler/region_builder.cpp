/*
 * Lays out rule databases, script lists and rule chains as linked records inside a memory region
 * and writes that region to disk as a plain dump and, if asked, an mmap dump. An Arena hands out
 * zeroed region memory and copies texts, compiled patterns, maps and sets into it, while content
 * callbacks build the records and return the root object. build_image_files runs a callback once
 * or more to find the size and then twice into twin blocks, so a callback must make the same
 * allocations each time. Stage renames the files into place under the write lock and reserves the
 * addresses that mmap dumps record.
 */
#include "compiler/region_builder.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "database/layout.h"
#include "database/whitelist.h"
#include "shared-storage/dumper/restore_fd.h"
#include "shared-storage/region.h"
#include "shared-storage/rev_ordered_set.h"
#include "shared-storage/storage_bytes.h"
#include "shared-storage/string_map.h"
#include "util/unique_fd.h"

namespace vrex::build::region {

namespace {

using storage::load;
using storage::store;

std::vector<unsigned char> bytes_of(const void *p, std::size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    return {b, b + n};
}

// Takes the raw bytes of the object, so a pointer gives its address and not what it points to.
// write_script_list relies on this to store region pointers as map values.
template <typename T>
std::vector<unsigned char> value_bytes(const T &v) {
    return bytes_of(&v, sizeof v);
}

// Character tables made once per builder process.
const unsigned char *builder_tables() {
    // Kept for the life of the process: a pattern compiled with custom tables saves their address,
    // so they must outlive it, and both twin builds must see the same address.
    static const unsigned char *tables = pcre_maketables();
    return tables;
}

// A compiled and optionally studied pattern, freed on scope exit.
struct Compiled {
    pcre *code = nullptr;
    pcre_extra *extra = nullptr;
    std::size_t code_size = 0;
    // Stays 0 without study or when studying finds nothing useful; place_pattern then stores no
    // extra record.
    std::size_t study_size = 0;

    Compiled(const std::string &src, int options, bool study, bool custom_tables) {
        const char *err = nullptr;
        int erroff = 0;
        // A null table pointer makes PCRE use its built-in character tables.
        code = pcre_compile(src.c_str(), options, &err, &erroff,
                            custom_tables ? builder_tables() : nullptr);
        if (code == nullptr)
            throw BuildError("pattern \"" + src + "\" does not compile at " +
                             std::to_string(erroff) + ": " + (err ? err : "?"));
        pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &code_size);
        if (study) {
            // A null result is no failure by itself, since PCRE returns it when it has nothing to
            // add. Just the error text tells, so that is what gets tested.
            extra = pcre_study(code, 0, &err);
            if (err != nullptr)
                throw BuildError("pattern \"" + src + "\" cannot be studied: " + err);
            if (extra != nullptr) pcre_fullinfo(code, extra, PCRE_INFO_STUDYSIZE, &study_size);
        }
    }
    ~Compiled() {
        if (extra != nullptr) pcre_free_study(extra);
        if (code != nullptr) pcre_free(code);
    }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;
};

// An empty regex counts as length 1, which keeps it apart from the 0 that records without any
// regex get.
int32_t default_len(const std::string &regex) {
    return regex.empty() ? 1 : static_cast<int32_t>(regex.size());
}

// Copies a compiled pattern into the region; *extra_out is the region's
// pcre_extra, or null without study data.
const void *place_pattern(Arena &arena, const std::string &src, int options, bool study,
                          bool custom_tables, const void **extra_out) {
    // A compiled PCRE pattern is one block that may be moved by copying its bytes, so the heap
    // original can go when this function returns.
    Compiled c(src, options, study, custom_tables);
    void *code = arena.alloc_aligned(c.code_size);
    std::memcpy(code, c.code, c.code_size);
    *extra_out = nullptr;
    if (c.extra != nullptr && c.study_size > 0) {
        void *data = arena.alloc_aligned(c.study_size);
        std::memcpy(data, c.extra->study_data, c.study_size);
        // The extra record is built anew because the heap one points to heap study data, which is
        // freed with it. The flag tells PCRE that study_data is the one field set.
        auto *extra = static_cast<pcre_extra *>(arena.alloc_aligned(sizeof(pcre_extra)));
        extra->flags = PCRE_EXTRA_STUDY_DATA;
        extra->study_data = data;
        *extra_out = extra;
    }
    return code;
}

// For maps used as plain sets of names: each key gets the 32-bit value 1.
std::vector<std::pair<std::string, std::vector<unsigned char>>> keys_only(
    const std::vector<std::string> &keys) {
    std::vector<std::pair<std::string, std::vector<unsigned char>>> entries;
    entries.reserve(keys.size());
    for (const auto &k : keys) entries.emplace_back(k, value_bytes(int32_t{1}));
    return entries;
}

// Heap map used to learn the string map's layout for a list of keys.
struct HeapMap {
    // All zero is an empty map, ready for the first map_set_.
    string_map map{};
    ~HeapMap() { map_deinit_(&map); }
};

}  // namespace

// ------------------------------------------------------------ descriptions

Pattern Pattern::re(std::string src, int options) {
    // Copied into text before src is moved into regex; the other way round text would be empty.
    Pattern p;
    p.text = src;
    p.regex = std::move(src);
    p.options = options;
    return p;
}

Pattern Pattern::literal(std::string text) {
    Pattern p;
    // regex stays unset, so fill_pattern compiles nothing and the stored pattern length is 0
    // unless one is given.
    p.text = std::move(text);
    return p;
}

PatternSlot PatternSlot::text(std::string prefix) {
    PatternSlot s;
    s.kind = kSlotText;
    // The prefix travels as the text of a literal pattern, and its length is worked out later, in
    // Arena::rule.
    s.pattern = Pattern::literal(std::move(prefix));
    return s;
}

PatternSlot PatternSlot::re(std::string src, int options) {
    PatternSlot s;
    s.kind = kSlotPattern;
    s.pattern = Pattern::re(std::move(src), options);
    return s;
}

ScriptSlot ScriptSlot::suffix(std::string text) {
    ScriptSlot s;
    s.kind = kSlotText;
    s.text = std::move(text);
    return s;
}

ScriptSlot ScriptSlot::re(std::string src, int options) {
    ScriptSlot s;
    s.kind = kSlotPattern;
    s.text = src;
    s.regex = std::move(src);
    s.options = options;
    return s;
}

bool FpEntry::operator==(const FpEntry &o) const { return script == o.script && rules == o.rules; }

// ------------------------------------------------------------ arena

// What the arena has stored already, by content. Each build of a region has
// its own arena, so twin builds share the same records in the same order.
struct Arena::Shared {
    // std::less<> allows a lookup by string_view without building a string first.
    std::map<std::string, char *, std::less<>> texts;
    // Reversed, sorted, distinct entries of a set -> its item array.
    std::map<std::vector<std::string>, void *> item_arrays;
    // A false-positive set -> the record copied into every user.
    std::vector<std::pair<FpSet, vrex_fp_set>> fp_sets;
};

Arena::Arena(void *region) : region_(region), shared_(std::make_unique<Shared>()) {}

Arena::~Arena() = default;

// Zeroed memory gives unset pointers as null, list ends included, and makes padding bytes equal in
// twin builds. RegionFull is the signal on which the sizing pass tries again with a larger block.
void *Arena::alloc(uint64_t n) {
    void *p = brp_malloc(region_, n);
    if (p == nullptr) throw RegionFull();
    std::memset(p, 0, n);
    return p;
}

// Asks for align - 1 spare bytes and steps forward to the next multiple. With align 16, an address
// ending in 8 moves by 8, and the outer modulo keeps an aligned one in place. The result may lie
// inside its block, so it must not be handed to a region free function.
void *Arena::alloc_aligned(uint64_t n, uint64_t align) {
    auto *p = static_cast<unsigned char *>(alloc(n + align - 1));
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return p + (align - a % align) % align;
}

// Equal texts share one copy, so the result must not be changed through one of its users. The
// terminator is the extra byte that alloc has zeroed.
char *Arena::str(std::string_view s) {
    if (auto it = shared_->texts.find(s); it != shared_->texts.end()) return it->second;
    auto *p = static_cast<char *>(alloc(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    shared_->texts.emplace(std::string(s), p);
    return p;
}

// Reproduces the layout the string map itself would choose: the keys go into a heap map first, and
// its buckets, hashes and chain order are then copied node by node into the region.
void Arena::fill_map(
    string_map *map,
    const std::vector<std::pair<std::string, std::vector<unsigned char>>> &entries) {
    HeapMap heap;
    std::map<std::string, std::size_t> index;  // the last entry of a key wins
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The heap map needs some value for each key, but this one is not read back; the real
        // value is found through index.
        const uint32_t tag = static_cast<uint32_t>(i);
        if (map_set_(&heap.map, entries[i].first.c_str(), &tag, sizeof tag) != 0)
            throw BuildError("out of memory");
        index[entries[i].first] = i;
    }
    const uint32_t nbuckets = heap.map.nbuckets;
    // Without entries the heap map has no buckets, and an all-zero map is the result.
    if (nbuckets == 0) {
        std::memset(static_cast<void *>(map), 0, sizeof *map);
        return;
    }
    auto *buckets = static_cast<unsigned char *>(alloc(uint64_t{nbuckets} * 8));
    // Nodes are appended at the tail, which keeps each chain in the order the heap map is walked;
    // putting them at the head would reverse it.
    std::vector<unsigned char *> tails(nbuckets, nullptr);  // last node of each chain

    map_iter it = map_iter_();
    while (const char *key = map_next_(&heap.map, &it)) {
        const auto &value = entries[index.at(key)].second;
        const std::size_t klen = std::strlen(key);
        // The key and its terminator are rounded up to 8 bytes so that the value behind them is
        // aligned: 7 characters take 8 bytes, 8 characters take 16.
        const std::size_t kpad = (klen + 1 + 7) / 8 * 8;
        // One block for each node: 24 bytes of node fields, the padded key, then the value.
        auto *node = static_cast<unsigned char *>(alloc(24 + kpad + value.size()));
        // The hash is copied from the heap node, so this code does not depend on how it is
        // computed.
        const uint32_t hash = load<uint32_t>(reinterpret_cast<const unsigned char *>(it.node) +
                                             offsetof(map_node, hash));
        store(node + offsetof(map_node, hash), hash);
        store(node + offsetof(map_node, value), static_cast<void *>(node + 24 + kpad));
        std::memcpy(node + 24, key, klen);
        // An empty vector may have a null data pointer, which memcpy does not accept even for zero
        // bytes.
        if (!value.empty()) std::memcpy(node + 24 + kpad, value.data(), value.size());
        const uint32_t b = it.bucketidx;
        if (tails[b] == nullptr)
            store(buckets + 8 * b, static_cast<void *>(node));
        else
            store(tails[b] + offsetof(map_node, next), static_cast<void *>(node));
        tails[b] = node;
    }
    string_map out{};
    out.buckets = buckets;
    out.nbuckets = nbuckets;
    // Counts distinct keys, so it can be smaller than entries.size().
    out.nnodes = heap.map.nnodes;
    std::memcpy(static_cast<void *>(map), &out, sizeof out);
}

void Arena::fill_set(rev_ordered_set *set, const std::vector<std::string> &items) {
    std::memset(static_cast<void *>(set), 0, sizeof *set);
    // Duplicates are dropped here, so the stored count is that of the distinct items. An empty
    // list leaves the zeroed record, with no item array.
    const std::set<std::string> distinct(items.begin(), items.end());
    if (distinct.empty()) return;
    // The set's own order, learnt from a set on the heap: its items are the
    // reversed entries in lookup order.
    rev_ordered_set heap{};
    vrex_initialize_rev_ordered_set(&heap, static_cast<uint32_t>(distinct.size()), nullptr);
    std::vector<std::string> reversed;
    reversed.reserve(distinct.size());
    {
        // Serves as a scope guard: the set itself is a local variable, and the deleter releases
        // what it holds, also when an insert fails.
        std::unique_ptr<rev_ordered_set, void (*)(rev_ordered_set *)> owner(
            &heap, vrex_deallocated_rev_ordered_set);
        if (heap.items == nullptr) throw BuildError("out of memory");
        for (const auto &s : distinct)
            if (vrex_rev_ordered_set_insert(&heap, s.data(), static_cast<uint32_t>(s.size())) < 0)
                throw BuildError("out of memory");
        // The strings are copied out before the end of this scope releases the heap set.
        for (uint32_t i = 0; i < heap.count; ++i)
            reversed.emplace_back(load<const char *>(
                reinterpret_cast<const unsigned char *>(heap.items) + 8 * std::size_t{i}));
    }
    // Sets with the same items share one array. The reference stays valid while str adds texts,
    // because those go into another map. A null entry means the array has yet to be made.
    void *&array = shared_->item_arrays[reversed];
    if (array == nullptr) {
        auto *a = static_cast<unsigned char *>(alloc(8 * reversed.size()));
        for (std::size_t i = 0; i < reversed.size(); ++i)
            store(a + 8 * i, static_cast<const void *>(str(reversed[i])));
        array = a;
    }
    rev_ordered_set out{};
    out.items = static_cast<decltype(out.items)>(array);
    out.count = static_cast<uint32_t>(reversed.size());
    // Capacity equals count: the array was made to size and has no room for another item.
    out.capacity = out.count;
    out.region = region_;
    std::memcpy(static_cast<void *>(set), &out, sizeof out);
}

void Arena::fill_pattern(vrex_pcre_pattern *out, const Pattern &p) {
    vrex_pcre_pattern rec{};
    if (p.text) rec.text = str(*p.text);
    // A given pattern_len wins over the derived one, both with and without a regex.
    if (p.regex) {
        const void *extra = nullptr;
        rec.code = place_pattern(*this, *p.regex, p.options, p.study, p.custom_tables, &extra);
        rec.extra = extra;
        rec.pattern_len = p.pattern_len.value_or(default_len(*p.regex));
    } else {
        rec.pattern_len = p.pattern_len.value_or(0);
    }
    std::memcpy(static_cast<void *>(out), &rec, sizeof rec);
}

// A set met before is answered with a copy of its record, so its users share the item array and
// the rule lists instead of getting new ones.
void Arena::fill_fp_set(vrex_fp_set *out, const FpSet &fp) {
    for (const auto &[known, rec] : shared_->fp_sets) {
        if (known == fp) {
            std::memcpy(static_cast<void *>(out), &rec, sizeof rec);
            return;
        }
    }
    std::memset(static_cast<void *>(out), 0, sizeof *out);
    std::vector<std::string> names;
    for (const auto &e : fp.entries) names.push_back(e.script);
    // fill_set would silently merge equal names, and two rule lists would then compete for one
    // position.
    if (std::set<std::string>(names.begin(), names.end()).size() != names.size())
        throw BuildError("false-positive set with a script named twice");
    if (!fp.entries.empty()) {
        fill_set(&out->set, names);
        // One rule chain for each script, placed by the script's position in the sorted set and
        // not by its position in fp.entries. A lookup in the set thus gives the index into lists
        // directly.
        auto *lists = static_cast<unsigned char *>(alloc(8 * fp.entries.size()));
        for (const auto &e : fp.entries) {
            const int idx = vrex_rev_ordered_find(&out->set, e.script.data(),
                                                  static_cast<uint32_t>(e.script.size()));
            if (idx < 0) throw BuildError("false-positive set lost a script name");
            // Goes back through rule and fill_fp_set, since the rules listed here can carry
            // false-positive sets of their own. An entry without rules gets a null chain.
            store(lists + 8 * idx, static_cast<void *>(chain(e.rules)));
        }
        out->lists = reinterpret_cast<vrex_rule **>(lists);
    }
    out->count = fp.count.value_or(static_cast<int32_t>(fp.entries.size()));
    // Recorded after the nested chains are done, because those may add sets of their own to
    // fp_sets. An empty set owns no memory, so there is nothing to share.
    if (!fp.entries.empty()) {
        vrex_fp_set rec;
        std::memcpy(&rec, static_cast<const void *>(out), sizeof rec);
        shared_->fp_sets.emplace_back(fp, rec);
    }
}

// Fills one record and leaves next null; the caller links it. Optional fields that are unset keep
// the zeros from the allocation.
vrex_rule *Arena::rule(const Rule &r) {
    auto *rec = make<vrex_rule>();
    rec->id = r.id;
    if (r.name) rec->name = str(*r.name);
    fill_pattern(&rec->pattern, r.pattern);
    rec->mark_mode = r.mark_mode;

    auto slot = [&](vrex_pattern_slot *out, const PatternSlot &s) {
        out->kind = s.kind;
        fill_pattern(&out->pattern, s.pattern);
        // A text slot with prefix /tmp gets length 4. Other kinds get 0 even if their pattern has
        // a text, unless text_len is given.
        const int32_t text_len = s.pattern.text ? static_cast<int32_t>(s.pattern.text->size()) : 0;
        out->text_len = s.text_len.value_or(s.kind == kSlotText ? text_len : 0);
    };
    slot(&rec->param_slot, r.param_slot);
    slot(&rec->param0_slot, r.param0_slot);
    slot(&rec->param1_slot, r.param1_slot);

    if (r.param_suffix) {
        rec->param_suffix = str(*r.param_suffix);
        rec->param_suffix_length = r.param_suffix->size();
    }
    // Applied after the derived length so that a given length wins, even without a suffix text.
    if (r.param_suffix_length) rec->param_suffix_length = *r.param_suffix_length;

    vrex_script_slot ss{};
    ss.kind = r.script_slot.kind;
    if (r.script_slot.text) {
        ss.text = str(*r.script_slot.text);
        ss.text_len = r.script_slot.text->size();
    }
    if (r.script_slot.regex) {
        const void *no_extra = nullptr;
        // Study is off for script slots, so no extra record is made and no_extra stays null.
        ss.code = place_pattern(*this, *r.script_slot.regex, r.script_slot.options, false, false,
                                &no_extra);
        ss.pattern_len = r.script_slot.pattern_len.value_or(default_len(*r.script_slot.regex));
    } else {
        ss.pattern_len = r.script_slot.pattern_len.value_or(0);
    }
    std::memcpy(static_cast<void *>(&rec->script_slot), &ss, sizeof ss);

    rec->mail_heuristic = r.mail_heuristic;
    rec->level = r.level;
    // Unset and empty differ: an unset list leaves a null pointer, an empty one gives a record
    // with an empty map.
    if (r.function_names) {
        auto *names = make<vrex_typed_map>();
        fill_map(&names->map, keys_only(*r.function_names));
        rec->function_names = names;
    }
    rec->use_function_names = r.use_function_names;
    rec->type = r.type;
    rec->danger_mode = r.danger_mode;
    rec->use_param_set = r.use_param_set;
    fill_set(&rec->param_set, r.param_set);
    fill_fp_set(&rec->fp_set, r.fp_set);
    rec->flags = r.flags;
    rec->first_byte = r.first_byte;
    if (r.prefix) {
        rec->prefix = str(*r.prefix);
        rec->prefix_length = r.prefix->size();
    }
    // As with the suffix, a given length replaces the one taken from the text.
    if (r.prefix_length) rec->prefix_length = *r.prefix_length;
    rec->match_mode = r.match_mode;
    return rec;
}

// Keeps the order of the list and returns null for an empty one.
vrex_rule *Arena::chain(const std::vector<Rule> &rules) {
    vrex_rule *first = nullptr;
    vrex_rule *last = nullptr;
    for (const auto &r : rules) {
        vrex_rule *rec = rule(r);
        if (last == nullptr)
            first = rec;
        else
            last->next = rec;
        last = rec;
    }
    return first;
}

vrex_global_data *build_database(Arena &arena, const Database &db) {
    // The root starts all zero, so lists without entries stay null without further work.
    auto *root = static_cast<vrex_global_data *>(arena.alloc_aligned(sizeof(vrex_global_data)));

    vrex_param_pattern *last_pp = nullptr;
    for (const auto &pp : db.param_patterns) {
        auto *rec = arena.make<vrex_param_pattern>();
        const void *extra = nullptr;
        rec->code = place_pattern(arena, pp.regex, pp.options, pp.study, pp.custom_tables, &extra);
        rec->extra = extra;
        rec->pattern_len = pp.pattern_len.value_or(default_len(pp.regex));
        rec->rce = pp.rce;
        if (last_pp == nullptr)
            root->param_patterns = rec;
        else
            last_pp->next = rec;
        last_pp = rec;
    }

    std::vector<std::pair<std::string, std::vector<unsigned char>>> funcs;
    for (const auto &f : db.functions) {
        // Three bytes in this order make up the map value: the letter, then the two info bytes.
        const unsigned char info[3] = {static_cast<unsigned char>(f.letter), f.info1, f.info2};
        funcs.emplace_back(f.name, bytes_of(info, sizeof info));
    }
    arena.fill_map(&root->func_dict.map, funcs);
    arena.fill_map(&root->domain_map.map, keys_only(db.domains));

    // Holds the records by their index in db.rules, so groups can refer to them by position.
    std::vector<vrex_rule *> chain;
    for (const auto &r : db.rules) {
        vrex_rule *rec = arena.rule(r);
        if (chain.empty())
            root->rules = rec;
        else
            chain.back()->next = rec;
        chain.push_back(rec);
    }

    vrex_rule_group *last_group = nullptr;
    for (const auto &g : db.groups) {
        auto *rec = arena.make<vrex_rule_group>();
        rec->id = g.id;
        if (g.name) rec->name = arena.str(*g.name);
        rec->enabled = g.enabled;
        std::vector<vrex_rule *> members;
        for (std::size_t i : g.rules) {
            // With three rules, 0 to 2 are valid and 3 is refused.
            if (i >= chain.size()) throw BuildError("group refers to a rule that does not exist");
            members.push_back(chain[i]);
        }
        // A group's own rules are reached through the group alone; they are not linked into
        // root->rules.
        for (const auto &r : g.own_rules) members.push_back(arena.rule(r));
        vrex_rule_ref *last_ref = nullptr;
        for (vrex_rule *m : members) {
            // Groups link to rules through separate reference nodes, because a rule's next pointer
            // already serves the main chain and one rule may belong to several groups.
            auto *ref = arena.make<vrex_rule_ref>();
            ref->rule = m;
            if (last_ref == nullptr)
                rec->rules = ref;
            else
                last_ref->next = ref;
            last_ref = ref;
        }
        if (last_group == nullptr)
            root->groups = rec;
        else
            last_group->next = rec;
        last_group = rec;
    }

    std::vector<std::pair<std::string, std::vector<unsigned char>>> mnemos;
    // The value is the name with its terminator, so it can be read as a C string in place.
    for (const auto &m : db.mnemonics)
        mnemos.emplace_back(m.key, bytes_of(m.name.c_str(), m.name.size() + 1));
    arena.fill_map(&root->mnemo_dict.map, mnemos);
    arena.fill_map(&root->aux_func_dict.map, keys_only(db.aux_functions));
    arena.fill_fp_set(&root->fp_index, db.fp_index);
    root->db_sig = db.db_sig;
    arena.fill_set(&root->target_set, db.targets);
    return root;
}

// ------------------------------------------------------------ images

namespace {

struct RegionBlock {
    void *p;
    // calloc makes bytes that no allocation touches equal in twin blocks.
    explicit RegionBlock(uint64_t size) : p(std::calloc(1, size)) {
        if (p == nullptr) throw BuildError("out of memory for a region of " + std::to_string(size));
        if (brp_malloc_init2(p, size) != 0) throw BuildError("region cannot be initialised");
    }
    ~RegionBlock() { std::free(p); }
    RegionBlock(const RegionBlock &) = delete;
    RegionBlock &operator=(const RegionBlock &) = delete;
};

void fill_region(void *region, const ImageContent &content, uint32_t pointer_slots) {
    Arena arena(region);
    // The pointer table comes before the content, and failing to make it counts as a full region,
    // so the sizing pass grows for it as well.
    if (pointer_slots > 0 && brp_make_pointers_table(region, pointer_slots) != 0)
        throw RegionFull();
    void *slot0 = content(arena);
    // Slot 0 is how a reader finds the root object. With no slots the content's result is dropped.
    if (pointer_slots > 0) brp_set_pointer_to_number(region, 0, slot0);
}

}  // namespace

namespace {

// Builds content and writes its plain dump (and mmap dump) to the given paths.
void make_mmap_dump(const std::string &plain_path, const std::string &mmap_path) {
    std::error_code ec;
    std::filesystem::remove(mmap_path, ec);  // the maker does not truncate
    if (brp_create_mmap_dump(plain_path.c_str(), mmap_path.c_str()) != 0)
        throw BuildError("cannot write " + mmap_path);
}

void build_image_files(const ImageContent &content, const std::string &plain_path,
                       const std::string &mmap_path, uint32_t pointer_slots) {
    // Sizing pass: grow until the content fits, then make the twins exactly
    // as large as every block requested laid end to end.
    uint64_t size = 1 << 16;
    uint64_t needed = 0;
    for (;;) {
        // Each attempt starts with a new block, since a failed one is left half filled. Sizes
        // double from 65536 up to and including 2^31, and running out there is final.
        RegionBlock probe(size);
        try {
            fill_region(probe.p, content, pointer_slots);
            needed = brp_summary_allocation_size(probe.p);
            break;
        } catch (const RegionFull &) {
            if (size >= (uint64_t{1} << 31)) throw BuildError("database does not fit a region");
            size *= 2;
        }
    }
    // The attempt at 2^31 may succeed, but the exact size must still be below that limit.
    if (needed >= (uint64_t{1} << 31)) throw BuildError("database does not fit a region");

    // Both blocks exist at once and so lie at different addresses: pointers into them differ while
    // plain data is equal. Each is exactly as large as the probe measured, so a callback that
    // allocates more the second time runs out of room.
    RegionBlock image(needed), twin(needed);
    fill_region(image.p, content, pointer_slots);
    fill_region(twin.p, content, pointer_slots);

    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(plain_path).parent_path(), ec);
    if (brp_dump_area(image.p, twin.p, plain_path.c_str(), BRP_DUMP_KEY) != 0)
        throw BuildError("cannot write " + plain_path);
    // Made from the plain dump on disk, which therefore must be complete first.
    if (!mmap_path.empty()) make_mmap_dump(plain_path, mmap_path);
}

// Errors are ignored: a file that is not there is as good as removed.
void drop(const std::string &p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

// Files are written under a temporary name beside their final one and renamed
// into place, so a reader sees the old file or the new one, never a part.
struct TempFiles {
    std::vector<std::string> paths;
    // The name for x with process id 42 is x.tmp.42. It stays in the same directory because a
    // rename replaces a file in one step just within one file system.
    std::string add(const std::string &final_path) {
        paths.push_back(final_path + ".tmp." + std::to_string(::getpid()));
        return paths.back();
    }
    // Removes what an exception or an unused form left behind. After a successful rename the
    // temporary name is gone and this does nothing.
    ~TempFiles() {
        for (const auto &p : paths) drop(p);
    }
};

void rename_into_place(const std::string &from, const std::string &to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec) throw BuildError("cannot replace " + to + ": " + ec.message());
}

// The write lock on the lock file, when there is one, while images are
// replaced: loaders that restore a plain dump wait for it.
class WriteLock {
  public:
    explicit WriteLock(const std::string &lock_path)
        : fd_(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC)) {
        // Without a lock file the object holds nothing and the caller goes on unlocked.
        if (fd_ < 0) return;
        // Start and length stay 0, which makes the lock cover the whole file.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // Blocks until the lock is free, and waits again when a signal interrupts it.
        while (::fcntl(fd_, F_SETLKW, &fl) == -1 && errno == EINTR) {
        }
    }
    ~WriteLock() {
        // Closing gives the lock up. POSIX drops a process's locks on a file when it closes any
        // descriptor of that file, so nothing else in this process may open and close the lock
        // file while the lock is held.
        if (fd_ >= 0) ::close(fd_);
    }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;

  private:
    int fd_;
};

}  // namespace

void write_image(const ImageContent &content, const std::string &plain_path,
                 const std::string &mmap_path, uint32_t pointer_slots) {
    // Unlike Stage::publish, this function takes no lock and reserves no address.
    TempFiles tmp;
    const std::string plain_tmp = tmp.add(plain_path);
    const std::string mmap_tmp = mmap_path.empty() ? std::string() : tmp.add(mmap_path);
    build_image_files(content, plain_tmp, mmap_tmp, pointer_slots);
    // The plain dump first: until the new mmap dump follows, the old one is
    // older than the new plain dump and is not used.
    rename_into_place(plain_tmp, plain_path);
    if (!mmap_path.empty()) rename_into_place(mmap_tmp, mmap_path);
}

// ------------------------------------------------------------ whitelist files

namespace {

// Writes the value in the byte order of the machine that runs the builder.
template <typename T>
void append(std::string &out, T v) {
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.append(b, sizeof v);
}

}  // namespace

// A version other than 3 or 4 gives just the version number, whatever the records hold.
std::string whitelist_bytes(uint32_t version, const std::vector<WhitelistRecord> &records) {
    std::string out;
    append(out, version);
    if (version == 3) {
        // Records of this version have a fixed size: 4 + 4096 + 32 * 4 = 4228 bytes. Unused ids
        // are written as 0.
        for (const auto &r : records) {
            if (r.ids.size() > 32) throw BuildError("version-3 record with more than 32 ids");
            append(out, uint32_t{0});
            // Longer names are cut, and a name of 4096 bytes or more leaves no room for a
            // terminator.
            std::string field = r.name.substr(0, 4096);
            field.resize(4096, '\0');
            out += field;
            for (std::size_t i = 0; i < 32; ++i) append(out, i < r.ids.size() ? r.ids[i] : 0u);
        }
    } else if (version == 4) {
        for (const auto &r : records) {
            // The number of ids is stored in one byte.
            if (r.ids.size() > 255) throw BuildError("version-4 record with more than 255 ids");
            if (!r.field_len && r.name.size() + 1 > UINT16_MAX)
                throw BuildError("version-4 name too long");
            // The length counts the terminator: abc gives 4. A given field_len wins and cuts or
            // pads the name, so 2 stores ab without a terminator.
            const uint16_t len = r.field_len.value_or(static_cast<uint16_t>(r.name.size() + 1));
            append(out, len);
            std::string field = r.name.substr(0, len);
            field.resize(len, '\0');
            out += field;
            // A five-letter name with two ids takes 2 + 6 + 1 + 8 = 17 bytes.
            append(out, static_cast<uint8_t>(r.ids.size()));
            for (uint32_t id : r.ids) append(out, id);
        }
    }
    return out;
}

// ------------------------------------------------------------ reservations

Reservations::Reservations(Reservations &&other) noexcept
    : ranges_(std::exchange(other.ranges_, {})) {}

Reservations &Reservations::operator=(Reservations &&other) noexcept {
    if (this != &other) {
        // Its own ranges are unmapped first, since nothing would know them afterwards. The
        // exchange leaves other empty, so no range has two owners.
        release();
        ranges_ = std::exchange(other.ranges_, {});
    }
    return *this;
}

// Occupies the address range recorded in an mmap dump with an inaccessible mapping, so that
// nothing else in this process lands there. Returns false when the file gives no range or the
// range is already in use.
bool Reservations::hold(const std::string &mmap_path, std::string_view held_as) {
    vrex::unique_fd fd(::open(mmap_path.c_str(), O_RDONLY | O_CLOEXEC));
    void *at = nullptr;
    std::size_t len = 0;
    if (!fd || !vrex::storage::mmap_dump_range(fd.get(), &at, &len)) return false;
    // MAP_FIXED_NOREPLACE makes the call fail on an occupied range, where plain MAP_FIXED would
    // silently replace what is mapped there.
    void *p = ::mmap(at, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return false;
    // Kernels that do not know the flag treat the address as a hint and may choose another one;
    // such a mapping is useless here.
    if (p != at) {
        ::munmap(p, len);
        return false;
    }
    // held_as lets publish inspect the temporary file and file the range under its final name.
    ranges_.push_back({held_as.empty() ? mmap_path : std::string(held_as), at, len});
    return true;
}

// Hands ranges over without unmapping them, so the addresses stay occupied throughout.
Reservations Reservations::take(std::string_view mmap_path) {
    Reservations out;
    std::erase_if(ranges_, [&](Range &r) {
        if (r.path != mmap_path) return false;
        out.ranges_.push_back(std::move(r));
        return true;
    });
    return out;
}

void Reservations::adopt(Reservations &&other) {
    for (Range &r : other.ranges_) ranges_.push_back(std::move(r));
    // Cleared so that other does not keep entries for mappings it no longer owns.
    other.ranges_.clear();
}

bool Reservations::holds(std::string_view mmap_path) const {
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const Range &r) { return r.path == mmap_path; });
}

// Unmaps inside the predicate, which runs once for each element, so the mapping and its entry go
// together.
void Reservations::release(std::string_view mmap_path) {
    std::erase_if(ranges_, [&](const Range &r) {
        if (r.path != mmap_path) return false;
        ::munmap(r.at, r.len);
        return true;
    });
}

// Finds the range by its start address, for callers that know no path.
void Reservations::release_at(const void *at) noexcept {
    std::erase_if(ranges_, [at](const Range &r) {
        if (r.at != at) return false;
        ::munmap(r.at, r.len);
        return true;
    });
}

void Reservations::release() {
    for (const Range &r : ranges_) ::munmap(r.at, r.len);
    ranges_.clear();
}

// ------------------------------------------------------------ stage

Stage::Stage(std::string root) : root_(std::move(root)) {
    // path joins by plain concatenation and needs the closing slash. An empty root becomes the
    // file system root.
    if (root_.empty() || root_.back() != '/') root_ += '/';
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    if (ec) throw BuildError("cannot create " + root_);
}

Stage::~Stage() { release_reservations(); }

std::string Stage::path(std::string_view rel) const { return root_ + std::string(rel); }

void Stage::write_file(std::string_view rel, std::string_view bytes) {
    const std::string p = path(rel);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
    TempFiles tmp;
    const std::string t = tmp.add(p);
    {
        // The inner scope closes the file before it is renamed.
        vrex::unique_file f = vrex::open_file(t.c_str(), "wb");
        // The explicit flush brings write errors out here; those met when the file is closed would
        // go unnoticed.
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() ||
            std::fflush(f.get()) != 0)
            throw BuildError("cannot write " + p);
    }
    rename_into_place(t, p);
}

void Stage::write_image(const ImageContent &content, std::string_view rel_plain,
                        std::string_view rel_mmap, uint32_t pointer_slots) {
    publish(content, std::string(rel_plain), std::string(rel_mmap), pointer_slots,
            Forms{.plain = true, .mmap = !rel_mmap.empty()});
}

void Stage::publish(const ImageContent &content, const std::string &rel_plain,
                    const std::string &rel_mmap, uint32_t pointer_slots, Forms forms) {
    const std::string plain = path(rel_plain), mmapped = path(rel_mmap);
    TempFiles tmp;
    // The plain dump is written even when just the mmap form is wanted, because the mmap dump is
    // made from it. TempFiles then removes it.
    const std::string plain_tmp = tmp.add(plain);
    const std::string mmap_tmp = forms.mmap ? tmp.add(mmapped) : std::string();
    build_image_files(content, plain_tmp, mmap_tmp, pointer_slots);
    // The maker has let go of its mapping by now, and the process may have
    // placed something else at the address the dump records, which would make
    // a load in this process take the plain dump: such a dump is made again,
    // at another address, while the taken one stays taken.
    for (int remade = 0; forms.mmap && !reserved_.hold(mmap_tmp, mmapped) && remade < 8; ++remade)
        make_mmap_dump(plain_tmp, mmap_tmp);
    {
        // Taken after the slow building is done, so waiting loaders are held up for the renames
        // alone.
        WriteLock lock(path(std::string(layout::kLockFile)));
        if (!forms.mmap) drop(mmapped);  // a stale mmap dump must not outlive its plain dump
        if (forms.plain)
            rename_into_place(plain_tmp, plain);
        else
            drop(plain);
        // Comes after the plain dump for the reason given in the free write_image.
        if (forms.mmap) rename_into_place(mmap_tmp, mmapped);
    }
}

void Stage::write_database(const Database &db, Location loc, Forms forms) {
    // Any location other than a lies directly under the stage root, with no directory of its own.
    const std::string dir(loc == Location::a ? layout::kLocationA : "");
    const std::string plain = dir + std::string(layout::kRegionPlain);
    const std::string mmapped = dir + std::string(layout::kRegionMmap);
    const uint32_t slots = db.root == RootSlot::no_table ? 0 : 1;
    // Runs several times within publish, which returns before db can go out of scope.
    auto content = [&db](Arena &arena) -> void * {
        vrex_global_data *root = build_database(arena, db);
        // Unless the root is wanted in the table, slot 0 is left null although the records are in
        // the region.
        return db.root == RootSlot::root ? root : nullptr;
    };
    publish(content, plain, mmapped, slots, forms);
}

void Stage::write_script_list(const std::vector<ScriptListEntry> &entries, Forms forms) {
    const std::string plain(layout::kScriptListPlain);
    const std::string mmapped(layout::kScriptListMmap);
    auto content = [&entries](Arena &arena) -> void * {
        auto *map = arena.make<vrex_typed_map>();
        std::vector<std::pair<std::string, std::vector<unsigned char>>> values;
        for (const auto &e : entries) {
            // The text lives in the region and the map value is its address, or null for an entry
            // without a base.
            const char *base = e.base ? arena.str(*e.base) : nullptr;
            values.emplace_back(e.script, value_bytes(base));
        }
        arena.fill_map(&map->map, values);
        return map;
    };
    publish(content, plain, mmapped, 1, forms);
}

void Stage::write_script_rules(const std::string &base, const std::vector<Rule> &rules,
                               Forms forms) {
    const std::string dir(layout::kScriptRulesDir);
    const std::string plain = dir + base + std::string(layout::kScriptRulePlain);
    const std::string mmapped = dir + base + std::string(layout::kScriptRuleMmap);
    // An empty rule list gives a null chain, so slot 0 is null in that image.
    auto content = [&rules](Arena &arena) -> void * { return arena.chain(rules); };
    publish(content, plain, mmapped, 1, forms);
}

void Stage::write_whitelist(uint32_t version, const std::vector<WhitelistRecord> &records,
                            const std::optional<std::string> &app) {
    const std::string rel = app ? std::string(layout::kAppWhitelistDir) + *app +
                                      std::string(layout::kAppWhitelistSuffix)
                                : std::string(layout::kWhitelist);
    // The file ends with its checksum (database/whitelist.h).
    std::string bytes = whitelist_bytes(version, records);
    // The checksum covers the version number and all records, and is computed before it is
    // appended.
    bytes +=
        whitelist_checksum({reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()});
    write_file(rel, bytes);
}

void Stage::create_lock_file() {
    // An existing lock file is kept: replacing it would part lock holders of
    // the old file from loaders opening the new one.
    const std::string p = path(std::string(layout::kLockFile));
    // Opened without truncation or exclusive creation, so an existing file is simply opened. The
    // close below would drop a write lock held by this process, so this must not run while one is
    // held.
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throw BuildError("cannot create " + p);
    ::close(fd);
}

}  // namespace vrex::build::region
