// Region database builder: lays out a rules database (root object, rules,
// groups, dictionaries, indexes) inside a region with the region allocator
// and writes it as a plain dump and an mmap dump; also writes the script
// rules images and the rules whitelist files.
//
// The database is described with plain value types (Database, Rule, ...).
// Every pointer of a built image points into its own region, so images can
// be dumped and restored anywhere. Building twice in the same order at two
// addresses (a "twin" build) lets the plain-dump writer find every pointer.
//
// Everything lives in vrex::build::region (the compiled pattern database
// builder has its own Database, Rule, ... in vrex::build).
//
// Typical use:
//
//     namespace rb = vrex::build::region;
//     rb::Database db;
//     db.functions = {{"eval", 'E'}, {"system", 'X'}};
//     db.mnemonics = {{"E", "EVAL"}};
//     rb::Rule r;
//     r.id = 1001;
//     r.name = "eval of input";
//     r.pattern = rb::Pattern::re("base64_decode\\(");
//     db.rules.push_back(r);
//     db.groups.push_back({.id = 1, .name = "core", .enabled = 1, .rules = {0}});
//     rb::Stage stage("/tmp/root");   // a data root
//     stage.write_database(db);        // <root>/.rules and .rulesdump
//     stage.write_whitelist(4, {{"/var/www/a.php", {1001}}});
//     stage.release_reservations();    // before loading in this process
//
// Errors (a pattern that does not compile, a region that cannot be made, a
// file that cannot be written) throw rb::BuildError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/records.h"

namespace vrex::build::region {

class BuildError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The region has no room left (the sizing pass grows it and tries again).
class RegionFull : public BuildError {
  public:
    RegionFull() : BuildError("region full") {}
};

// ------------------------------------------------------------ descriptions

// A vrex_pcre_pattern. When regex is set it is compiled with pcre_compile
// (options) and, when study is set, studied with pcre_study (no JIT); code
// and study data are copied into the region 8-byte aligned, with a
// pcre_extra record whose study_data points at the copy.
struct Pattern {
    std::optional<std::string> text{};   // the record's text; null when unset
    std::optional<std::string> regex{};  // source compiled into code
    int options = 0;                     // PCRE compile options
    bool study = true;
    // Compile with character tables of the builder's own (pcre_maketables):
    // the stored pattern then holds a pointer into the builder process, which
    // the loader's byte-order conversion resets to the built-in tables.
    bool custom_tables = false;
    // Default: the regex's length (at least 1) when compiled, else 0.
    std::optional<int32_t> pattern_len{};

    bool operator==(const Pattern &) const = default;

    // text and regex both src.
    static Pattern re(std::string src, int options = 0);
    // A text without compiled pattern.
    static Pattern literal(std::string text);
};

// A vrex_pattern_slot: kind 1 text test (text_len defaults to the text's
// length), kind 2 pattern test, anything else empty.
struct PatternSlot {
    uint32_t kind = 0;
    std::optional<int32_t> text_len{};
    Pattern pattern{};

    bool operator==(const PatternSlot &) const = default;

    static PatternSlot text(std::string prefix);
    static PatternSlot re(std::string src, int options = 0);
};

// A vrex_script_slot: kind 1 suffix text, kind 2 pattern (compiled, not
// studied; pattern_len defaults to the regex's length).
struct ScriptSlot {
    uint32_t kind = 0;
    std::optional<std::string> text{};  // text_len is its length
    std::optional<std::string> regex{};
    int options = 0;
    std::optional<int32_t> pattern_len{};

    bool operator==(const ScriptSlot &) const = default;

    static ScriptSlot suffix(std::string text);
    static ScriptSlot re(std::string src, int options = 0);
};

struct Rule;

// One script name of a false-positive set and the chain of rules (only their
// patterns matter) listed for it.
struct FpEntry {
    std::string script{};
    std::vector<Rule> rules;  // no initializer: Rule is not complete here

    bool operator==(const FpEntry &) const;
};

// A vrex_fp_set. lists[i] belongs to the set's i-th entry (in the set's
// reversed-name order), whatever the order of entries here. count defaults
// to the number of entries; an empty set is all zero.
struct FpSet {
    std::vector<FpEntry> entries{};
    std::optional<int32_t> count{};

    bool operator==(const FpSet &) const = default;
};

// Every field of vrex_rule; lengths of texts are taken from the texts.
struct Rule {
    uint64_t id = 0;
    std::optional<std::string> name{};
    Pattern pattern{};
    uint32_t mark_mode = 0;
    PatternSlot param_slot{};
    PatternSlot param0_slot{};
    PatternSlot param1_slot{};
    std::optional<std::string> param_suffix{};
    ScriptSlot script_slot{};
    uint32_t mail_heuristic = 0;
    int32_t level = 0;
    // Keys of the function_names map; the map pointer is null when unset.
    std::optional<std::vector<std::string>> function_names{};
    uint32_t use_function_names = 0;
    uint32_t type = 0;
    uint32_t danger_mode = 0;
    uint32_t use_param_set = 0;
    std::vector<std::string> param_set{};  // reverse ordered set, capacity = size
    FpSet fp_set{};
    int32_t flags = 0;
    uint8_t first_byte = 0;
    std::optional<std::string> prefix{};
    uint32_t match_mode = 0;
    // Stored lengths in place of the texts' own (a length beside a null
    // text, as a damaged or foreign image may hold).
    std::optional<uint64_t> param_suffix_length{};
    std::optional<uint64_t> prefix_length{};

