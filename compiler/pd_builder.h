// Builder of compiled pattern database files (.rules.v2), in namespace
// vrex::build::pd (the region database builder has its own names in
// vrex::build).
//
// A database is described in plain C++ (Database below) and turned into the
// byte image the engine maps and uses in place:
//
//   vrex::build::pd::Database db;
//   db.patterns = {{"eval", R"(eval\s*\()"}, {"b64", "base64_decode", HS_FLAG_CASELESS}};
//   db.groups = {{1, true}};
//   db.rules = {{.id = 1001, .group = 1, .name = "eval in a parameter",
//                .patterns = {"eval"}}};
//   db.functions = {{.name = "system", .letter = 's', .param = {"eval", "b64"},
//                    .rules = {1001}}};
//   vrex::build::pd::write_file(vrex::build::pd::build(db), "/tmp/.rules.v2");
//
// What the builder does:
//
// - Every pattern gets one bit of the match bit set, from kPdFirstPatternBit
//   upward (bits 1 to 14 of word 0 are the scan's condition bits). The bit set
//   has as many 64-bit words as the bits need (at least 1), unless
//   Database::bitset_words asks for more.
// - Each non-empty per-scan pattern list of a function becomes one Hyperscan
//   block-mode database (identical lists share one). The exclude list and
//   the domain black list become the header's exclude_db and domain_db.
//   Every database is compiled by libhs and stored in its in-memory form at
//   a 64-byte aligned file offset, ready to be used where it lies once the
//   file is mapped; hs_db_table lists them all.
// - A pattern that Hyperscan cannot take exactly (or that asks for it with
//   Confirm::always) is compiled by Hyperscan in prefilter mode under an id at
//   or above first_confirmed_id, and its PCRE compiled code is stored inline
//   in a confirmation record. The engine confirms such a match by running the
//   PCRE pattern anchored at the first byte of the scanned data (whatever the
//   reported offsets), so a confirmed pattern that may match later in the
//   data should begin with something like (?s).*? — the builder does not
//   rewrite patterns.
// - Rules and exclusions require bits: their patterns' bits plus the word-0
//   condition bits they name. Their masks are stored as the bit set's words
//   or, where that is smaller (or Database::masks asks for it), sparse: word
//   0 and the other words that have bits (records.h, kPdSparseMask). A function's record flags are
//   the scans it has (data, param, script, param0, param1) plus the condition steps its rules and
//   exclusions need, OR'ed with Function::flags (unless derive_flags is false, then Function::flags
//   is written as it is).
//
// Errors (unknown names, duplicate names or ids, patterns neither Hyperscan
// nor PCRE accepts, values that do not fit the format) throw BuildError.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/records.h"

namespace vrex::build::pd {

class BuildError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The bits of the match bit set, and the default word 0 of its template,
// are those of database/records.h (kPd*).

enum class Confirm {
    automatic,  // exact in Hyperscan when it can be, else prefilter + PCRE
    always,     // always prefilter + PCRE confirmation
    never,      // exact in Hyperscan or a BuildError
};

struct Pattern {
    std::string name{};   // unique; rules, exclusions and scans refer to it
    std::string regex{};  // PCRE syntax
    unsigned flags = 0;   // HS_FLAG_CASELESS, HS_FLAG_DOTALL, HS_FLAG_MULTILINE,
                          // HS_FLAG_UTF8, HS_FLAG_UCP, HS_FLAG_ALLOWEMPTY
    Confirm confirm = Confirm::automatic;
};

// A pattern of the exclude list or the domain black list (no bit).
struct ListPattern {
    std::string regex{};
    unsigned flags = 0;
    Confirm confirm = Confirm::automatic;
};

struct Group {
    uint32_t id = 0;
    bool enabled = true;
    std::string name{};  // stored after the record when not empty (kPdGroupNamed)
};

struct Rule {
    uint32_t id = 0;
    uint32_t type = 0;
    int32_t level = 0;
    std::optional<uint32_t> group{};  // a Group id; none: the rule never takes part
    std::string name{};
    uint64_t conditions = 0;              // word-0 condition bits required
    std::vector<std::string> patterns{};  // patterns that must all have matched
};

struct Exclusion {
    std::string name{};  // unique; functions refer to it
    uint64_t conditions = 0;
    std::vector<std::string> patterns{};
    std::string clears{};    // pattern whose bit the exclusion clears, or empty
    uint32_t clear_bit = 1;  // bit cleared when clears is empty
};

struct Function {
    std::string name{};
    char letter = 0;
    uint64_t flags = 0;  // bit 0: auxiliary function set; OR'ed into the derived flags
    bool derive_flags = true;
    // Patterns per scan: subject, each parameter, script name, parameter 0, 1.
    std::vector<std::string> data{}, param{}, script{}, param0{}, param1{};
    std::vector<std::string> exclusions{};  // by name, in order
    std::vector<uint32_t> rules{};          // by id, in order
};

// How rule and exclusion masks are stored (records.h, kPdSparseMask).
enum class Masks {
    automatic,  // sparse where that is smaller than the bit set's words
    dense,      // always the bit set's words (as files written before sparse masks)
    sparse,     // always sparse
};

struct Database {
    int32_t sig = 0;
    int32_t bitset_words = 0;  // 0: as many as needed
    uint64_t template_word0 = kPdDefaultTemplateWord0;
    std::vector<Pattern> patterns{};
    std::vector<ListPattern> exclude_list{};
    std::vector<ListPattern> domain_black_list{};
    std::vector<Group> groups{};
    std::vector<Rule> rules{};
    std::vector<Exclusion> exclusions{};
    std::vector<Function> functions{};        // the header's funcs, in order
    std::optional<Function> open_function{};  // the header's open_func
    std::optional<Function> rinit_function{};
    bool study = false;             // store PCRE study data with confirmations
    bool generic_platform = false;  // compile for any x86-64, not this host
    Masks masks = Masks::automatic;
    // Precede each function's scan databases with a gate (pd_scan_gate), so
    // that a scan of bytes that no gated expression can match runs the
    // others only.
    bool scan_gates = true;
};

// The file image and where things went in it.
struct Image {
    std::vector<unsigned char> bytes;
    int32_t bitset_words = 0;
    uint32_t first_confirmed_id = 0;
    std::map<std::string, uint32_t> pattern_bits;
    std::map<std::string, bool> pattern_confirmed;
    std::map<std::string, uint64_t> function_offsets;  // funcs, open and rinit records by name
    std::map<uint32_t, uint64_t> rule_offsets;
    std::vector<uint64_t> hs_db_offsets;    // hs_db_table, in order
    std::vector<uint64_t> confirm_offsets;  // confirm_table, in order
};

Image build(const Database &db);

// Writes the image to path (through a temporary file renamed into place).
void write_file(const Image &image, const std::string &path);

}  // namespace vrex::build::pd
