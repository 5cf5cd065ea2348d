/*
 * Turns a Database description into one byte image whose records refer to each other by file
 * offset. Patterns are first tried against Hyperscan and given bits and ids. The image is then
 * laid out in dependency order: reserved header, template, confirmations, groups, exclusions,
 * rules, functions with their scan databases, lists and the database table. Later parts embed the
 * bits and offsets fixed by earlier ones, and the header is patched in last. One Compiler holds
 * the shared state of a single run; write_file then adds the checksum and moves the bytes into
 * place.
 */
#include "compiler/pd_builder.h"

#include <hs/hs.h>
#include <pcre.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <utility>

#include "compiler/pd_scan_gate.h"
#include "database/pd_checksum.h"
#include "database/records.h"

namespace vrex::build::pd {
namespace {

constexpr size_t kHsAlign = 64;  // file offset of every Hyperscan database
constexpr size_t kRecordAlign = 8;
// Bit ids are u32, and confirmed ids start after the bit set.
constexpr int kMaxBitsetWords = 1 << 25;

// Growing file image with aligned appends and in-place patching.
class Writer {
  public:
    // Rounds the size up to a multiple of a and zero-fills the gap: 13 bytes with a = 8 become (13
    // + 7) / 8 * 8 = 16.
    uint64_t align(size_t a) {
        bytes_.resize((bytes_.size() + a - 1) / a * a, 0);
        return bytes_.size();
    }
    // Returns the offset of n zeroed bytes. Callers hold offsets rather than pointers, because
    // later growth can reallocate bytes_ and leave a pointer from at() dangling.
    uint64_t reserve(size_t n, size_t a = kRecordAlign) {
        const uint64_t off = align(a);
        bytes_.resize(bytes_.size() + n, 0);
        return off;
    }
    // An empty append still aligns and returns the resulting end; the size check keeps memcpy away
    // from a source that may be null.
    uint64_t append(const void *p, size_t n, size_t a = kRecordAlign) {
        const uint64_t off = reserve(n, a);
        if (n != 0) std::memcpy(bytes_.data() + off, p, n);
        return off;
    }
    // The terminating NUL is stored too. Alignment 1 packs strings tightly; the next aligned
    // append supplies the padding.
    uint64_t append_string(const std::string &s) { return append(s.c_str(), s.size() + 1, 1); }
    template <class T>
    void put(uint64_t off, const T &v) {
        std::memcpy(bytes_.data() + off, &v, sizeof v);
    }
    unsigned char *at(uint64_t off) { return bytes_.data() + off; }
    std::vector<unsigned char> take() { return std::move(bytes_); }

  private:
    std::vector<unsigned char> bytes_;
};

struct HsDatabaseDeleter {
    void operator()(hs_database_t *db) const { hs_free_database(db); }
};
using hs_db_ptr = std::unique_ptr<hs_database_t, HsDatabaseDeleter>;

// For memory of the malloc family: the serialised database and the aligned buffer in
// store_database.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

struct PcreDeleter {
    void operator()(pcre *re) const { pcre_free(re); }
};

// An expression as it goes into one Hyperscan database.
struct Expression {
    std::string regex;
    unsigned flags;
    unsigned id;
};

// A pattern with its placement: exact (id = its bit) or confirmed.
struct Placed {
    std::string regex;
    unsigned flags = 0;
    bool confirmed = false;
    // The id Hyperscan reports on a match: the bit for an exact named pattern, first_confirmed +
    // confirm_index for a confirmed one. Exact list entries keep 0.
    unsigned hs_id = 0;
    uint32_t bit = 0;  // named patterns
    // Position in confirm_order_ and so in the confirmation table; meaningful only when confirmed
    // is set.
    size_t confirm_index = 0;
};

// Good for one run() only, which moves the bytes and the image out. It keeps a reference to the
// Database and pointers to its rules and exclusions, so the Database must outlive it.
class Compiler {
  public:
    explicit Compiler(const Database &db) : db_(db) {
        if (db.generic_platform) {
            // A zeroed platform asks Hyperscan for generic tuning without optional CPU features.
            // Otherwise platform_ptr_ stays null, which targets the building host.
            platform_ = hs_platform_info_t{};
            platform_ptr_ = &platform_;
        }
    }