    bool operator==(const Rule &) const = default;
};

// A vrex_rule_group. Its references go first to rules (indexes into
// Database::rules, the root chain), then to own_rules, which are reachable
// only through this group.
struct Group {
    int32_t id = 0;
    std::optional<std::string> name{};
    uint32_t enabled = 0;
    std::vector<std::size_t> rules{};
    std::vector<Rule> own_rules{};
};

// A vrex_param_pattern of the root's param_patterns chain.
struct ParamPattern {
    std::string regex{};
    int options = 0;
    bool study = true;
    bool custom_tables = false;  // as in Pattern
    uint32_t rce = 0;
    std::optional<int32_t> pattern_len{};  // default: regex length, at least 1
};

// A func_dict entry: the three info bytes, mnemonic letter first.
struct Function {
    std::string name{};
    char letter = 0;
    uint8_t info1 = '0';
    uint8_t info2 = 0x30;
};

// A mnemo_dict entry: a one-character key and the mnemonic's name.
struct Mnemonic {
    std::string key{};
    std::string name{};
};

// What slot 0 of the image holds.
enum class RootSlot {
    root,      // the root object
    null,      // a pointer table whose slot 0 is null
    no_table,  // no pointer table at all
};

struct Database {
    std::vector<ParamPattern> param_patterns{};  // chain in this order
    std::vector<Function> functions{};           // inserted in this order
    std::vector<Mnemonic> mnemonics{};
    std::vector<std::string> aux_functions{};
    std::vector<std::string> domains{};
    std::vector<Rule> rules{};    // the root's rules chain
    std::vector<Group> groups{};  // the groups chain
    FpSet fp_index{};
    int64_t db_sig = 0;
    std::vector<std::string> targets{};  // target_set
    RootSlot root = RootSlot::root;
};

// ------------------------------------------------------------ region layout

// Allocation inside one initialised region. Every allocation is zeroed; a
// region without room throws RegionFull.
//
// Records the engine only reads are stored once per content and shared by
// every record that uses them: texts (str), reverse ordered sets (their item
// arrays and entry texts) and false-positive sets (set, list array and the
// rules of the lists).
class Arena {
  public:
    explicit Arena(void *region);
    ~Arena();
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    void *region() const { return region_; }
    void *alloc(uint64_t n);
    void *alloc_aligned(uint64_t n, uint64_t align = 8);
    char *str(std::string_view s);  // NUL-terminated copy
    template <typename T>
    T *make() {
        return static_cast<T *>(alloc(sizeof(T)));
    }

    // A map inside the region: entries are inserted into a heap map in the
    // given order to obtain the string map's own bucket and chain order, and
    // that structure is copied node by node. Values are copied as given.
    void fill_map(string_map *map,
                  const std::vector<std::pair<std::string, std::vector<unsigned char>>> &entries);
    // A reverse ordered set with capacity = number of distinct items.
    void fill_set(rev_ordered_set *set, const std::vector<std::string> &items);
    void fill_pattern(vrex_pcre_pattern *out, const Pattern &p);
    void fill_fp_set(vrex_fp_set *out, const FpSet &set);
    // A rule record (next is null).
    vrex_rule *rule(const Rule &r);
    // A chain of rules linked by next in vector order; null when empty.
    vrex_rule *chain(const std::vector<Rule> &rules);

