// Validation of region databases: a complete hand-made image is accepted,
// and every fault of a table of hand-made faults is refused (truncation at
// each record boundary, pointers one past the region, cycles, pointers of
// all ones, counts that overrun their arrays, damaged compiled patterns).
#include "database/validate.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "database/database_testutil.h"
#include "database/records.h"
#include "detection/checks.h"
#include "shared-storage/region.h"
#include "shared-storage/storage_bytes.h"
#include "shared-storage/string_map.h"

namespace {

using vrex::db_check;
using vrex::db_fault;

// How a pointer field of the image is used, for the fault tables.
enum class ptr_use {
    record,    // points at a record or text the engine reads
    presence,  // a map value that is only tested for presence
    ignored,   // a field the engine does not read
};

// A region image laid out by hand in a buffer of fixed capacity: header,
// blocks with their 11-byte headers, records written field by field.
class image {
  public:
    // The header's size starts out equal to the buffer's capacity. The buffer is zeroed and keeps
    // its length, so fields that are not written read as null or 0, and addresses handed out by
    // alloc remain valid.
    explicit image(std::size_t capacity) : buf_(capacity, 0) {
        brp_region_header h{};
        h.alloc_alg = 0;
        h.magic = BRP_REGION_MAGIC;
        h.size = capacity;
        std::memcpy(buf_.data(), &h, sizeof h);
        top_ = BRP_HEADER_SIZE;
    }

    // Pointers in the image are real process addresses inside buf_, not offsets. A copy of an
    // image would therefore hold pointers that still lead into the first buffer.
    uint64_t base() const { return vrex::storage::addr_of(buf_.data()); }
    uint64_t end() const { return base() + size(); }
    uint64_t size() const { return header().size; }
    void *region() { return buf_.data(); }

    // Rewrites the header alone; bytes beyond the new size stay in the buffer. A test can thus
    // shorten the region and still own the memory behind the cut.
    void set_size(uint64_t size) {
        brp_region_header h = header();
        h.size = size;
        std::memcpy(buf_.data(), &h, sizeof h);
    }

    // A block of n payload bytes; read_whole: the engine reads all n bytes
    // (a cut inside the block must be refused).
    uint64_t alloc(std::size_t n, bool read_whole = true) {
        const std::size_t at = top_;
        // Checked against the buffer, not the header's size, and before anything is written. The
        // vector must not grow here, since a new buffer would invalidate the addresses already
        // stored.
        if (at + BRP_BLOCK_HEADER_SIZE + n > buf_.size()) throw std::length_error("image full");
        brp_block b{{'B', 'R'}, n, 'U'};
        std::memcpy(buf_.data() + at, &b, sizeof b);
        top_ = at + BRP_BLOCK_HEADER_SIZE + n;
        // Payloads are packed behind 11-byte headers without padding, so records have no
        // guaranteed alignment. That is why fields are copied in and out with memcpy.
        const uint64_t payload = base() + at + BRP_BLOCK_HEADER_SIZE;
        blocks_.push_back({payload, n, read_whole});
        return payload;
    }

    uint64_t text(const std::string &s) {
        const uint64_t a = alloc(s.size() + 1);
        std::memcpy(ptr(a), s.c_str(), s.size() + 1);
        return a;
    }

    uint64_t bytes(const void *p, std::size_t n) {
        const uint64_t a = alloc(n);
        std::memcpy(ptr(a), p, n);
        return a;
    }

    template <class T>
    void put(uint64_t addr, const T &v) {
        std::memcpy(ptr(addr), &v, sizeof v);
    }
    template <class T>
    T get(uint64_t addr) const {
        T v;
        std::memcpy(&v, ptr(addr), sizeof v);
        return v;
    }

    // Stores a pointer field and remembers where it is.
    void pointer(uint64_t field, uint64_t target, ptr_use use = ptr_use::record) {
        put<uint64_t>(field, target);
        // The list drives the sweep that corrupts one pointer after another. Fields written with
        // put are missing from it and are not swept.
        pointers_.push_back({field, use});
    }

    // The pointer table with count slots; slot 0 = root.
    void table(uint64_t root, uint64_t count = 4) {
        // With the default count the table takes 32 bytes: slot 0 gets the root, and slots 1 to 3
        // stay null. A root of 0 gives a table whose first slot is null as well.
        const uint64_t t = alloc(count * 8);
        pointer(base() + offsetof(brp_region_header, pointers_table), t);
        put<uint64_t>(base() + offsetof(brp_region_header, pointers_count), count);
        pointer(t, root);
    }

    // One payload as handed out by alloc. read_whole is false where the tail of the block is not
    // read, such as the spare slot of a set or a value tested for presence; losing its last byte
    // is then no fault.
    struct block {
        uint64_t payload;
        std::size_t size;
        bool read_whole;
    };
    struct pointer_field {
        uint64_t at;
        ptr_use use;
    };
    const std::vector<block> &blocks() const { return blocks_; }
    const std::vector<pointer_field> &pointers() const { return pointers_; }

    unsigned char *ptr(uint64_t addr) { return vrex::storage::ptr_at<unsigned char>(addr); }
    const unsigned char *ptr(uint64_t addr) const {
        return vrex::storage::ptr_at<const unsigned char>(addr);
    }

  private:
    brp_region_header header() const {
        brp_region_header h;
        std::memcpy(&h, buf_.data(), sizeof h);
        return h;
    }