    Image run();

  private:
    bool hs_accepts(const std::string &regex, unsigned flags, std::string *error) const;
    Placed place(const std::string &what, const std::string &regex, unsigned flags,
                 Confirm confirm);
    hs_db_ptr compile(const std::vector<Expression> &exprs, const std::string &what) const;
    uint64_t store_database(const std::vector<Expression> &exprs, const std::string &what,
                            pd_scan_gate *gate = nullptr);
    uint64_t scan_database(const std::vector<std::string> &names, const std::string &what);
    uint64_t list_database(const std::vector<Placed> &list, const std::string &what);
    void write_confirmations(const std::vector<const Placed *> &confirmed);
    uint64_t write_record(const void *rec, size_t rec_size, size_t flags_at, uint64_t conditions,
                          const std::vector<std::string> &patterns, const std::string &what);
    uint64_t write_function(const Function &f);
    const Placed &pattern(const std::string &name, const std::string &what) const;

    const Database &db_;
    hs_platform_info_t platform_{};
    // May point at platform_ in this same object, so a copied Compiler would still refer to the
    // source object's member.
    const hs_platform_info_t *platform_ptr_ = nullptr;
    Writer w_;
    Image image_;
    std::map<std::string, Placed> named_;
    std::vector<Placed> exclude_list_, domain_list_;
    // Holds addresses of elements in named_, exclude_list_ and domain_list_; once ids are
    // assigned, those vectors must not grow.
    std::vector<const Placed *> confirm_order_;
    // Keyed by the list as given, so {a, b} and {b, a} get separate databases.
    std::map<std::vector<std::string>, uint64_t> scan_dbs_;
    std::map<uint32_t, uint64_t> group_offsets_;
    std::map<std::string, uint64_t> exclusion_offsets_;
    std::map<std::string, const Exclusion *> exclusions_;
    std::map<uint32_t, const Rule *> rules_;
    int32_t words_ = 1;
};

// Carries over the flags that change what the expression matches. HS_FLAG_SINGLEMATCH and
// HS_FLAG_PREFILTER only steer Hyperscan and are dropped.
unsigned pcre_options(unsigned hs_flags) {
    unsigned o = 0;
    if (hs_flags & HS_FLAG_CASELESS) o |= PCRE_CASELESS;
    if (hs_flags & HS_FLAG_DOTALL) o |= PCRE_DOTALL;
    if (hs_flags & HS_FLAG_MULTILINE) o |= PCRE_MULTILINE;
    if (hs_flags & HS_FLAG_UTF8) o |= PCRE_UTF8;
    if (hs_flags & HS_FLAG_UCP) o |= PCRE_UCP;
    return o;
}

// A trial compile whose result is thrown away. It uses the mode and platform of the final compile,
// so an expression is judged under the conditions it will meet there; compile() still checks the
// whole set.
bool Compiler::hs_accepts(const std::string &regex, unsigned flags, std::string *error) const {
    hs_database_t *out = nullptr;
    hs_compile_error_t *err = nullptr;
    if (hs_compile(regex.c_str(), flags, HS_MODE_BLOCK, platform_ptr_, &out, &err) == HS_SUCCESS) {
        hs_free_database(out);
        return true;
    }
    if (error != nullptr) *error = err != nullptr ? err->message : "unknown error";
    hs_free_compile_error(err);
    return false;
}

// Tries an exact compile first, unless confirmation is forced, and falls back to prefilter mode,
// in which Hyperscan may report matches that PCRE then has to reject. The result has no bit or id
// yet; run() assigns them.
Placed Compiler::place(const std::string &what, const std::string &regex, unsigned flags,
                       Confirm confirm) {
    Placed p;
    p.regex = regex;
    // A match is kept as a single bit, so one report per expression and scan is enough.
    p.flags = flags | HS_FLAG_SINGLEMATCH;
    std::string error;
    if (confirm != Confirm::always && hs_accepts(regex, p.flags, &error)) return p;
    // Confirm::never gets here only after the exact attempt failed, so error holds Hyperscan's
    // reason.
    if (confirm == Confirm::never)
        throw BuildError(what + ": Hyperscan cannot take it exactly: " + error);
    p.flags |= HS_FLAG_PREFILTER;
    if (!hs_accepts(regex, p.flags, &error))
        throw BuildError(what + ": Hyperscan refuses it even as a prefilter: " + error);
    p.confirmed = true;
    return p;
}

// The C arrays borrow the strings of exprs, which outlive the call. hs_compile_multi rejects an
// empty set, so callers deal with empty lists beforehand.
hs_db_ptr Compiler::compile(const std::vector<Expression> &exprs, const std::string &what) const {
    std::vector<const char *> regexes;
    std::vector<unsigned> flags, ids;
    for (const Expression &e : exprs) {
        regexes.push_back(e.regex.c_str());
        flags.push_back(e.flags);
        ids.push_back(e.id);
    }
    hs_database_t *out = nullptr;
    hs_compile_error_t *err = nullptr;
    if (hs_compile_multi(regexes.data(), flags.data(), ids.data(),
                         static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK, platform_ptr_, &out,
                         &err) != HS_SUCCESS) {
        std::string msg = what + ": " + (err != nullptr ? err->message : "compile error");
        hs_free_compile_error(err);
        throw BuildError(msg);
    }
    return hs_db_ptr(out);
}

// Compiles exprs and stores the database's in-memory form at a 64-byte
// aligned offset. The in-memory form depends on its address modulo 64, so
// it is made in a 64-byte aligned buffer and copied to an offset that the
// mapping (page aligned) puts at an address with the same remainder.
// With a gate, the gate is written right before the database, ending where
// it starts; a gate whose rest_db is none stands for the database itself.
uint64_t Compiler::store_database(const std::vector<Expression> &exprs, const std::string &what,
                                  pd_scan_gate *gate) {
    hs_db_ptr db = compile(exprs, what);
    char *ser = nullptr;
    size_t ser_len = 0;
    if (hs_serialize_database(db.get(), &ser, &ser_len) != HS_SUCCESS)
        throw BuildError(what + ": cannot serialise the Hyperscan database");
    std::unique_ptr<char, FreeDeleter> ser_owner(ser);
    size_t mem_len = 0;
    if (hs_serialized_database_size(ser, ser_len, &mem_len) != HS_SUCCESS)
        throw BuildError(what + ": bad serialised Hyperscan database");
    // aligned_alloc wants a size that is a multiple of the alignment: 1000 bytes become 1063 / 64
    // * 64 = 1024.
    const size_t buf_len = (mem_len + kHsAlign - 1) / kHsAlign * kHsAlign;
    std::unique_ptr<void, FreeDeleter> buf(std::aligned_alloc(kHsAlign, buf_len));
    if (!buf) throw std::bad_alloc();
    auto *mem = static_cast<hs_database_t *>(buf.get());
    if (hs_deserialize_database_at(ser, ser_len, mem) != HS_SUCCESS)
        throw BuildError(what + ": cannot place the Hyperscan database");
    // The size is read back from the placed database, as this is the number of bytes copied into
    // the image.
    size_t placed_len = 0;
    if (hs_database_size(mem, &placed_len) != HS_SUCCESS || placed_len > buf_len)
        throw BuildError(what + ": bad in-memory Hyperscan database");
    uint64_t db_at = 0;
    if (gate != nullptr) {
        // Finds the first 64-byte boundary that leaves room for the gate. With from = 1000 and a
        // gate of, say, 264 bytes, (1264 + 63) / 64 * 64 gives 1280; 16 zero bytes come first and
        // the gate fills 1016 up to 1280.
        const uint64_t from = w_.align(kRecordAlign);
        db_at = (from + sizeof *gate + kHsAlign - 1) / kHsAlign * kHsAlign;
        // Must happen before the gate is copied into the image, and only now is the database's own
        // offset known.
        if (gate->rest_db == kPdNone) gate->rest_db = db_at;
        w_.reserve(db_at - sizeof *gate - from, 1);
        w_.append(gate, sizeof *gate);
    }
    const uint64_t off = w_.append(buf.get(), placed_len, kHsAlign);
    // Fires if the gate's size is not a multiple of 8: append would then pad in front of it and
    // push the database to the next 64-byte boundary.
    if (gate != nullptr && off != db_at) throw BuildError(what + ": misplaced scan gate");
    // Every stored database is recorded here, ungated parts included, and run() writes the list
    // out as the database table.
    image_.hs_db_offsets.push_back(off);
    return off;
}

const Placed &Compiler::pattern(const std::string &name, const std::string &what) const {
    auto it = named_.find(name);
    if (it == named_.end()) throw BuildError(what + ": unknown pattern '" + name + "'");
    return it->second;
}

// Returns the offset of the database for a name list, building it on first use. An empty list
// gives 0, which cannot be a real database because the header lies at offset 0.
uint64_t Compiler::scan_database(const std::vector<std::string> &names, const std::string &what) {
    if (names.empty()) return 0;
    if (auto it = scan_dbs_.find(names); it != scan_dbs_.end()) return it->second;
    std::vector<Expression> exprs;
    std::set<std::string> seen;
    for (const std::string &n : names) {
        // A name listed twice adds its expression once; the cache key still holds the full list.
        if (!seen.insert(n).second) continue;
        const Placed &p = pattern(n, what);
        exprs.push_back({p.regex, p.flags, p.hs_id});
    }
    if (!db_.scan_gates) {
        const uint64_t off = store_database(exprs, what);
        scan_dbs_.emplace(names, off);
        return off;
    }
    // The expressions that a few seldom-seen bytes gate, and the rest: a scan
    // of bytes holding none of the gate's bytes runs the rest only.
    pd_scan_gate gate{};
    std::vector<Expression> rest;
    bool gated = false;
    for (const Expression &e : exprs) {
        const std::optional<ByteSet> needs = needed_bytes(e.regex, e.flags);
        // An expression stays ungated when no byte set is known for it or its set is not worth a
        // gate.
        if (!needs || !worth_gating(*needs)) {
            rest.push_back(e);
            continue;
        }
        gated = true;
        // The gate is the union of the sets. If one expression needs '(' and another '<', a scan
        // holding either byte has to run the full database.
        for (std::size_t b = 0; b < 256; ++b)
            if ((*needs)[b]) gate.needs[b] = 1;
    }
    // Stored before the full database, so that its offset is known when the gate is written. With
    // three expressions: none gated gives kPdNone, which store_database replaces by the full
    // database's offset; all gated gives 0; one gated stores the other two as a database of their
    // own, under unchanged ids.
    gate.rest_db = !gated         ? kPdNone  // the database itself: the gate passes nothing
                   : rest.empty() ? 0        // nothing else can match
                                  : store_database(rest, what + " (ungated part)");
    const uint64_t off = store_database(exprs, what, &gate);
    scan_dbs_.emplace(names, off);
    return off;
}

// Exact entries all report id 0, as they have no bit to tell them apart; confirmed ones have
// distinct ids that lead to their PCRE records. List databases get no gate and are not shared.
uint64_t Compiler::list_database(const std::vector<Placed> &list, const std::string &what) {
    if (list.empty()) return 0;
    std::vector<Expression> exprs;
    for (const Placed &p : list) exprs.push_back({p.regex, p.flags, p.hs_id});
    return store_database(exprs, what);
}

// Writes one record per confirmed pattern in the order given, so record i belongs to id
// first_confirmed + i. With two words, first_confirmed is 128 and id 130 is record 2.
void Compiler::write_confirmations(const std::vector<const Placed *> &confirmed) {
    std::vector<uint64_t> records;
    for (const Placed *p : confirmed) {
        int errcode = 0;
        const char *err = nullptr;
        int erroff = 0;
        // The null table pointer selects PCRE's built-in character tables, so the stored code does
        // not depend on tables of this process.
        std::unique_ptr<pcre, PcreDeleter> re(
            pcre_compile2(p->regex.c_str(), static_cast<int>(pcre_options(p->flags)), &errcode,
                          &err, &erroff, nullptr));
        if (!re)
            throw BuildError("PCRE refuses '" + p->regex + "': " + (err ? err : "error") + " at " +
                             std::to_string(erroff));
        size_t code_len = 0;
        pcre_fullinfo(re.get(), nullptr, PCRE_INFO_SIZE, &code_len);

        // Stays 0 when studying is off or pcre_study finds nothing to add. The study data goes in
        // ahead of the record, which needs its offset.
        uint64_t study_off = 0;
        if (db_.study) {
            pcre_extra *extra = pcre_study(re.get(), 0, &err);
            if (extra != nullptr) {
                size_t study_len = 0;
                pcre_fullinfo(re.get(), extra, PCRE_INFO_STUDYSIZE, &study_len);
                // Only the data block is stored; the pcre_extra around it holds pointers of this
                // process.
                if ((extra->flags & PCRE_EXTRA_STUDY_DATA) && study_len != 0)
                    study_off = w_.append(extra->study_data, study_len);
                pcre_free_study(extra);
            }
        }
        // The text follows the code, so that an engine can compile it again
        // (a quick form with JIT code, kept only where it reproduces the code).
        const std::string &text = p->regex;
        // A text with an embedded NUL could not be read back as a C string, so it is left out and
        // text_len is 0. A six-character regex has text_len 6 and takes 7 bytes.
        const bool with_text = text.size() < UINT32_MAX && text.find('\0') == std::string::npos;
        const uint64_t text_bytes = with_text ? text.size() + 1 : 0;
        const uint64_t off = w_.reserve(sizeof(pd_confirm_record) + code_len + text_bytes);
        pd_confirm_record rec{};
        // List entries have no bit and store 0.
        rec.id = p->bit;
        rec.text_len = with_text ? static_cast<uint32_t>(text.size()) : 0;
        rec.extra = study_off;
        std::memcpy(w_.at(off), &rec, sizeof rec);
        // PCRE's compiled code is one relocatable block, so a plain copy of code_len bytes is
        // enough.
        std::memcpy(w_.at(off + sizeof rec), re.get(), code_len);
        if (with_text) std::memcpy(w_.at(off + sizeof rec + code_len), text.c_str(), text_bytes);
        records.push_back(off);
    }
    image_.confirm_offsets = records;
}

// Writes a rule or exclusion record (rec_size bytes, its u32 flags at
// flags_at) followed by its mask: the bit set's words, or a sparse mask
// (kPdSparseMask) when the database asks for one or, by default, when it is
// the smaller of the two.
uint64_t Compiler::write_record(const void *rec, size_t rec_size, size_t flags_at,
                                uint64_t conditions, const std::vector<std::string> &patterns,
                                const std::string &what) {
    std::vector<pd_mask_word> entries;  // words beyond word 0, ascending
    for (const std::string &n : patterns) {
        // Bit 20 goes straight into word 0, together with the conditions. Bit 130 is bit 2 of word
        // 2, giving the entry {2, 0, 4}.
        const uint32_t bit = pattern(n, what).bit;
        const uint64_t b = uint64_t{1} << (bit % 64);
        if (bit < 64) {
            conditions |= b;
            continue;
        }
        // Keeps one entry per word in ascending order: bits 130 and 131 merge into a single entry
        // for word 2 with bits 12.
        const auto at =
            std::lower_bound(entries.begin(), entries.end(), bit / 64,
                             [](const pd_mask_word &e, uint32_t word) { return e.word < word; });
        if (at != entries.end() && at->word == bit / 64)
            at->bits |= b;
        else
            entries.insert(at, pd_mask_word{bit / 64, 0, b});
    }
    // Sizes in bytes. Under Masks::automatic a tie goes to the dense form.
    const uint64_t dense = static_cast<uint64_t>(words_) * 8;
    const uint64_t sparse = sizeof(pd_sparse_mask) + entries.size() * sizeof(pd_mask_word);
    const bool use_sparse =
        db_.masks == Masks::sparse || (db_.masks == Masks::automatic && sparse < dense);
    // Record and mask are reserved as one block, since the mask is found directly behind the
    // record.
    const uint64_t off = w_.reserve(rec_size + (use_sparse ? sparse : dense));
    std::memcpy(w_.at(off), rec, rec_size);
    unsigned char *mask = w_.at(off + rec_size);
    if (use_sparse) {
        // The flag is set in the stored copy, through flags_at, because this method sees rules and
        // exclusions only as raw bytes. The caller's record stays unchanged.
        uint32_t flags;
        std::memcpy(&flags, w_.at(off + flags_at), sizeof flags);
        flags |= kPdSparseMask;
        std::memcpy(w_.at(off + flags_at), &flags, sizeof flags);
        pd_sparse_mask head{};
        head.word0 = conditions;
        head.count = static_cast<uint32_t>(entries.size());
        std::memcpy(mask, &head, sizeof head);
        if (!entries.empty())
            std::memcpy(mask + sizeof head, entries.data(), entries.size() * sizeof entries[0]);
    } else {
        std::memcpy(mask, &conditions, sizeof conditions);
        // Words without an entry keep the zeros from reserve(). Each e.word is below words_,
        // because run() sizes the bit set to hold the highest pattern bit.
        for (const pd_mask_word &e : entries)
            std::memcpy(mask + 8 * uint64_t{e.word}, &e.bits, sizeof e.bits);
    }
    return off;
}

// Needs the exclusions and rules to be written already, as it stores their offsets. The name and
// scan databases go in first, then the record with both offset lists directly behind it: two
// exclusions and one rule give E1 E2 0 R1 0, 40 bytes.
uint64_t Compiler::write_function(const Function &f) {
    const std::string what = "function '" + f.name + "'";
    pd_func_record rec{};
    rec.name = f.name.empty() ? 0 : w_.append_string(f.name);
    rec.letter = static_cast<int8_t>(f.letter);
    rec.data_db = scan_database(f.data, what + " data");
    rec.param_db = scan_database(f.param, what + " param");
    rec.script_db = scan_database(f.script, what + " script");
    rec.param0_db = scan_database(f.param0, what + " param0");
    rec.param1_db = scan_database(f.param1, what + " param1");

    uint64_t derived = 0;
    if (!f.data.empty()) derived |= kPdScanData;
    if (!f.param.empty()) derived |= kPdScanParams;
    if (!f.script.empty()) derived |= kPdScanScript;
    if (!f.param0.empty()) derived |= kPdScanParam0;
    if (!f.param1.empty()) derived |= kPdScanParam1;

    std::vector<uint64_t> lists;
    for (const std::string &n : f.exclusions) {
        auto it = exclusion_offsets_.find(n);
        if (it == exclusion_offsets_.end())
            throw BuildError(what + ": unknown exclusion '" + n + "'");
        lists.push_back(it->second);
        // Only the condition bits within kPdConditionSteps reach the function's flags. The at()
        // finds its entry, since both maps are filled from the same exclusions.
        derived |= exclusions_.at(n)->conditions & kPdConditionSteps;
    }
    // Zero ends a list, and no record can have offset 0. Both terminators are written even for
    // empty lists, so the rules can be found after the first.
    lists.push_back(0);
    for (uint32_t id : f.rules) {
        auto it = image_.rule_offsets.find(id);
        if (it == image_.rule_offsets.end())
            throw BuildError(what + ": unknown rule " + std::to_string(id));
        lists.push_back(it->second);
        derived |= rules_.at(id)->conditions & kPdConditionSteps;
    }
    lists.push_back(0);
    rec.flags = f.derive_flags ? (f.flags | derived) : f.flags;

    const uint64_t off = w_.reserve(sizeof rec + lists.size() * 8);
    std::memcpy(w_.at(off), &rec, sizeof rec);
    std::memcpy(w_.at(off + sizeof rec), lists.data(), lists.size() * 8);
    // Functions that share a name are all written, but this map keeps the offset of the last.
    image_.function_offsets[f.name] = off;
    return off;
}

// Whatever fixes bits and ids comes before the first write, because confirmation records, masks
// and scan databases embed them.
Image Compiler::run() {
    // Names, ids and bits.
    uint32_t next_bit = kPdFirstPatternBit;
    std::vector<std::string> order;
    for (const Pattern &p : db_.patterns) {
        if (named_.count(p.name) != 0) throw BuildError("duplicate pattern '" + p.name + "'");
        Placed placed = place("pattern '" + p.name + "'", p.regex, p.flags, p.confirm);
        // Bits follow the order of Database::patterns, so inserting a pattern shifts those after
        // it.
        placed.bit = next_bit++;
        named_.emplace(p.name, std::move(placed));
        order.push_back(p.name);
    }
    // next_bit is one past the last used bit: 64 gives 127 / 64 = 1 word, 65 gives 128 / 64 = 2.
    const int32_t needed = static_cast<int32_t>((next_bit + 63) / 64);
    if (needed > kMaxBitsetWords)
        throw BuildError("too many patterns for the match bit set (" +
                         std::to_string(db_.patterns.size()) + ")");
    words_ = db_.bitset_words > 0 ? db_.bitset_words : needed;
    if (words_ < needed) throw BuildError("bitset_words is too small for the patterns");
    // Starting past the whole bit set, enlarged or not, keeps confirmed ids apart from bits: two
    // words give 128.
    const uint32_t first_confirmed = static_cast<uint32_t>(words_) * 64;

    for (const ListPattern &p : db_.exclude_list)
        exclude_list_.push_back(
            place("exclude-list pattern '" + p.regex + "'", p.regex, p.flags, p.confirm));
    for (const ListPattern &p : db_.domain_black_list)
        domain_list_.push_back(
            place("domain black-list pattern '" + p.regex + "'", p.regex, p.flags, p.confirm));

    // Hyperscan ids: a pattern's bit, or a confirmation index.
    auto assign = [&](Placed &p) {
        if (!p.confirmed) return;
        p.confirm_index = confirm_order_.size();
        p.hs_id = first_confirmed + static_cast<unsigned>(p.confirm_index);
        // Taking addresses works because both list vectors are complete by now and map nodes do
        // not move.
        confirm_order_.push_back(&p);
    };
    // Walks order rather than named_, which is sorted by name, so confirmation indexes follow the
    // description.
    for (const std::string &n : order) {
        Placed &p = named_.at(n);
        p.hs_id = p.bit;
        assign(p);
    }
    for (Placed &p : exclude_list_) assign(p);
    for (Placed &p : domain_list_) assign(p);

    for (const Exclusion &e : db_.exclusions) {
        if (!exclusions_.emplace(e.name, &e).second)
            throw BuildError("duplicate exclusion '" + e.name + "'");
    }
    for (const Rule &r : db_.rules) {
        if (!rules_.emplace(r.id, &r).second)
            throw BuildError("duplicate rule " + std::to_string(r.id));
    }

    // Header and funcs table first; filled in at the end.
    const size_t nfuncs = db_.functions.size();
    // Pins the header at offset 0. The extra slot is for the zero that ends the funcs table.
    w_.reserve(sizeof(pd_header) + (nfuncs + 1) * 8);

    // Only word 0 takes preset bits; the other words start at zero.
    std::vector<uint64_t> tmpl(static_cast<size_t>(words_), 0);
    tmpl[0] = db_.template_word0;
    const uint64_t tmpl_off = w_.append(tmpl.data(), tmpl.size() * 8);

    // The table is appended after the records because it consists of their offsets; without
    // confirmations its header field stays 0.
    write_confirmations(confirm_order_);
    uint64_t confirm_table = 0;
    if (!image_.confirm_offsets.empty())
        confirm_table = w_.append(image_.confirm_offsets.data(), image_.confirm_offsets.size() * 8);

    for (const Group &g : db_.groups) {
        if (group_offsets_.count(g.id) != 0)
            throw BuildError("duplicate group " + std::to_string(g.id));
        pd_group_name rec{};
        rec.group.id = g.id;
        rec.group.enabled = g.enabled ? 1 : 0;
        if (g.name.empty()) {
            // An unnamed group stores just the inner record, without the name offset.
            group_offsets_[g.id] = w_.append(&rec.group, sizeof rec.group);
            continue;
        }
        rec.group.flags = kPdGroupNamed;
        // The name is appended between reserving the record and filling it. at() is called
        // afterwards, since the append may move the buffer.
        const uint64_t off = w_.reserve(sizeof rec);
        rec.name = w_.append_string(g.name);
        std::memcpy(w_.at(off), &rec, sizeof rec);
        group_offsets_[g.id] = off;
    }

    for (const Exclusion &e : db_.exclusions) {
        const std::string what = "exclusion '" + e.name + "'";
        pd_exclusion rec{};
        // A named pattern takes precedence over clear_bit.
        rec.bit = e.clears.empty() ? e.clear_bit : pattern(e.clears, what).bit;
        exclusion_offsets_[e.name] = write_record(&rec, sizeof rec, offsetof(pd_exclusion, flags),
                                                  e.conditions, e.patterns, what);
    }

    for (const Rule &r : db_.rules) {
        const std::string what = "rule " + std::to_string(r.id);
        pd_rule rec{};
        rec.id = r.id;
        rec.type = r.type;
        rec.level = r.level;
        // Without a group, rec.group keeps offset 0.
        if (r.group) {
            auto it = group_offsets_.find(*r.group);
            if (it == group_offsets_.end())
                throw BuildError(what + ": unknown group " + std::to_string(*r.group));
            rec.group = it->second;
        }
        rec.name = r.name.empty() ? 0 : w_.append_string(r.name);
        image_.rule_offsets[r.id] = write_record(&rec, sizeof rec, offsetof(pd_rule, flags),
                                                 r.conditions, r.patterns, what);
    }

    // Comes after the exclusions and rules, whose offsets each function record lists. The table
    // keeps the order of db_.functions.
    std::vector<uint64_t> funcs;
    for (const Function &f : db_.functions) funcs.push_back(write_function(f));
    // The open and rinit functions are ordinary function records, but they are left out of the
    // funcs table and reached through their header fields; 0 means absent.
    const uint64_t open_off = db_.open_function ? write_function(*db_.open_function) : 0;
    const uint64_t rinit_off = db_.rinit_function ? write_function(*db_.rinit_function) : 0;

    const uint64_t exclude_db = list_database(exclude_list_, "exclude list");
    const uint64_t domain_db = list_database(domain_list_, "domain black list");

    // Copied after the last store_database call, so that the table is complete. A zero ends it.
    std::vector<uint64_t> dbs = image_.hs_db_offsets;
    dbs.push_back(0);
    const uint64_t db_table = w_.append(dbs.data(), dbs.size() * 8);

    pd_header h{};
    h.magic = kPdMagic;
    h.version = kPdVersion;
    h.sig = db_.sig;
    h.bitset_words = words_;
    h.first_confirmed_id = first_confirmed;
    // The flag concerns the functions' scan databases; list databases and ungated parts have no
    // gate in front of them.
    h.flags = db_.scan_gates ? kPdScanGates : 0;
    h.bitset_template = tmpl_off;
    h.confirm_table = confirm_table;
    h.hs_db_table = db_table;
    h.exclude_db = exclude_db;
    h.domain_db = domain_db;
    h.rinit_func = rinit_off;
    h.open_func = open_off;
    std::memcpy(w_.at(0), &h, sizeof h);
    funcs.push_back(0);
    // The function offsets and the closing zero fill exactly the (nfuncs + 1) * 8 bytes reserved
    // behind the header.
    std::memcpy(w_.at(sizeof h), funcs.data(), funcs.size() * 8);

    image_.bitset_words = words_;
    image_.first_confirmed_id = first_confirmed;
    for (const auto &[name, p] : named_) {
        image_.pattern_bits[name] = p.bit;
        image_.pattern_confirmed[name] = p.confirmed;
    }
    image_.bytes = w_.take();
    // image_ is a member, so without the move the whole image would be copied on return.
    return std::move(image_);
}

}  // namespace

Image build(const Database &db) { return Compiler(db).run(); }

// The temporary file lies beside path, on the same file system, so rename can replace the target
// in one step and a reader sees either the old file or the new one.
void write_file(const Image &image, const std::string &path) {
    const std::string tmp = path + ".tmp";
    // The file carries its checksum (pd_checksum.h); the image in memory is
    // left as built.
    std::vector<unsigned char> bytes = image.bytes;
    // Bytes shorter than a header have no room for a checksum and are written as they are.
    if (bytes.size() >= sizeof(pd_header)) pd_store_checksum(bytes.data(), bytes.size());
    {
        // The enclosing block closes the stream, and so flushes its buffer, before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw BuildError("cannot create " + tmp);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) throw BuildError("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        // A failed rename leaves path as it was; only the temporary file has to go.
        std::remove(tmp.c_str());
        throw BuildError("cannot rename " + tmp + " to " + path);
    }
}

}  // namespace vrex::build::pd