  private:
    struct Shared;
    void *region_;
    std::unique_ptr<Shared> shared_;
};

// Builds the whole database in the arena's region and returns its root
// object (it does not touch the pointer table).
vrex_global_data *build_database(Arena &arena, const Database &db);

// Fills a region and returns what slot 0 is to hold.
using ImageContent = std::function<void *(Arena &)>;

// Builds content in a region sized to fit (a sizing pass, then two twin
// builds), gives it a pointer table of pointer_slots slots (0: none) with
// slot 0 set to the content's result, writes the plain dump to plain_path
// (brp_dump_area with BRP_DUMP_KEY) and, when mmap_path is not empty, the
// mmap dump made from it (brp_create_mmap_dump). Both are written under
// temporary names and renamed into place, the plain dump first.
void write_image(const ImageContent &content, const std::string &plain_path,
                 const std::string &mmap_path, uint32_t pointer_slots = 1);

// ------------------------------------------------------------ whitelist files

// One whitelist record. Version 3: the name fills its 4096-byte field (a
// name of 4096 bytes or more is cut there and has no NUL); at most 32 ids.
// Version 4: the name field is field_len bytes (default: the name and its
// NUL; a shorter field cuts the name), at most 255 ids.
struct WhitelistRecord {
    std::string name{};
    std::vector<uint32_t> ids{};
    std::optional<uint16_t> field_len{};
};

// The bytes of a whitelist file of the given version (3 and 4 have records;
// any other version is written as the bare version word).
std::string whitelist_bytes(uint32_t version, const std::vector<WhitelistRecord> &records);

// ------------------------------------------------------------ a data root

enum class Location {
    a,  // <root>sigs/PA_RULES_VERSION/
    b,  // <root>
};

struct Forms {
    bool plain = true;
    bool mmap = true;
};

// An entry of the script list: a script name (or "*") and the base name of
// its rule files (null when unset).
struct ScriptListEntry {
    std::string script{};
    std::optional<std::string> base{};
};

// Writes database files into a data root directory (created when missing).
// Every file is written under a temporary name and renamed into place; images
// are renamed while the stage holds the write lock of the root's lock file
// (when it exists), the producer's side of the loaders' read lock, and the
// plain dump goes first, so that a loader never pairs a new plain dump with
// an older mmap dump of other contents.
//
// Address ranges held mapped (PROT_NONE), each under the path of the mmap
// dump that records it, until released or destroyed.
class Reservations {
  public:
    Reservations() = default;
    ~Reservations() { release(); }
    Reservations(Reservations &&other) noexcept;
    Reservations &operator=(Reservations &&other) noexcept;
    Reservations(const Reservations &) = delete;
    Reservations &operator=(const Reservations &) = delete;

    // Reserves the range the mmap dump at mmap_path records, under the name
    // held_as (mmap_path when empty); false when the file records none or
    // the range is in use. Nothing is allocated before the range is mapped.
    bool hold(const std::string &mmap_path, std::string_view held_as = {});
    // Takes over every range of other.
    void adopt(Reservations &&other);
    // The range of one dump, moved out into a Reservations of its own.
    Reservations take(std::string_view mmap_path);
    bool holds(std::string_view mmap_path) const;
    // The range of one dump, the range that starts at at, or all of them.
    void release(std::string_view mmap_path);
    void release_at(const void *at) noexcept;
    void release();

  private:
    struct Range {
        std::string path;
        void *at;
        std::size_t len;
    };
    std::vector<Range> ranges_{};
};

// An mmap dump records the address at which its maker mapped it; a stage
// keeps each recorded range reserved (PROT_NONE) while it writes, so that
// every mmap dump of the stage gets its own address. Release the
// reservations (release_reservations, or the destructor) before loading the
// images in the same process. A freed range is where the process's next
// mapping tends to land (under the sanitizers the allocator maps at moments
// of its own), and a dump whose address is taken is restored from its plain
// dump: a test that needs the mmap form takes the reservations over
// (take_reservations) and releases each one just before its load.
class Stage {
  public:
    explicit Stage(std::string root);
    ~Stage();
    Stage(const Stage &) = delete;
    Stage &operator=(const Stage &) = delete;

    const std::string &root() const { return root_; }
    // root + rel; rel has no leading '/'.
    std::string path(std::string_view rel) const;

    // .rules / .rulesdump of a location.
    void write_database(const Database &db, Location loc = Location::b, Forms forms = {});
    // phpkestrel.compiled.rules/autorules.slist / .slistdump
    void write_script_list(const std::vector<ScriptListEntry> &entries, Forms forms = {});
    // phpkestrel.compiled.rules/<base>.srule / .sruledump; slot 0 is the
    // first rule of the chain (null for an empty chain).
    void write_script_rules(const std::string &base, const std::vector<Rule> &rules,
                            Forms forms = {});
    // rules_whitelist, or applications/<app>_rules_whitelist when app is set.
    void write_whitelist(uint32_t version, const std::vector<WhitelistRecord> &records,
                         const std::optional<std::string> &app = std::nullopt);
    // .vrex-lock, when missing (an existing one is left as it is)
    void create_lock_file();
    // Writes bytes to root + rel, creating parent directories.
    void write_file(std::string_view rel, std::string_view bytes);

    // Any image: the plain dump at rel_plain, the mmap dump at rel_mmap
    // (skipped when empty).
    void write_image(const ImageContent &content, std::string_view rel_plain,
                     std::string_view rel_mmap, uint32_t pointer_slots = 1);

    void release_reservations() { reserved_.release(); }
    Reservations take_reservations() { return std::move(reserved_); }

  private:
    // Builds an image under temporary names, then, holding the write lock of
    // the lock file when it exists, renames the chosen forms into place (and
    // removes the forms not written).
    void publish(const ImageContent &content, const std::string &rel_plain,
                 const std::string &rel_mmap, uint32_t pointer_slots, Forms forms);

    std::string root_{};
    Reservations reserved_{};
};

}  // namespace vrex::build::region