    std::vector<unsigned char> buf_;
    std::size_t top_ = 0;
    std::vector<block> blocks_;
    std::vector<pointer_field> pointers_;
};

// A compiled pattern and its study data, copied into an image.
struct stored_pattern {
    uint64_t code = 0;
    uint64_t extra = 0;  // pcre_extra, or 0
    uint32_t size = 0;
};

// Compiles on the heap, copies the compiled bytes into a block and frees the heap version, so the
// image does not depend on it. Throws when the regex does not compile, or when study was asked for
// and gave no data.
stored_pattern store_pattern(image &img, const char *regex, bool study) {
    const char *err = nullptr;
    int off = 0;
    pcre *re = pcre_compile(regex, 0, &err, &off, nullptr);
    if (re == nullptr) throw std::runtime_error(err);
    std::size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    stored_pattern out;
    out.size = static_cast<uint32_t>(size);
    out.code = img.bytes(re, size);
    if (study) {
        // PCRE_STUDY_EXTRA_NEEDED makes PCRE return a record even when studying found nothing, so
        // a non-null result proves little and the flag has to be tested as well.
        pcre_extra *extra = pcre_study(re, PCRE_STUDY_EXTRA_NEEDED, &err);
        if (extra == nullptr || (extra->flags & PCRE_EXTRA_STUDY_DATA) == 0)
            throw std::runtime_error("no study data");
        // Study data is copied as 44 bytes. The fault table relies on the same figure when it
        // points the field at end() - 43, which leaves one byte too few.
        const uint64_t sd = img.bytes(extra->study_data, 44);
        // A new record is built instead of copying PCRE's: it carries the study flag and a pointer
        // to the copied study data, and its other fields stay zero. A bytewise copy would keep a
        // heap address that pcre_free_study is about to release.
        out.extra = img.alloc(sizeof(pcre_extra));
        img.put<unsigned long>(out.extra + offsetof(pcre_extra, flags), PCRE_EXTRA_STUDY_DATA);
        img.pointer(out.extra + offsetof(pcre_extra, study_data), sd);
        pcre_free_study(extra);
    }
    pcre_free(re);
    return out;
}

// Fills an embedded vrex_pcre_pattern at addr.
void put_pattern(image &img, uint64_t addr, const char *regex, bool study) {
    // Two different lengths are in play: text is the regex as written, while pattern_len is the
    // size of the compiled code as PCRE reports it. Without study data the extra field is left as
    // it was, null in a new record.
    const stored_pattern p = store_pattern(img, regex, study);
    img.pointer(addr + offsetof(vrex_pcre_pattern, text), img.text(regex));
    img.put<int32_t>(addr + offsetof(vrex_pcre_pattern, pattern_len), static_cast<int32_t>(p.size));
    img.pointer(addr + offsetof(vrex_pcre_pattern, code), p.code);
    if (p.extra != 0) img.pointer(addr + offsetof(vrex_pcre_pattern, extra), p.extra);
}

struct entry {
    std::string key;
    std::vector<unsigned char> value;  // inline value bytes
    ptr_use use = ptr_use::record;
};

// A string map with the stored layout at map_addr (16 bytes), with nbuckets
// buckets; entries are spread over the buckets by their index.
void put_map(image &img, uint64_t map_addr, const std::vector<entry> &entries, uint32_t nbuckets) {
    const uint64_t buckets = img.alloc(nbuckets * 8ull);
    img.pointer(map_addr + offsetof(string_map, buckets), buckets);
    img.put<uint32_t>(map_addr + offsetof(string_map, nbuckets), nbuckets);
    img.put<uint32_t>(map_addr + offsetof(string_map, nnodes),
                      static_cast<uint32_t>(entries.size()));
    // Last node linked into each bucket; a later node goes in front of it. With 3 entries and 2
    // buckets, entries 0 and 2 share bucket 0, where the chain runs 2, 0, and bucket 1 holds entry
    // 1.
    std::vector<uint64_t> heads(nbuckets, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const entry &e = entries[i];
        // Key length with its NUL, rounded up to a multiple of 8, which places the value: "fopen"
        // needs 6 bytes and takes 8, "file_get_contents" needs 18 and takes 24.
        const std::size_t k = (e.key.size() + 1 + 7) / 8 * 8;
        const bool read_whole = e.use == ptr_use::record;
        // The block holds the 24-byte node head, the padded key and the value. For a presence
        // entry the value's bytes need not be read, so the truncation test must not expect a fault
        // when the last one is cut off.
        const uint64_t node = img.alloc(24 + k + e.value.size(), read_whole);
        img.put<uint32_t>(node, 0);
        std::memcpy(img.ptr(node + 24), e.key.c_str(), e.key.size() + 1);
        std::memcpy(img.ptr(node + 24 + k), e.value.data(), e.value.size());
        img.pointer(node + offsetof(map_node, value), node + 24 + k, e.use);
        const uint32_t b = static_cast<uint32_t>(i % nbuckets);
        if (heads[b] != 0) img.pointer(node + offsetof(map_node, next), heads[b]);
        heads[b] = node;
    }
    for (uint32_t b = 0; b < nbuckets; ++b)
        if (heads[b] != 0) img.pointer(buckets + b * 8ull, heads[b]);
}

std::vector<unsigned char> bytes_of(const std::string &s, bool nul) {
    std::vector<unsigned char> v(s.begin(), s.end());
    if (nul) v.push_back(0);
    return v;
}

// A reverse ordered set with the given stored forms at set_addr.
void put_set(image &img, uint64_t set_addr, const std::vector<std::string> &stored) {
    // One spare slot, which the engine does not read.
    const uint64_t items = img.alloc(stored.size() * 8 + 8, false);
    // Stored forms are texts spelled backwards, such as "dwssap/cte/" for /etc/passwd, and the
    // callers list them in ascending byte order. The array has one slot more than count, and
    // capacity says so: 2 texts give count 2 and capacity 3.
    img.pointer(set_addr + offsetof(rev_ordered_set, items), items);
    img.put<uint32_t>(set_addr + offsetof(rev_ordered_set, count),
                      static_cast<uint32_t>(stored.size()));
    img.put<uint32_t>(set_addr + offsetof(rev_ordered_set, capacity),
                      static_cast<uint32_t>(stored.size() + 1));
    img.pointer(set_addr + offsetof(rev_ordered_set, region), img.base(), ptr_use::ignored);
    for (std::size_t i = 0; i < stored.size(); ++i) img.pointer(items + i * 8, img.text(stored[i]));
}

// Fills in id and name; the zeroed rest means no pattern, no tests, an empty false-positive set
// and the end of a chain, until a caller writes more.
uint64_t new_rule(image &img, uint64_t id, const char *name) {
    const uint64_t r = img.alloc(sizeof(vrex_rule));
    img.put<uint64_t>(r + offsetof(vrex_rule, id), id);
    img.pointer(r + offsetof(vrex_rule, name), img.text(name));
    return r;
}

// Where the interesting records of the full image are.
struct layout {
    uint64_t root = 0;
    uint64_t rules[3] = {};
    uint64_t fp_rule = 0;
    uint64_t groups[2] = {};
    uint64_t refs[3] = {};
    uint64_t params[2] = {};
    uint64_t main_code = 0;
    uint64_t main_extra = 0;
    uint64_t func_dict_buckets = 0;
};

// A region database that uses every kind of record the validator walks.
layout build_full(image &img) {
    // Addresses recorded in the layout are absolute, so a layout belongs to the image it was built
    // from. The same steps run in the same order each time, so two images get equal records at
    // equal offsets, which the foreign-address test needs.
    layout l;
    l.root = img.alloc(sizeof(vrex_global_data));
    img.table(l.root);

    // Parameter patterns: one studied, one without a compiled pattern.
    l.params[0] = img.alloc(sizeof(vrex_param_pattern));
    l.params[1] = img.alloc(sizeof(vrex_param_pattern));
    {
        // The first parameter pattern gets code, study data and the rce mark. The second is linked
        // behind it and stays zero, so it has neither code nor a successor.
        const stored_pattern p = store_pattern(img, "^(?:system|exec)\\s*\\(", true);
        img.pointer(l.params[0] + offsetof(vrex_param_pattern, code), p.code);
        img.pointer(l.params[0] + offsetof(vrex_param_pattern, extra), p.extra);
        img.put<int32_t>(l.params[0] + offsetof(vrex_param_pattern, pattern_len),
                         static_cast<int32_t>(p.size));
        img.put<uint32_t>(l.params[0] + offsetof(vrex_param_pattern, rce), 1);
        img.pointer(l.params[0] + offsetof(vrex_param_pattern, next), l.params[1]);
    }
    img.pointer(l.root + offsetof(vrex_global_data, param_patterns), l.params[0]);

    // Dictionaries.
    put_map(img, l.root + offsetof(vrex_global_data, func_dict),
            {{"fopen", {'f', '0', 0x30}}, {"eval", {'e', 'd', 0x50}}, {"system", {'s', 'd', 0x40}}},
            2);
    l.func_dict_buckets = img.get<uint64_t>(l.root + offsetof(vrex_global_data, func_dict));
    put_map(img, l.root + offsetof(vrex_global_data, domain_map),
            {{"evil.example", {1}, ptr_use::presence}}, 1);
    put_map(img, l.root + offsetof(vrex_global_data, mnemo_dict),
            {{"f", bytes_of("file", true)}, {"e", bytes_of("eval", true)}}, 2);
    put_map(img, l.root + offsetof(vrex_global_data, aux_func_dict),
            {{"include", {0}, ptr_use::presence}}, 1);
    // The whitelist of the image is replaced at load: whatever it holds.
    img.pointer(l.root + offsetof(vrex_global_data, whitelist), ~uint64_t{0}, ptr_use::ignored);
    img.put<uint32_t>(l.root + offsetof(vrex_global_data, whitelist) + 8, 1u << 20);

    // Rules.
    for (int i = 0; i < 3; ++i)
        l.rules[i] = new_rule(img, 1000 + i, ("rule " + std::to_string(i)).c_str());
    img.pointer(l.rules[0] + offsetof(vrex_rule, next), l.rules[1]);
    img.pointer(l.rules[1] + offsetof(vrex_rule, next), l.rules[2]);
    img.pointer(l.root + offsetof(vrex_global_data, rules), l.rules[0]);

    const uint64_t r0 = l.rules[0];
    put_pattern(img, r0 + offsetof(vrex_rule, pattern), "eval\\s*\\(", true);
    l.main_code =
        img.get<uint64_t>(r0 + offsetof(vrex_rule, pattern) + offsetof(vrex_pcre_pattern, code));
    l.main_extra =
        img.get<uint64_t>(r0 + offsetof(vrex_rule, pattern) + offsetof(vrex_pcre_pattern, extra));
    // Kind 1 is a text test, which needs a pointer and a length; kind 2, used for param0_slot
    // below, holds an embedded compiled pattern in the same slot. The length 4 is that of "http"
    // without its NUL.
    img.put<uint32_t>(r0 + offsetof(vrex_rule, param_slot), 1);
    img.put<int32_t>(r0 + offsetof(vrex_rule, param_slot) + offsetof(vrex_pattern_slot, text_len),
                     4);
    img.pointer(r0 + offsetof(vrex_rule, param_slot) + offsetof(vrex_pattern_slot, pattern),
                img.text("http"));
    img.put<uint32_t>(r0 + offsetof(vrex_rule, param0_slot), 2);
    put_pattern(img, r0 + offsetof(vrex_rule, param0_slot) + offsetof(vrex_pattern_slot, pattern),
                "\\.php$", false);
    img.pointer(r0 + offsetof(vrex_rule, param_suffix), img.text(".phtml"));
    img.put<uint64_t>(r0 + offsetof(vrex_rule, param_suffix_length), 6);
    img.put<uint32_t>(r0 + offsetof(vrex_rule, script_slot), 1);
    img.pointer(r0 + offsetof(vrex_rule, script_slot) + offsetof(vrex_script_slot, text),
                img.text(".php"));
    img.put<uint64_t>(r0 + offsetof(vrex_rule, script_slot) + offsetof(vrex_script_slot, text_len),
                      4);
    const uint64_t names = img.alloc(sizeof(vrex_typed_map));
    put_map(img, names,
            {{"fopen", {0}, ptr_use::presence}, {"file_get_contents", {0}, ptr_use::presence}}, 2);
    img.pointer(r0 + offsetof(vrex_rule, function_names), names);
    img.put<uint32_t>(r0 + offsetof(vrex_rule, use_function_names), 1);
    put_set(img, r0 + offsetof(vrex_rule, param_set), {"dwssap/cte/", "wodahs/cte/"});
    img.put<uint32_t>(r0 + offsetof(vrex_rule, use_param_set), 1);
    // The rule's own false-positive set: one key, one list of one rule.
    l.fp_rule = new_rule(img, 9000, "fp");
    put_pattern(img, l.fp_rule + offsetof(vrex_rule, pattern), "^safe", true);
    put_set(img, r0 + offsetof(vrex_rule, fp_set), {"php.nimda/"});
    // The list array runs parallel to the set's items: list i belongs to key i. An entry is the
    // head of a chain of rules linked by next, here one rule long.
    const uint64_t own_lists = img.alloc(8);
    img.pointer(own_lists, l.fp_rule);
    img.pointer(r0 + offsetof(vrex_rule, fp_set) + offsetof(vrex_fp_set, lists), own_lists);
    // A false-positive set has two counts: the one inside its ordered set, written by put_set, and
    // this one for the list array. They agree here; a fault case makes them differ.
    img.put<int32_t>(r0 + offsetof(vrex_rule, fp_set) + offsetof(vrex_fp_set, count), 1);
    img.pointer(r0 + offsetof(vrex_rule, prefix), img.text("<?php"));
    img.put<uint64_t>(r0 + offsetof(vrex_rule, prefix_length), 5);

    // Rule 2: a script-name pattern.
    const uint64_t r2 = l.rules[2];
    img.put<uint32_t>(r2 + offsetof(vrex_rule, script_slot), 2);
    {
        const stored_pattern p = store_pattern(img, "/uploads/", false);
        img.put<int32_t>(
            r2 + offsetof(vrex_rule, script_slot) + offsetof(vrex_script_slot, pattern_len),
            static_cast<int32_t>(p.size));
        img.pointer(r2 + offsetof(vrex_rule, script_slot) + offsetof(vrex_script_slot, code),
                    p.code);
    }

    // Groups: rules 0 and 1 in the first, rule 2 in the second.
    for (int i = 0; i < 2; ++i) {
        l.groups[i] = img.alloc(sizeof(vrex_rule_group));
        img.put<int32_t>(l.groups[i], 10 + i);
        img.pointer(l.groups[i] + offsetof(vrex_rule_group, name),
                    img.text("group " + std::to_string(i)));
        img.put<uint32_t>(l.groups[i] + offsetof(vrex_rule_group, enabled), 1);
    }
    img.pointer(l.groups[0] + offsetof(vrex_rule_group, next), l.groups[1]);
    img.pointer(l.root + offsetof(vrex_global_data, groups), l.groups[0]);
    // A group holds a chain of references instead of rules, since a rule's own next already serves
    // the chain that starts at the root. Reference 0 leads to reference 1, and reference 2 stands
    // alone in the second group.
    for (int i = 0; i < 3; ++i) {
        l.refs[i] = img.alloc(sizeof(vrex_rule_ref));
        img.pointer(l.refs[i] + offsetof(vrex_rule_ref, rule), l.rules[i]);
    }
    img.pointer(l.refs[0] + offsetof(vrex_rule_ref, next), l.refs[1]);
    img.pointer(l.groups[0] + offsetof(vrex_rule_group, rules), l.refs[0]);
    img.pointer(l.groups[1] + offsetof(vrex_rule_group, rules), l.refs[2]);

    // The global false-positive index: two keys, the second list empty.
    const uint64_t fp = l.root + offsetof(vrex_global_data, fp_index);
    put_set(img, fp, {"***", "php.xedni/"});
    // Sixteen bytes are two list heads. The first is the false-positive rule that rule 0 already
    // uses, so the walk meets a shared record; the second stays null, which is an empty list.
    const uint64_t lists = img.alloc(16);
    img.pointer(lists, l.fp_rule);
    img.pointer(fp + offsetof(vrex_fp_set, lists), lists);
    img.put<int32_t>(fp + offsetof(vrex_fp_set, count), 2);

    put_set(img, l.root + offsetof(vrex_global_data, target_set), {"php.gifnoc-pw/"});
    img.put<int64_t>(l.root + offsetof(vrex_global_data, db_sig), 42);
    return l;
}

// Large enough to hold the full image with free space behind it, which some fault cases fill with
// text that has no NUL. The fault table also uses it as a length that cannot fit behind a record.
constexpr std::size_t kCapacity = 64 * 1024;

// Compares raw header offsets with pcre_fullinfo, PCRE's own account of the same pattern. With a
// library of another layout this test fails and explains failures in the tests that patch offsets
// 4, 36, 38 and 48 directly.
TEST(PcreLayout, HeaderFieldsAreWhereTheValidatorReadsThem) {
    const char *err = nullptr;
    int off = 0;
    // The named group gives the pattern a name table, so its count and entry size are not 0 and
    // the comparisons below mean something.
    pcre *re = pcre_compile("(?<word>a+)b", 0, &err, &off, nullptr);
    ASSERT_NE(re, nullptr);
    std::size_t size = 0;
    unsigned char *name_table = nullptr;
    int name_count = 0, entry_size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    pcre_fullinfo(re, nullptr, PCRE_INFO_NAMETABLE, &name_table);
    pcre_fullinfo(re, nullptr, PCRE_INFO_NAMECOUNT, &name_count);
    pcre_fullinfo(re, nullptr, PCRE_INFO_NAMEENTRYSIZE, &entry_size);
    const auto *bytes = reinterpret_cast<const unsigned char *>(re);
    EXPECT_EQ(vrex::storage::load<uint32_t>(bytes), 0x50435245u);
    EXPECT_EQ(vrex::storage::load<uint32_t>(bytes + 4), size);
    EXPECT_EQ(vrex::storage::load<uint16_t>(bytes + 34), name_table - bytes);
    EXPECT_EQ(vrex::storage::load<uint16_t>(bytes + 36), entry_size);
    EXPECT_EQ(vrex::storage::load<uint16_t>(bytes + 38), name_count);
    EXPECT_EQ(vrex::storage::load<uint64_t>(bytes + 48), 0u);  // default tables
    // The pair fixes the limit exactly: the size given has to cover the pattern's own size, and
    // one byte less is refused.
    EXPECT_TRUE(vrex::pcre_code_fits(bytes, size));
    EXPECT_FALSE(vrex::pcre_code_fits(bytes, size - 1));
    pcre_free(re);
}

TEST(ValidateRegion, AcceptsACompleteDatabase) {
    image img(kCapacity);
    build_full(img);
    const db_check c = vrex::validate_region_database(img.region());
    EXPECT_TRUE(c) << vrex::db_fault_name(c.fault) << " at " << c.at;
}

TEST(ValidateRegion, AcceptsImagesWithoutRootOrTable) {
    // Three ways to have no data, from the outside in: no pointer table, a table whose slot 0 is
    // null, and a root record filled with zeros.
    image none(4096);
    EXPECT_TRUE(vrex::validate_region_database(none.region()));
    image empty_slot(4096);
    empty_slot.table(0);
    EXPECT_TRUE(vrex::validate_region_database(empty_slot.region()));
    // An all-zero root: every list empty, every map empty.
    image zero_root(8192);
    zero_root.table(zero_root.alloc(sizeof(vrex_global_data)));
    EXPECT_TRUE(vrex::validate_region_database(zero_root.region()));
}

TEST(ValidateRegion, RefusesTruncationAtEveryRecordBoundary) {
    image img(kCapacity);
    build_full(img);
    const std::vector<image::block> blocks = img.blocks();
    for (const image::block &b : blocks) {
        // The region ends where the record's block begins, where its payload
        // begins, and (for records read whole) one byte before its end.
        std::vector<uint64_t> cuts = {b.payload - BRP_BLOCK_HEADER_SIZE, b.payload};
        // An 8-byte block is cut at its header, at its payload and after 7 of its 8 bytes. A
        // 1-byte block gets no third cut, because payload + 1 - 1 is the payload itself.
        if (b.read_whole && b.size > 1) cuts.push_back(b.payload + b.size - 1);
        for (uint64_t cut : cuts) {
            // The cut address becomes a size. The records stay in memory unchanged, so a refusal
            // has to come from comparing with the size in the header.
            img.set_size(cut - img.base());
            const db_check c = vrex::validate_region_database(img.region());
            EXPECT_FALSE(c) << "region cut at " << cut - img.base() << " (block of " << b.size
                            << " bytes at " << b.payload - img.base() << ")";
        }
    }
    // Back at full size the image passes again, which shows that the earlier validation calls did
    // not damage it.
    img.set_size(kCapacity);
    EXPECT_TRUE(vrex::validate_region_database(img.region()));
}

TEST(ValidateRegion, RefusesEveryPointerOnePastTheRegionOrAllOnes) {
    image img(kCapacity);
    build_full(img);
    // The used part of the buffer becomes the region, so that one past it is
    // still memory of the test.
    const uint64_t used = img.blocks().back().payload + img.blocks().back().size - img.base();
    // Sixteen bytes behind the last block keep the image valid while the region ends before the
    // buffer does, so end() and end() + 1 are addresses inside the buffer.
    img.set_size(used + 16);
    ASSERT_TRUE(vrex::validate_region_database(img.region()));
    int tried = 0;
    for (const image::pointer_field &p : img.pointers()) {
        if (p.use == ptr_use::ignored) continue;
        // Saved here and put back after the three bad values, so that one pointer at a time is
        // wrong.
        const uint64_t saved = img.get<uint64_t>(p.at);
        // A value that is only tested for presence may point at the end.
        const uint64_t past = p.use == ptr_use::presence ? img.end() + 1 : img.end();
        // One value just past the region, one for which adding a length wraps around, and one just
        // below the start. A check of the upper bound alone would let the last one pass.
        for (uint64_t bad : {past, ~uint64_t{0}, img.base() - 1}) {
            img.put<uint64_t>(p.at, bad);
            const db_check c = vrex::validate_region_database(img.region());
            EXPECT_FALSE(c) << "pointer at " << p.at - img.base() << " set to " << std::hex << bad;
        }
        img.put<uint64_t>(p.at, saved);
        ++tried;
    }
    // Guards against a loop that does nothing: if the pointer list were empty or mostly ignored,
    // the expectations above would pass without having tried anything.
    EXPECT_GT(tried, 60);
    EXPECT_TRUE(vrex::validate_region_database(img.region()));
}

TEST(ValidateRegion, IgnoresTheStoredWhitelistAndUnusedFields) {
    image img(kCapacity);
    const layout l = build_full(img);
    // Patterns with no compiled code, slots of no kind and script slots
    // without a text are not read, whatever their pointers hold.
    const uint64_t r1 = l.rules[1];
    img.put<int32_t>(r1 + offsetof(vrex_rule, pattern) + offsetof(vrex_pcre_pattern, pattern_len),
                     0);
    img.put<uint64_t>(r1 + offsetof(vrex_rule, pattern) + offsetof(vrex_pcre_pattern, code),
                      ~uint64_t{0});
    // Kinds 1 and 2 are the ones the full image uses for slots. 7 is neither, so the pointer value
    // 1 in the slot must not be followed.
    img.put<uint32_t>(r1 + offsetof(vrex_rule, param_slot), 7);
    img.put<uint64_t>(r1 + offsetof(vrex_rule, param_slot) + offsetof(vrex_pattern_slot, pattern),
                      1);
    img.put<uint64_t>(r1 + offsetof(vrex_rule, param_suffix), 12345);  // length 0
    img.put<uint64_t>(r1 + offsetof(vrex_rule, prefix), 12345);        // length 0
    EXPECT_TRUE(vrex::validate_region_database(img.region()));
    // A null prefix or parameter suffix beside a length is a test that fails
    // (the prefix) or is skipped (the suffix), not a fault.
    img.put<uint64_t>(r1 + offsetof(vrex_rule, param_suffix), 0);
    img.put<uint64_t>(r1 + offsetof(vrex_rule, param_suffix_length), 4);
    img.put<uint64_t>(r1 + offsetof(vrex_rule, prefix), 0);
    img.put<uint64_t>(r1 + offsetof(vrex_rule, prefix_length), 3);
    EXPECT_TRUE(vrex::validate_region_database(img.region()));
}

// One hand-made fault of the full image and the verdict it must get.
struct fault_case {
    const char *what;
    // Runs on a freshly built image, so a case need not undo its damage. Addresses have to come
    // from the image and layout passed in, since each image lies elsewhere in memory.
    std::function<void(image &, const layout &)> apply;
    db_fault expected;
};

class ValidateRegionFaults : public ::testing::TestWithParam<fault_case> {};

// The untouched image has to pass first, so the verdict afterwards can be laid to what apply
// changed. The fault is compared exactly: a case caught by some other check would hide that its
// own check no longer works.
TEST_P(ValidateRegionFaults, AreRefused) {
    image img(kCapacity);
    const layout l = build_full(img);
    ASSERT_TRUE(vrex::validate_region_database(img.region()));
    GetParam().apply(img, l);
    const db_check c = vrex::validate_region_database(img.region());
    EXPECT_EQ(c.fault, GetParam().expected)
        << GetParam().what << ": got " << vrex::db_fault_name(c.fault) << " at " << c.at;
}

template <class T>
void set_field(image &img, uint64_t addr, T v) {
    // The explicit T at the call fixes the width written: with uint32_t the literal 12346 changes
    // four bytes and spares the neighbouring field.
    img.put<T>(addr, v);
}

// The cases go from the region header through chains, maps, texts, patterns and sets to records
// that overlap. Bare numbers are field offsets: in a false-positive set, for instance, the list
// pointer is at 24 and its count at 32.
const fault_case kRegionFaults[] = {
    {"region magic", [](image &i, const layout &) { set_field<uint32_t>(i, i.base() + 4, 12346); },
     db_fault::region_header},
    {"allocation algorithm 1",
     [](image &i, const layout &) { set_field<uint32_t>(i, i.base(), 1); },
     db_fault::region_header},
    {"region smaller than its header",
     [](image &i, const layout &) { i.set_size(BRP_HEADER_SIZE - 1); }, db_fault::region_header},
    {"next_elem past the region",
     [](image &i, const layout &) { set_field<uint64_t>(i, i.base() + 16, i.end() - 5); },
     db_fault::region_header},
    {"pointer count past the table",
     [](image &i, const layout &) { set_field<uint64_t>(i, i.base() + 48, uint64_t{1} << 40); },
     db_fault::pointer_table},
    {"root one byte short",
     [](image &i, const layout &) {
         // The table's address is at 24 in the header, and its slot 0 is the root. Moving the root
         // to end() - size + 1 leaves the record one byte short, the smallest possible overrun.
         const uint64_t t = i.get<uint64_t>(i.base() + 24);
         set_field<uint64_t>(i, t, i.end() - sizeof(vrex_global_data) + 1);
     },
     db_fault::record},
    {"rule chain cycles back to its head",
     [](image &i, const layout &l) {
         set_field<uint64_t>(i, l.rules[2] + offsetof(vrex_rule, next), l.rules[0]);
     },
     db_fault::chain},
    {"rule points at itself",
     [](image &i, const layout &l) {
         // The chain runs 0, 1, 1, 1 and so on. A walk that watched for a return to the chain's
         // head alone would miss this ring, as the head is rule 0.
         set_field<uint64_t>(i, l.rules[1] + offsetof(vrex_rule, next), l.rules[1]);
     },
     db_fault::chain},
    {"false-positive rule loops",
     [](image &i, const layout &l) {
         set_field<uint64_t>(i, l.fp_rule + offsetof(vrex_rule, next), l.fp_rule);
     },
     db_fault::chain},
    {"group chain cycles",
     [](image &i, const layout &l) {
         set_field<uint64_t>(i, l.groups[1] + offsetof(vrex_rule_group, next), l.groups[0]);
     },
     db_fault::chain},
    {"rule reference cycles",
     [](image &i, const layout &l) {
         // References 0 and 1 form the ring. The rules they name are legally shared with the
         // root's chain, so the repeat has to be found among the references.
         set_field<uint64_t>(i, l.refs[1] + offsetof(vrex_rule_ref, next), l.refs[0]);
     },
     db_fault::chain},
    {"parameter pattern cycles",
     [](image &i, const layout &l) {
         set_field<uint64_t>(i, l.params[1] + offsetof(vrex_param_pattern, next), l.params[0]);
     },
     db_fault::chain},
    {"map node cycles",
     [](image &i, const layout &l) {
         // Bucket 0 of the function dictionary: its head node points at itself.
         const uint64_t head = i.get<uint64_t>(l.func_dict_buckets);
         set_field<uint64_t>(i, head + offsetof(map_node, next), head);
     },
     db_fault::chain},
    {"bucket count not a power of two",
     [](image &i, const layout &l) {
         set_field<uint32_t>(i, l.root + offsetof(vrex_global_data, func_dict) + 8, 3);
     },
     db_fault::map},
    {"bucket count past the bucket array",
     [](image &i, const layout &l) {
         set_field<uint32_t>(i, l.root + offsetof(vrex_global_data, mnemo_dict) + 8, 1u << 30);
     },
     db_fault::map},
    {"map key without its NUL",
     [](image &i, const layout &l) {
         // A node in the free space whose key runs to the end of the region.
         const uint64_t head = i.get<uint64_t>(l.func_dict_buckets);
         const uint64_t node = i.blocks().back().payload + i.blocks().back().size;
         std::memset(i.ptr(node), 0, sizeof(map_node));
         // The key fills the space up to the region's last byte. The value points at the key's
         // start, which is in range, and next is null, so the missing NUL is what remains to
         // object to.
         std::memset(i.ptr(node + sizeof(map_node)), 'x', i.end() - node - sizeof(map_node));
         set_field<uint64_t>(i, node + offsetof(map_node, value), node + sizeof(map_node));
         set_field<uint64_t>(i, head + offsetof(map_node, next), node);
     },
     db_fault::map},
    {"mnemonic value without its NUL",
     [](image &i, const layout &l) {
         const uint64_t buckets = i.get<uint64_t>(l.root + offsetof(vrex_global_data, mnemo_dict));
         const uint64_t node = i.get<uint64_t>(buckets);
         // Four bytes without a NUL at the very end of the region. The value pointer itself is in
         // range, so the search for the NUL has to stop at the region's end.
         std::memset(i.ptr(i.end() - 4), 'y', 4);
         set_field<uint64_t>(i, node + offsetof(map_node, value), i.end() - 4);
     },
     db_fault::map},
    {"rule name without its NUL",
     [](image &i, const layout &l) {
         std::memset(i.ptr(i.end() - 8), 'z', 8);
         set_field<uint64_t>(i, l.rules[1] + offsetof(vrex_rule, name), i.end() - 8);
     },
     db_fault::text},
    {"negative text length of a text test",
     [](image &i, const layout &l) {
         // Offset 4 of the slot is the length, a signed 32-bit field. Converted to unsigned, -1
         // would become a huge length; the sign has to be taken into account before any such
         // conversion.
         set_field<int32_t>(i, l.rules[0] + offsetof(vrex_rule, param_slot) + 4, -1);
     },
     db_fault::text},
    {"prefix length past the region",
     [](image &i, const layout &l) {
         set_field<uint64_t>(i, l.rules[0] + offsetof(vrex_rule, prefix_length), kCapacity);
     },
     db_fault::text},
    {"suffix length of all ones",
     [](image &i, const layout &l) {
         // Address plus 2^64 - 1 wraps to the address minus 1, so a check that adds first and
         // compares afterwards would accept this length.
         set_field<uint64_t>(i, l.rules[0] + offsetof(vrex_rule, param_suffix_length),
                             ~uint64_t{0});
     },
     db_fault::text},
    {"script suffix length past the region",
     [](image &i, const layout &l) {
         set_field<uint64_t>(i, l.rules[0] + offsetof(vrex_rule, script_slot) + 16, kCapacity);
     },
     db_fault::text},
    {"pattern magic",
     [](image &i, const layout &l) { set_field<uint32_t>(i, l.main_code, 0x50435246); },
     db_fault::pattern},
    {"pattern size past the region",
     [](image &i, const layout &l) { set_field<uint32_t>(i, l.main_code + 4, kCapacity); },
     db_fault::pattern},
    {"pattern size below its header",
     [](image &i, const layout &l) { set_field<uint32_t>(i, l.main_code + 4, 63); },
     db_fault::pattern},
    {"pattern code start past its size",
     [](image &i, const layout &l) {
         // A name table of 1000 entries of 1000 bytes takes 1,000,000 bytes, more than the 65,536
         // of the region, so the code behind it would begin far outside the pattern.
         set_field<uint16_t>(i, l.main_code + 38, 1000);  // name count
         set_field<uint16_t>(i, l.main_code + 36, 1000);  // name entry size
     },
     db_fault::pattern},
    {"swapped pattern size past the region",
     [](image &i, const layout &l) {
         // The magic with its bytes reversed marks a pattern in the other byte order, whose size
         // is reversed too. 65536 is stored in such a way that a plain read gives 256, so the
         // limit has to be tested on the swapped value.
         set_field<uint32_t>(i, l.main_code, 0x45524350);
         set_field<uint32_t>(i, l.main_code + 4, __builtin_bswap32(kCapacity));
     },
     db_fault::pattern},
    {"script pattern magic",
     [](image &i, const layout &l) {
         // Offset 32 of the script slot holds the code pointer. Rule 2 has no main pattern, so
         // this shows that the header check reaches script patterns as well.
         const uint64_t code = i.get<uint64_t>(l.rules[2] + offsetof(vrex_rule, script_slot) + 32);
         set_field<uint32_t>(i, code, 0);
     },
     db_fault::pattern},
    {"study data past the region",
     [](image &i, const layout &l) {
         set_field<uint64_t>(i, l.main_extra + offsetof(pcre_extra, study_data), i.end() - 43);
     },
     db_fault::study},
    {"study data flagged but null",
     [](image &i, const layout &l) {
         set_field<uint64_t>(i, l.main_extra + offsetof(pcre_extra, study_data), 0);
     },
     db_fault::study},
    {"set count above capacity",
     [](image &i, const layout &l) {
         set_field<uint32_t>(i, l.root + offsetof(vrex_global_data, target_set) + 8, 5);
     },
     db_fault::set},
    {"set count past the item array",
     [](image &i, const layout &l) {
         // Count and capacity are raised together, so they agree with each other and the refusal
         // has to come from the array's extent: 2^31 - 1 items of 8 bytes are nearly 16 GiB.
         const uint64_t s = l.rules[0] + offsetof(vrex_rule, param_set);
         set_field<uint32_t>(i, s + 8, 0x7fffffff);
         set_field<uint32_t>(i, s + 12, 0x7fffffff);
     },
     db_fault::set},
    {"false-positive count past its list array",
     [](image &i, const layout &l) {
         set_field<int32_t>(i, l.root + offsetof(vrex_global_data, fp_index) + 32, 1 << 24);
     },
     db_fault::fp_set},
    {"false-positive set longer than its list array",
     [](image &i, const layout &l) {
         // Two keys in the set, a list array announced for one: the second
         // key's index would read past the array.
         const uint64_t fp = l.rules[0] + offsetof(vrex_rule, fp_set);
         // put_set left a spare slot behind the one stored text, so the second key goes into slot
         // 1 without a new array, and count 2 still equals the capacity.
         const uint64_t items = i.get<uint64_t>(fp);
         i.put<uint64_t>(items + 8, i.text("php.x/"));
         i.put<uint32_t>(fp + 8, 2);
         // The last 8 bytes of the region hold exactly the one list head that the list count of 1
         // announces. The list of the second key would be read at end().
         i.put<uint64_t>(fp + offsetof(vrex_fp_set, lists), i.end() - 8);
     },
     db_fault::fp_set},
    {"false-positive count without a list array",
     [](image &i, const layout &l) {
         set_field<uint64_t>(i, l.root + offsetof(vrex_global_data, fp_index) + 24, 0);
     },
     db_fault::fp_set},
    {"bucket array inside the root object",
     [](image &i, const layout &l) {
         // Looked at alone, the new map is well formed and inside the region. What is wrong is
         // that its bucket array shares bytes with the root record.
         const uint64_t map = l.root + offsetof(vrex_global_data, domain_map);
         set_field<uint64_t>(i, map, l.root + 2000);  // reserved bytes, zero: one empty bucket
         set_field<uint32_t>(i, map + 8, 1);
     },
     db_fault::overlap},
    {"function-name map whose last_found is a rule's next pointer",
     [](image &i, const layout &l) {
         // The map at rule 1 + 408 reads rule 1's empty false-positive set
         // as an empty map; each lookup would write rule 1's next.
         set_field<uint64_t>(i, l.rules[0] + offsetof(vrex_rule, function_names),
                             l.rules[1] + offsetof(vrex_rule, next) - 16);
     },
     db_fault::overlap},
    {"text inside a pattern header that the conversion rewrites",
     [](image &i, const layout &l) {
         set_field<uint64_t>(i, l.main_code + 48, 0x7fdead000000ull);  // tables to replace
         set_field<uint64_t>(i, l.rules[1] + offsetof(vrex_rule, name), l.main_code + 40);
     },
     db_fault::overlap},
    {"function-name map outside the region",
     [](image &i, const layout &l) {
         set_field<uint64_t>(i, l.rules[0] + offsetof(vrex_rule, function_names), i.end() - 31);
     },
     db_fault::map},
};

// GoogleTest accepts letters, digits and underscores in a parameter's name, so the description is
// rewritten. Two descriptions that differ in punctuation alone would become the same name, which
// it rejects.
INSTANTIATE_TEST_SUITE_P(Table, ValidateRegionFaults, ::testing::ValuesIn(kRegionFaults),
                         [](const ::testing::TestParamInfo<fault_case> &info) {
                             std::string name = info.param.what;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Values that are addresses of the process that compiled the patterns (a
// pattern's character tables, an extra record's JIT code, tables and mark
// slot) are no region pointers: the image is accepted, and the readers never
// follow them. The image is dumped, loaded by the loader and its patterns
// run: the converted main pattern, a script-name pattern the conversion
// does not reach, and a parameter pattern with its stored extra record.
constexpr uint64_t kForeign = 0x7fdead000000ull;

void add_foreign_addresses(image &img, const layout &l) {
    img.put<uint64_t>(l.main_code + 48, kForeign);
    const uint64_t script_code =
        img.get<uint64_t>(l.rules[2] + offsetof(vrex_rule, script_slot) + 32);
    img.put<uint64_t>(script_code + 48, kForeign + 0x1000);
    for (uint64_t extra :
         {l.main_extra, img.get<uint64_t>(l.params[0] + offsetof(vrex_param_pattern, extra))}) {
        img.put<unsigned long>(extra, PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_EXECUTABLE_JIT |
                                          PCRE_EXTRA_TABLES | PCRE_EXTRA_MARK |
                                          PCRE_EXTRA_CALLOUT_DATA);
        img.put<uint64_t>(extra + offsetof(pcre_extra, executable_jit), kForeign + 0x2000);
        img.put<uint64_t>(extra + offsetof(pcre_extra, tables), kForeign + 0x3000);
        img.put<uint64_t>(extra + offsetof(pcre_extra, mark), kForeign + 0x4000);
        img.put<uint64_t>(extra + offsetof(pcre_extra, callout_data), kForeign + 0x5000);
    }
}

TEST(ValidateRegion, ForeignAddressesOfTheCompilingProcessAreAcceptedAndNotFollowed) {
    // The dump takes two images with the same content at different addresses. Pointers into the
    // region differ between them by the distance of the buffers, while the foreign values are
    // equal in both.
    image img(kCapacity), twin(kCapacity);
    const layout l = build_full(img);
    build_full(twin);
    add_foreign_addresses(img, l);
    add_foreign_addresses(twin, l);  // same offsets: the twin is built the same way
    ASSERT_TRUE(vrex::validate_region_database(img.region()));

    vrex::test::TempRoot root;
    std::ofstream(root.path(".vrex-lock")).put('\n');
    ASSERT_EQ(brp_dump_area(img.region(), twin.region(), root.path(".rules").c_str(), BRP_DUMP_KEY),
              0);
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    const vrex_global_data *g = vrex_get_global_data();
    ASSERT_NE(g, nullptr);

    // The conversion gave the main pattern the built-in tables.
    uint64_t tables;
    std::memcpy(&tables, static_cast<const unsigned char *>(g->rules->pattern.code) + 48, 8);
    EXPECT_EQ(tables, 0u);

    // The script-name pattern keeps its stored pointer and still runs.
    const vrex_rule *r2 = g->rules->next->next;
    std::memcpy(&tables, static_cast<const unsigned char *>(r2->script_slot.code) + 48, 8);
    // The value came through dump and load unchanged, so it was not adjusted as a pointer into the
    // region would be.
    EXPECT_EQ(tables, kForeign + 0x1000);
    // One path contains /uploads/ and the other does not, so a pattern that matched anything, or
    // nothing, would be noticed.
    static const char uploads[] = "/var/www/uploads/x.php";
    vrex_set_cur_php_fname(uploads, nullptr, 1);
    EXPECT_EQ(vrex_precheck_script_ext(r2), 1);
    static const char other[] = "/var/www/html/x.php";
    vrex_set_cur_php_fname(other, nullptr, 1);
    EXPECT_EQ(vrex_precheck_script_ext(r2), 0);

    // The parameter pattern runs with its study data and without the
    // record's foreign addresses.
    vrex_reset_logger_rce();
    // Parameters and logger mode outlive a single check, so they are cleared before use and again
    // at the end. Otherwise the mode read below could stem from an earlier check.
    vrex_free_func_params_new();
    // "system (id)" has 11 characters and matches the first parameter pattern, whose \s* takes the
    // blank before the parenthesis. That pattern carries rce = 1, which is what the log mode read
    // below depends on.
    vrex_add_func_param_new("system (id)", 11);
    char mark = 'x';
    vrex_param_check(&mark, nullptr, 0xFFFFFFFFu);
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 1);
    vrex_free_func_params_new();
    vrex_reset_logger_rce();
    vrex_set_cur_php_fname(nullptr, nullptr, 1);
}

// Shared tails are checked once; a long chain is walked without recursion.
TEST(ValidateRegion, LongAndSharedChainsAreWalkedOnce) {
    // Each rule but the last has two ways to the rest of the chain: next and its false-positive
    // list. A walk without memory would double its work at each of them, 2^1999 paths in all, and
    // a recursive one would go about 2000 calls deep.
    const int n = 2000;
    image img(sizeof(vrex_rule) * (n + 8) * 2 + 1024 * 1024);
    const uint64_t root = img.alloc(sizeof(vrex_global_data));
    img.table(root);
    std::vector<uint64_t> rules(n);
    for (int i = 0; i < n; ++i) rules[i] = img.alloc(sizeof(vrex_rule));
    // Each rule's false-positive list is the tail of the chain after it.
    for (int i = 0; i + 1 < n; ++i) {
        img.put<uint64_t>(rules[i] + offsetof(vrex_rule, next), rules[i + 1]);
        const uint64_t lists = img.alloc(8);
        img.put<uint64_t>(lists, rules[i + 1]);
        img.put<uint64_t>(rules[i] + offsetof(vrex_rule, fp_set) + offsetof(vrex_fp_set, lists),
                          lists);
        img.put<int32_t>(rules[i] + offsetof(vrex_rule, fp_set) + offsetof(vrex_fp_set, count), 1);
    }
    img.put<uint64_t>(root + offsetof(vrex_global_data, rules), rules[0]);
    EXPECT_TRUE(vrex::validate_region_database(img.region()));
    // Rule 1000 was legally shared a moment ago. The link from rule 1999 back to it closes a ring
    // of 1000 rules, so the walk has to tell a ring from mere sharing.
    img.put<uint64_t>(rules[n - 1] + offsetof(vrex_rule, next), rules[n / 2]);
    EXPECT_EQ(vrex::validate_region_database(img.region()).fault, db_fault::chain);
}

// Records read in place may be shared by any number of records: item
// arrays, list arrays and texts are checked once. Records that overlap one
// another without being the same record are what a hostile image uses to
// multiply the work, and the walk's budgets refuse them.
struct sharing_case {
    const char *what;
    bool overlap;  // each rule's record starts 8 bytes (an item) after the last
    db_fault expected;
};

class ValidateSharing : public ::testing::TestWithParam<sharing_case> {};

// 2,000 rules whose suffix sets hold 120 items each, and whose names are
// 200-byte texts: one shared array and one shared text, or arrays and texts
// each starting one item (or one byte) into the previous one.
TEST_P(ValidateSharing, SharedRecordsOnceOverlappingOnesRefused) {
    // In the overlapping case the sets ask for 2000 * 120 = 240,000 item checks on an array of
    // 2120 items. With one shared array, 120 checks are enough.
    const int rules = 2000, items = 120;
    image img(rules * (sizeof(vrex_rule) + 16) + (rules + items) * 8 + rules + 4096 + 64 * 1024);
    const uint64_t root = img.alloc(sizeof(vrex_global_data));
    img.table(root);
    // 2200 characters. The last overlapping name starts at 1999 and still has 201 left, well above
    // the 32 bytes from which a text's length is remembered.
    const uint64_t path = img.text("/" + std::string(199 + rules, 'p'));
    // The last overlapping array covers items 1999 to 2118 of the 2120 allocated, so each array is
    // in range when looked at alone.
    const uint64_t array = img.alloc((rules + items) * 8);
    for (int i = 0; i < rules + items; ++i) img.pointer(array + i * 8ull, path);
    uint64_t prev = 0;
    for (int i = 0; i < rules; ++i) {
        const uint64_t r = img.alloc(sizeof(vrex_rule));
        // Counts items for the arrays and bytes for the names. Neighbouring arrays then have 119
        // items in common but different start addresses; with a shift of 0 the addresses are equal
        // and the records count as the same.
        const uint64_t shift = GetParam().overlap ? static_cast<uint64_t>(i) : 0;
        img.pointer(r + offsetof(vrex_rule, name), path + shift);
        const uint64_t set = r + offsetof(vrex_rule, param_set);
        img.pointer(set + offsetof(rev_ordered_set, items), array + 8 * shift);
        img.put<uint32_t>(set + offsetof(rev_ordered_set, count), items);
        img.put<uint32_t>(set + offsetof(rev_ordered_set, capacity), items);
        img.pointer(
            prev == 0 ? root + offsetof(vrex_global_data, rules) : prev + offsetof(vrex_rule, next),
            r);
        prev = r;
    }
    const db_check c = vrex::validate_region_database(img.region());
    EXPECT_EQ(c.fault, GetParam().expected)
        << GetParam().what << ": got " << vrex::db_fault_name(c.fault) << " at " << c.at;
}

INSTANTIATE_TEST_SUITE_P(Table, ValidateSharing,
                         ::testing::Values(sharing_case{"shared", false, db_fault::none},
                                           sharing_case{"overlapping", true, db_fault::record}),
                         [](const ::testing::TestParamInfo<sharing_case> &info) {
                             return std::string(info.param.what);
                         });

// Texts that start inside one another are scanned anew at each start: a
// hostile image that points at every byte of one long text is refused by the
// scan budget instead of costing the square of its size.
TEST(ValidateSharing, TextsStartingInsideOneAnotherAreBounded) {
    // Scanning from each of the 8000 starts to the one NUL would read 8001 + 8000 + ... + 2 bytes,
    // about 32 million. The budget, eight times the image plus 1 MiB, is under 2 million.
    const int n = 8000;
    image img(n * 8 + n + sizeof(vrex_global_data) + 4096);
    const uint64_t root = img.alloc(sizeof(vrex_global_data));
    img.table(root);
    const uint64_t text = img.text(std::string(n, 't'));
    const uint64_t array = img.alloc(n * 8ull);
    for (int i = 0; i < n; ++i) img.pointer(array + i * 8ull, text + i);
    const uint64_t set = root + offsetof(vrex_global_data, target_set);
    img.pointer(set + offsetof(rev_ordered_set, items), array);
    img.put<uint32_t>(set + offsetof(rev_ordered_set, count), n);
    img.put<uint32_t>(set + offsetof(rev_ordered_set, capacity), n);
    EXPECT_EQ(vrex::validate_region_database(img.region()).fault, db_fault::set);
}

TEST(ValidateScriptImages, ScriptListAndRuleImages) {
    image list(8192);
    const uint64_t map = list.alloc(sizeof(vrex_typed_map));
    list.table(map);
    const uint64_t base_name = list.text("wp-login");
    // Each value in this map is an 8-byte pointer to a text. It is copied as plain bytes and so
    // does not enter the image's pointer list; the eight zeros stored for "*" are a null pointer.
    std::vector<unsigned char> v(8);
    std::memcpy(v.data(), &base_name, 8);
    put_map(list, map, {{"/var/www/html/wp-login.php", v}, {"*", std::vector<unsigned char>(8, 0)}},
            2);
    EXPECT_TRUE(vrex::validate_script_list(list.region()));
    // The base-name pointer of the first entry runs out of the region.
    const uint64_t buckets = list.get<uint64_t>(map);
    // Entry 0 went into bucket 0 and entry 1 into bucket 1, so the head of bucket 0 is the node
    // with the full path. Its value field leads to the 8 bytes that hold the base name's address.
    const uint64_t node = list.get<uint64_t>(buckets);
    const uint64_t value = list.get<uint64_t>(node + offsetof(map_node, value));
    list.put<uint64_t>(value, list.end());
    EXPECT_EQ(vrex::validate_script_list(list.region()).fault, db_fault::map);

    image rules(16384);
    const uint64_t r0 = new_rule(rules, 1, "a");
    const uint64_t r1 = new_rule(rules, 2, "b");
    rules.table(r0);
    rules.put<uint64_t>(r0 + offsetof(vrex_rule, next), r1);
    put_pattern(rules, r1 + offsetof(vrex_rule, pattern), "x+y", true);
    EXPECT_TRUE(vrex::validate_script_rules(rules.region()));
    rules.put<uint64_t>(r1 + offsetof(vrex_rule, next), r0);
    EXPECT_EQ(vrex::validate_script_rules(rules.region()).fault, db_fault::chain);
}

}  // namespace

// ------------------------------------------------ compiled pattern database

#include "compiler/pd_builder.h"

namespace {

namespace pdb = vrex::build::pd;

// A small database that uses each optional part: exclude and domain lists, an exclusion, and
// separate open and rinit functions. The fault cases rely on its names and on rule 1, which needs
// eval and b64 and runs for the function eval.
pdb::Database sample_pd() {
    using namespace vrex::build::pd;
    pdb::Database db;
    db.study = true;
    db.patterns = {{"eval", "eval\\s*\\("},
                   {"b64", "base64_decode"},
                   {"shell", "(?s).*?sh\\s+-c", 0, Confirm::always}};
    db.exclude_list = {{"^/tmp/"}};
    db.domain_black_list = {{"evil\\.example$"}};
    db.groups = {{1, true, "core"}};
    db.rules = {{.id = 1, .group = 1, .name = "eval", .patterns = {"eval", "b64"}},
                {.id = 2, .group = 1, .name = "shell", .patterns = {"shell"}}};
    // The exclusion puts an entry in front of the rule in eval's list: the exclusion at 64 of the
    // function record, a terminator at 72 and the rule at 80. Fault cases patch those places by
    // number.
    db.exclusions = {{.name = "ex", .patterns = {"b64"}, .clears = "eval"}};
    db.functions = {{.name = "system", .letter = 'X', .param = {"shell"}, .rules = {2}},
                    {.name = "eval", .data = {"eval", "b64"}, .exclusions = {"ex"}, .rules = {1}}};
    db.open_function = pdb::Function{.name = "fopen", .param0 = {"eval"}, .rules = {1}};
    db.rinit_function = pdb::Function{.name = "rinit", .script = {"eval"}, .rules = {1}};
    return db;
}

// size must not exceed bytes.size(). For a size of 0 the copy's pointer may be null, so the
// validator has to decide by the length before it reads.
db_check validate_pd(const std::vector<unsigned char> &bytes, uint64_t size) {
    // A copy of exactly size bytes, so that a read past it is caught.
    std::vector<unsigned char> copy(bytes.begin(), bytes.begin() + static_cast<long>(size));
    return vrex::validate_pd_database(copy.data(), size);
}

template <class T>
void patch_at(std::vector<unsigned char> &b, uint64_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}
template <class T>
T read_at(const std::vector<unsigned char> &b, uint64_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

TEST(ValidatePd, AcceptsBuiltDatabases) {
    const pdb::Image img = pdb::build(sample_pd());
    const db_check c = validate_pd(img.bytes, img.bytes.size());
    EXPECT_TRUE(c) << vrex::db_fault_name(c.fault) << " at " << c.at;
    // A header without any function needs no bit set.
    std::vector<unsigned char> empty(sizeof(pd_header) + 8, 0);
    // Magic and version are the two fields set here. The 8 bytes behind the header, where the
    // function list begins, stay zero and end the list at once.
    patch_at<uint64_t>(empty, 0, kPdMagic);
    patch_at<uint64_t>(empty, 8, kPdVersion);
    EXPECT_TRUE(validate_pd(empty, empty.size()));
}

TEST(ValidatePd, RefusesTruncationAtEveryRecordBoundary) {
    const pdb::Image img = pdb::build(sample_pd());
    // These first cuts hit the header. The loops add the start of each record, which leaves
    // nothing of it, and points inside it: off + 31, for example, leaves a rule one byte short of
    // its 32 bytes of fixed fields.
    std::vector<uint64_t> cuts = {0, 8, sizeof(pd_header) - 1, sizeof(pd_header)};
    for (const auto &[name, off] : img.function_offsets) cuts.insert(cuts.end(), {off, off + 8});
    for (const auto &[id, off] : img.rule_offsets) cuts.insert(cuts.end(), {off, off + 31});
    for (uint64_t off : img.hs_db_offsets) cuts.insert(cuts.end(), {off, off + 104, off + 200});
    for (uint64_t off : img.confirm_offsets) cuts.insert(cuts.end(), {off, off + 20});
    cuts.push_back(img.bytes.size() - 1);
    for (uint64_t cut : cuts) EXPECT_FALSE(validate_pd(img.bytes, cut)) << "file cut at " << cut;
}

struct pd_fault {
    const char *what;
    // May lengthen the file as well as patch it: some cases append a byte so that the file ends
    // without a NUL. The image supplies the offsets as built and is passed as const.
    std::function<void(std::vector<unsigned char> &, const pdb::Image &)> apply;
    db_fault expected;  // none: accepted (an all-ones offset means none)
};

class ValidatePdFaults : public ::testing::TestWithParam<pd_fault> {};

TEST_P(ValidatePdFaults, GetTheirVerdict) {
    const pdb::Image img = pdb::build(sample_pd());
    std::vector<unsigned char> bytes = img.bytes;
    GetParam().apply(bytes, img);
    const db_check c = validate_pd(bytes, bytes.size());
    EXPECT_EQ(c.fault, GetParam().expected)
        << GetParam().what << ": got " << vrex::db_fault_name(c.fault) << " at " << c.at;
}

// An offset of all ones says that a part is absent. kOnes - 1 is therefore an ordinary offset far
// out of range, and the table uses both to show that just the one value is exempt.
constexpr uint64_t kOnes = ~uint64_t{0};

uint64_t first_exclusion(const std::vector<unsigned char> &b, const pdb::Image &img) {
    return read_at<uint64_t>(b, img.function_offsets.at("eval") + 64);
}

// Bare numbers are byte offsets of header fields, or of fields inside a record found through the
// image. Cases that expect none matter as much as the others: they catch a validator that refuses
// an absent part.
const pd_fault kPdFaults[] = {
    {"magic", [](auto &b, auto &) { patch_at<uint64_t>(b, 0, 1); }, db_fault::pd_header},
    {"version 1793", [](auto &b, auto &) { patch_at<uint64_t>(b, 8, 1793); }, db_fault::pd_header},
    {"bit set of no words", [](auto &b, auto &) { patch_at<int32_t>(b, 20, 0); },
     db_fault::pd_header},
    {"bit set larger than the file",
     [](auto &b, auto &) { patch_at<int32_t>(b, 20, static_cast<int32_t>(b.size() / 8 + 1)); },
     db_fault::pd_header},
    {"bit set of the largest int", [](auto &b, auto &) { patch_at<int32_t>(b, 20, 0x7FFFFFFF); },
     db_fault::pd_header},
    {"bit set template of all ones", [](auto &b, auto &) { patch_at<uint64_t>(b, 32, kOnes); },
     db_fault::bitset},
    {"bit set template past the end",
     [](auto &b, auto &) { patch_at<uint64_t>(b, 32, b.size() - 7); }, db_fault::bitset},
    {"confirmation table past the end",
     [](auto &b, auto &) { patch_at<uint64_t>(b, 48, b.size() - 4); }, db_fault::offset},
    {"database table of all ones (none)", [](auto &b, auto &) { patch_at<uint64_t>(b, 56, kOnes); },
     db_fault::none},
    {"database table one past the end",
     [](auto &b, auto &) { patch_at<uint64_t>(b, 56, b.size()); }, db_fault::offset},
    {"exclude database of all ones (none)",
     [](auto &b, auto &) { patch_at<uint64_t>(b, 64, kOnes); }, db_fault::none},
    {"exclude database all ones but one",
     [](auto &b, auto &) { patch_at<uint64_t>(b, 64, kOnes - 1); }, db_fault::hs_database},
    {"domain database inside another",
     [](auto &b, const pdb::Image &img) { patch_at<uint64_t>(b, 72, img.hs_db_offsets[0] + 64); },
     db_fault::hs_database},
    {"request-start record past the end",
     [](auto &b, auto &) { patch_at<uint64_t>(b, 80, b.size() - 63); }, db_fault::offset},
    {"open record of all ones (none)", [](auto &b, auto &) { patch_at<uint64_t>(b, 88, kOnes); },
     db_fault::none},
    {"function record one past the end",
     [](auto &b, auto &) { patch_at<uint64_t>(b, 96, b.size()); }, db_fault::offset},
    {"function name without its NUL",
     [](auto &b, const pdb::Image &img) {
         b.push_back('x');
         patch_at<uint64_t>(b, img.function_offsets.at("system"), b.size() - 1);
     },
     db_fault::offset},
    {"function scan database past the end",
     [](auto &b, const pdb::Image &img) {
         patch_at<uint64_t>(b, img.function_offsets.at("system") + 32, b.size() - 8);
     },
     db_fault::hs_database},
    {"scan gate's rest inside another database",
     [](auto &b, const pdb::Image &img) {
         // The gate lies directly in front of the scan database, so it is found by stepping back
         // from the offset stored at 32 of the function record.
         const uint64_t db = read_at<uint64_t>(b, img.function_offsets.at("system") + 32);
         patch_at<uint64_t>(b, db - sizeof(pd_scan_gate), img.hs_db_offsets[0] + 64);
     },
     db_fault::hs_database},
    {"scan gate's rest of all ones (none: nothing else can match)",
     [](auto &b, const pdb::Image &img) {
         const uint64_t db = read_at<uint64_t>(b, img.function_offsets.at("system") + 32);
         patch_at<uint64_t>(b, db - sizeof(pd_scan_gate), kOnes);
     },
     db_fault::none},
    {"function scan database of all ones (none)",
     [](auto &b, const pdb::Image &img) {
         patch_at<uint64_t>(b, img.function_offsets.at("system") + 32, kOnes);
     },
     db_fault::none},
    {"exclusion offset one past the end",
     [](auto &b, const pdb::Image &img) {
         patch_at<uint64_t>(b, img.function_offsets.at("eval") + 64, b.size());
     },
     db_fault::offset},
    {"exclusion bit past the bit set",
     [](auto &b, const pdb::Image &img) {
         // With n words the bits run from 0 to 64 * n - 1, so this is the first bit outside: 64
         // for a single word, 128 for two.
         patch_at<uint32_t>(b, first_exclusion(b, img),
                            static_cast<uint32_t>(img.bitset_words) * 64);
     },
     db_fault::bitset},
    {"exclusion bit negative",
     [](auto &b, const pdb::Image &img) {
         // Read as a signed 32-bit number this is negative, so a signed comparison with the upper
         // limit alone would accept it.
         patch_at<uint32_t>(b, first_exclusion(b, img), 0x80000000u);
     },
     db_fault::bitset},
    {"rule offset one past the end",
     [](auto &b, const pdb::Image &img) {
         // eval's list: one exclusion, its terminator, then the rule.
         patch_at<uint64_t>(b, img.function_offsets.at("eval") + 64 + 16, b.size());
     },
     db_fault::offset},
    {"rule mask cut by the end",
     [](auto &b, const pdb::Image &img) {
         // A rule's fixed fields end at 32, behind the name at 24. They fit exactly in the last 32
         // bytes, and the mask that follows would begin at the end of the file.
         patch_at<uint64_t>(b, img.function_offsets.at("eval") + 64 + 16, b.size() - 32);
     },
     db_fault::offset},
    {"rule group past the end",
     [](auto &b, const pdb::Image &img) {
         patch_at<uint64_t>(b, img.rule_offsets.at(1) + 16, b.size() - 4);
     },
     db_fault::offset},
    {"rule group of all ones (none)",
     [](auto &b, const pdb::Image &img) {
         patch_at<uint64_t>(b, img.rule_offsets.at(1) + 16, kOnes);
     },
     db_fault::none},
    {"group name past the end",
     [](auto &b, const pdb::Image &img) {
         const auto group = read_at<uint64_t>(b, img.rule_offsets.at(1) + 16);
         patch_at<uint64_t>(b, group + offsetof(pd_group_name, name), b.size());
     },
     db_fault::offset},
    {"group name without its NUL",
     [](auto &b, const pdb::Image &img) {
         const auto group = read_at<uint64_t>(b, img.rule_offsets.at(1) + 16);
         b.push_back('x');
         patch_at<uint64_t>(b, group + offsetof(pd_group_name, name), b.size() - 1);
     },
     db_fault::offset},
    {"group without its name flag: the name is not read",
     [](auto &b, const pdb::Image &img) {
         const auto group = read_at<uint64_t>(b, img.rule_offsets.at(1) + 16);
         patch_at<uint32_t>(b, group + offsetof(pd_group, flags), 0);
         patch_at<uint64_t>(b, group + offsetof(pd_group_name, name), kOnes - 1);
     },
     db_fault::none},
    {"rule name of all ones but one",
     [](auto &b, const pdb::Image &img) {
         patch_at<uint64_t>(b, img.rule_offsets.at(1) + 24, kOnes - 1);
     },
     db_fault::offset},
    {"Hyperscan bytecode offset outside its database",
     [](auto &b, const pdb::Image &img) {
         patch_at<uint32_t>(b, img.hs_db_offsets[0] + 36, 0x70707070u);
     },
     db_fault::hs_database},
    {"Hyperscan bytecode damaged",
     [](auto &b, const pdb::Image &img) { b[img.hs_db_offsets[0] + 300] ^= 0x01; },
     db_fault::hs_database},
    {"Hyperscan length past the file",
     [](auto &b, const pdb::Image &img) {
         patch_at<uint32_t>(b, img.hs_db_offsets[0] + 8, 0x7fffffff);
     },
     db_fault::hs_database},
    {"function record all ones but one",
     [](auto &b, auto &) { patch_at<uint64_t>(b, sizeof(pd_header), kOnes - 1); },
     db_fault::offset},
};

// Serves both tables of compiled databases, and descriptions within one table have to stay
// distinct after the replacement. The cast matters because isalnum is undefined for negative char
// values.
std::string fault_name(const ::testing::TestParamInfo<pd_fault> &info) {
    std::string name = info.param.what;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, ValidatePdFaults, ::testing::ValuesIn(kPdFaults), fault_name);

// The sample with sparse masks: 120 patterns come first, so that eval, b64
// and shell have bits in word 2 and rule 1 also needs one of word 1.
pdb::Database sparse_pd() {
    pdb::Database db = sample_pd();
    db.masks = pdb::Masks::sparse;
    std::vector<pdb::Pattern> patterns;
    for (int i = 0; i < 120; ++i)
        patterns.push_back({"w" + std::to_string(i), "word" + std::to_string(i) + "x"});
    // The order decides the bit numbers. With w100 at bit 115, w119 is at 134, so eval, b64 and
    // shell get 135, 136 and 137. 135 / 64 is 2, hence word 2, and three words hold them all.
    patterns.insert(patterns.end(), db.patterns.begin(), db.patterns.end());
    db.patterns = patterns;
    db.rules[0].patterns.push_back("w100");  // bit 115: word 1
    db.functions[1].data.push_back("w100");
    return db;
}

class ValidatePdSparseFaults : public ::testing::TestWithParam<pd_fault> {};

TEST_P(ValidatePdSparseFaults, GetTheirVerdict) {
    const pdb::Image img = pdb::build(sparse_pd());
    // The cases take word 3 as the first one outside the bit set, so the word count is pinned
    // before they run.
    ASSERT_EQ(img.bitset_words, 3);
    std::vector<unsigned char> bytes = img.bytes;
    GetParam().apply(bytes, img);
    const db_check c = validate_pd(bytes, bytes.size());
    EXPECT_EQ(c.fault, GetParam().expected)
        << GetParam().what << ": got " << vrex::db_fault_name(c.fault) << " at " << c.at;
}

// Byte offset of field `at` of rule 1's sparse mask (entry i at 16 + 16 i).
uint64_t sparse_at(const pdb::Image &img, uint64_t at) {
    // The mask follows the rule's fixed fields. Within it the entry count is at 8, and an entry
    // has its word number first and its bits 8 bytes later: entry 0 uses 16 and 24, entry 1 uses
    // 32 and 40.
    return img.rule_offsets.at(1) + sizeof(pd_rule) + at;
}

// As built, rule 1's mask has two entries, for words 1 and 2. The cases pin what entries must
// satisfy: word numbers from 1 up to the last word of the bit set, strictly ascending, each with
// at least one bit. Three words therefore allow at most two entries.
const pd_fault kPdSparseFaults[] = {
    {"as built", [](auto &, auto &) {}, db_fault::none},
    {"count of the bit set's words",
     [](auto &b, auto &img) { patch_at<uint32_t>(b, sparse_at(img, 8), 3); }, db_fault::bitset},
    {"count of all ones", [](auto &b, auto &img) { patch_at<uint32_t>(b, sparse_at(img, 8), ~0u); },
     db_fault::bitset},
    {"entry of word 0", [](auto &b, auto &img) { patch_at<uint32_t>(b, sparse_at(img, 16), 0); },
     db_fault::bitset},
    {"entry past the bit set",
     [](auto &b, auto &img) { patch_at<uint32_t>(b, sparse_at(img, 32), 3); }, db_fault::bitset},
    {"entries out of order",
     [](auto &b, auto &img) {
         // Words 1 and 2 change places. Each number is valid by itself, so it is the order that
         // has to be refused.
         patch_at<uint32_t>(b, sparse_at(img, 16), 2);
         patch_at<uint32_t>(b, sparse_at(img, 32), 1);
     },
     db_fault::bitset},
    {"the same word twice",
     [](auto &b, auto &img) { patch_at<uint32_t>(b, sparse_at(img, 16), 2); }, db_fault::bitset},
    {"entry without bits", [](auto &b, auto &img) { patch_at<uint64_t>(b, sparse_at(img, 24), 0); },
     db_fault::bitset},
    {"entries cut by the end",
     [](auto &b, const pdb::Image &img) {
         // The rule's record moved to the end of the file, its last entry outside it.
         const uint64_t rule = img.rule_offsets.at(1);
         // The 64 bytes are 32 of fixed fields, 16 ahead of the entries and 16 for entry 0. Entry
         // 1, which the count still announces, would start at the end of the file.
         const std::vector<unsigned char> rec(b.begin() + static_cast<long>(rule),
                                              b.begin() + static_cast<long>(rule + 64));
         const uint64_t moved = b.size();
         b.insert(b.end(), rec.begin(), rec.end());
         patch_at<uint64_t>(b, img.function_offsets.at("eval") + 64 + 16, moved);
     },
     db_fault::offset},
    {"fewer entries: accepted",
     [](auto &b, auto &img) { patch_at<uint32_t>(b, sparse_at(img, 8), 1); }, db_fault::none},
    {"exclusion count of all ones",
     [](auto &b, auto &img) {
         patch_at<uint32_t>(b, first_exclusion(b, img) + sizeof(pd_exclusion) + 8, ~0u);
     },
     db_fault::bitset},
};

INSTANTIATE_TEST_SUITE_P(Table, ValidatePdSparseFaults, ::testing::ValuesIn(kPdSparseFaults),
                         fault_name);

}  // namespace

// ------------------------------------------------------ truncated dump files

#include "compiler/region_builder.h"

namespace {

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put_file(const std::string &path, const std::string &bytes) {
    // The stream is a temporary that closes at the end of the statement, so the bytes have been
    // handed to the file before the loader opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Both dump files of a real database, cut at every field of their headers,
// at every relocation record, at every block of the image and at its last
// byte: the loader refuses each cut file (code 2), in both forms.
TEST(ValidateRegion, LoaderRefusesDumpFilesCutAtEveryRecordBoundary) {
    namespace rb = vrex::build::region;
    vrex::test::TempRoot root;
    rb::Database db;
    db.db_sig = 3;
    db.functions = {{"eval", 'E', 'd', 0x50}};
    db.mnemonics = {{"E", "EVAL"}};
    rb::Rule r;
    r.id = 1;
    r.name = "eval";
    r.pattern = rb::Pattern::re("eval\\s*\\(");
    db.rules = {r};
    db.groups = {{.id = 1, .name = "g", .enabled = 1, .rules = {0}}};
    {
        rb::Stage stage(root.dir());
        stage.create_lock_file();
        stage.write_database(db);
    }
    const std::string plain = file_bytes(root.path(".rules")),
                      mmapped = file_bytes(root.path(".rulesdump"));
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    vrex_free_global_copy();

    uint64_t nrelocs, size;
    // The header takes 21 bytes, with the image size at 1 and the relocation count at 13. Records
    // of 16 bytes follow, then the image: 10 records put it at 21 + 160 = 181. Neither number is
    // aligned, hence memcpy.
    std::memcpy(&size, plain.data() + 1, 8);
    std::memcpy(&nrelocs, plain.data() + 13, 8);
    const uint64_t image = 21 + 16 * nrelocs;
    // Cuts at 1, 9 and 13 lie on field boundaries, 20 and 21 on either side of completing the
    // header, and image - 1 and image on either side of completing the relocation records.
    std::vector<uint64_t> cuts = {0, 1, 9, 13, 20, 21, image - 1, image, plain.size() - 1};
    // Adding 8 cuts a record in half. The step limits the number of cuts: up to 63 records are
    // each cut, while 200 records give a step of 4 and 50 cuts.
    for (uint64_t i = 0; i < nrelocs; i += 1 + nrelocs / 64) cuts.push_back(21 + 16 * i + 8);
    // Inside the image every 16 bytes: no record of it (the smallest is a
    // 16-byte rule reference) escapes a cut.
    for (uint64_t off = 0; off < size; off += 16) cuts.push_back(image + off);

    for (uint64_t cut : cuts) {
        SCOPED_TRACE("plain dump cut at " + std::to_string(cut));
        ::unlink(root.path(".rulesdump").c_str());
        // The mmap dump has just been removed, so the loader is left with the cut file and cannot
        // fall back on the other form.
        put_file(root.path(".rules"), plain.substr(0, cut));
        EXPECT_EQ(vrex_make_global_copy(nullptr), 2);
        vrex_free_global_copy();
    }
    // The mmap dump cut anywhere: refused, and the intact plain dump is
    // loaded instead (it is not older).
    put_file(root.path(".rules"), plain);
    for (uint64_t cut : {uint64_t{0}, uint64_t{31}, uint64_t{32}, uint64_t{88}, mmapped.size() / 2,
                         mmapped.size() - 1}) {
        SCOPED_TRACE("mmap dump cut at " + std::to_string(cut));
        put_file(root.path(".rulesdump"), mmapped.substr(0, cut));
        // The cut dump is dated after the plain one, so its age gives the loader no reason to pass
        // it over; the refusal has to come from its content.
        vrex::test::set_mtime(root.path(".rules"), 1000);
        vrex::test::set_mtime(root.path(".rulesdump"), 2000);
        ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
        // The release function shows where the loaded region came from: free fits a heap copy read
        // from the plain dump, and would not fit a mapping of the cut file.
        EXPECT_EQ(db_region_release, &free);
        vrex_free_global_copy();
    }
}

}  // namespace
