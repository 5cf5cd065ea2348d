// PCRE 8 as the engine uses it, in one place: the layout of a compiled
// pattern as the library stores it, the clean-up of stored extra records,
// and the one runner of every regex the engine runs on request data, with
// its one limit policy.
//
// Every run goes through run() or run_with_study(). A run is bounded: PCRE
// stops it at a match limit that grows with the subject's length and at a
// fixed recursion depth (below). A run that reaches a limit has no answer;
// the outcome says so, and the caller reads it in the direction the limit
// policy chooses (counts_as_match). Each run that reaches a limit is also
// recorded for the call being judged (limit_reached), so that the verdict
// can report it.
#pragma once

#include "vrex.h"

#include <pcre.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/start_scan.h"

namespace vrex::regex {

// ------------------------------------------------------ compiled pattern

// Fixed header of a compiled PCRE 8 pattern (8-bit library, 64-bit host), as
// pcre_compile lays it out at the start of its result. The compiled code
// starts at name_table_offset + name_count * name_entry_size.
struct CompiledHeader {
    uint32_t magic_number;
    uint32_t size;
    uint32_t options;
    uint32_t flags;
    uint32_t limit_match;
    uint32_t limit_recursion;
    uint16_t first_char;
    uint16_t req_char;
    uint16_t max_lookbehind;
    uint16_t top_bracket;
    uint16_t top_backref;
    uint16_t name_table_offset;
    uint16_t name_entry_size;
    uint16_t name_count;
    uint16_t ref_count;
    uint16_t dummy1;
    uint16_t dummy2;
    uint16_t dummy3;
    uint64_t tables;  // address of the character tables; 0 = the library's own
    uint64_t nullpad;
};

inline constexpr std::size_t kHeaderBytes = 64;  // no compiled pattern is smaller
inline constexpr std::size_t kSizeAt = offsetof(CompiledHeader, size);
inline constexpr std::size_t kNameTableOffsetAt = offsetof(CompiledHeader, name_table_offset);
inline constexpr std::size_t kNameEntrySizeAt = offsetof(CompiledHeader, name_entry_size);
inline constexpr std::size_t kNameCountAt = offsetof(CompiledHeader, name_count);
inline constexpr std::size_t kTablesAt = offsetof(CompiledHeader, tables);
static_assert(sizeof(CompiledHeader) == kHeaderBytes);
static_assert(kSizeAt == 4 && kNameTableOffsetAt == 34 && kNameEntrySizeAt == 36 &&
              kNameCountAt == 38 && kTablesAt == 48);

inline constexpr uint32_t kMagic = 0x50435245u;         // "PCRE" in host byte order
inline constexpr uint32_t kMagicSwapped = 0x45524350u;  // written on the other byte order
inline constexpr uint32_t kModeMask = 0x7u;             // 8-, 16-, 32-bit mode flags
inline constexpr uint32_t kMode8 = 0x1u;

// Study data as pcre_study stores it: size, flags, start bits, minimum length.
inline constexpr std::size_t kStudyBytes = 44;
// A stored pcre_extra record. Besides its study data it holds addresses of
// the process that made it (JIT code, character tables, a mark slot, callout
// data): runs take its study data alone, from a copy (the record may lie at
// any address).
inline constexpr std::size_t kExtraBytes = sizeof(pcre_extra);

// ---------------------------------------------------------------- runs

// Options of the engine's runs: no start optimisation (study data then
// changes no answer), anchored at the subject's first byte or not.
inline constexpr int kUnanchored = PCRE_NO_START_OPTIMIZE;
inline constexpr int kAnchored = PCRE_NO_START_OPTIMIZE | PCRE_ANCHORED;

// Recursion depth of a run. PCRE 8 recurses on the machine stack (about half
// a KiB per level with the distribution's library), and a long subject
// against a repeated group recurses at every repetition: without a limit an
// attacker-sized subject overflows the worker's stack. 5000 levels stay near
// 2.5 MiB; the example rules need at most a few dozen on real code.
inline constexpr unsigned long kRecursionLimit = 5000;

// Match steps (PCRE's calls of its internal match function) of a run that
// starts at one position: kMatchStepsBase plus kMatchStepsPerByte for each
// byte of the subject. A scan of a subject costs the rules in use at most 8
// steps per byte, so a long subject is judged in full, while a pattern that
// backtracks without end stops after a few milliseconds on the subjects an
// attacker sends (about 7 ns a step).
inline constexpr unsigned long kMatchStepsBase = 100000;
inline constexpr unsigned long kMatchStepsPerByte = 16;
// PCRE applies the match limit at each start position of an unanchored run,
// so such a run shares the budget out over its starts, with at least this
// many steps each: the run's cost stays linear in the subject's length.
inline constexpr unsigned long kMatchStepsPerStartMin = 64;

// The match limit handed to PCRE for a run over length bytes; anchored: the
// run has a single start (PCRE_ANCHORED, or a pattern that PCRE anchors).
unsigned long match_limit(std::size_t length, bool anchored);

enum class Outcome : uint8_t {
    no_match,
    match,
    limit,  // the run reached a limit (match steps, recursion, memory) and has no answer
};

// One run of a compiled pattern over subject from offset 0 with options (one
// of kUnanchored, kAnchored). stored_extra is a stored pcre_extra record (or
// null): only its study data is used. The run uses PCRE's built-in character
// tables whatever the pattern records. Missing code or a missing subject
// (null data) never matches; a subject too long for PCRE (beyond INT_MAX
// bytes) cannot be judged and counts as a limit.
Outcome run(const void *code, const void *stored_extra, std::string_view subject, int options);
// run, with a match's first and last-plus-one byte in span[0], span[1] (for
// explaining a verdict).
Outcome run_span(const void *code, const void *stored_extra, std::string_view subject, int options,
                 int span[2]);

// The same with the study data itself (kStudyBytes at any address, or null).
Outcome run_with_study(const void *code, const void *study, std::string_view subject, int options);

// Bytes that every match of a pattern holds, one after the other, somewhere
// in the subject (a match's own bytes, or those a lookaround reads): a
// subject without them is no match, with no run. Caseless: ASCII letters
// match in either case (bytes holds them in lower case).
struct RequiredText {
    static constexpr std::size_t kMax = 16;
    std::array<char, kMax> bytes{};
    uint8_t size = 0;  // 0: nothing known
    bool caseless = false;
    // Where caseless, the first of bytes that is no letter (the scan looks
    // for it with memchr), or size where all are letters.
    uint8_t plain_at = 0;

    std::string_view text() const { return {bytes.data(), size}; }
};

// The longest run of literal bytes (at most RequiredText::kMax) that the
// top-level sequence of pattern text, compiled with options, requires in
// every match; nothing where the text has a top-level alternation, or holds
// what this reading does not follow (extended mode, UTF-8, \Q, option
// changes after its start, escapes other than the plain classes and
// assertions). A whole-text non-capturing group is read inside.
RequiredText required_text(std::string_view text, unsigned long options);

// Whether subject holds required's bytes (true when it names none).
bool holds(std::string_view subject, const RequiredText &required);

// A quick run of a stored pattern: a compiled form that this process made
// from the same pattern at load (detection/pattern_study.h), with its own
// study data and JIT code, run before or instead of the run as asked.
struct QuickRun {
    const void *code = nullptr;         // the form's compiled pattern
    const pcre_extra *extra = nullptr;  // its study data and JIT code, or null
    int options = 0;                    // options of its run
    // Whether a match of the quick run is the answer too, not only its no
    // match: the form answers as the stored pattern run with the asked
    // options does, for every subject.
    bool answers_match = false;
    // Whether extra holds JIT code for the form and the form reads no UTF:
    // the run then goes straight to the JIT code (pcre_jit_exec), skipping
    // pcre_exec's checks of its arguments, which the runner makes itself.
    bool jit = false;
    // Whether every subject matches (the empty pattern): no run is made.
    bool matches_all = false;
    // Fewest bytes a subject must have to match (PCRE's study figure, which
    // the quick run itself applies): a shorter subject is no match at once.
    int min_length = 0;
    // For an unanchored JIT run whose every match starts with a byte of a
    // known set (PCRE's study of the form): the scan for the first such
    // byte. A long subject's run starts there (see run_screened), or is no
    // match at once where the subject holds none.
    const StartScan *starts = nullptr;
    // Bytes every match holds (read from the form's text): a subject shorter
    // than kStartScanFrom without them is no match at once, which costs a
    // short scan instead of a run.
    RequiredText required;
};

// Subjects from this length on are scanned for a start byte first; below it
// the JIT code's own skip costs less than starting a scan.
inline constexpr std::size_t kStartScanFrom = 1024;

// run() screened first. A JIT run with a start scan over a subject of
// kStartScanFrom bytes or more starts at the first byte of the start set:
// PCRE's start optimisation would skip every byte before it anyway (none can
// begin a match), and a run from a start offset sees the bytes before it for
// lookbehinds and \b as a run from 0 does; the forms that get a scan hold no
// \G, the one item that reads the start offset, and are not anchored. The engine's runs pass
// PCRE_NO_START_OPTIMIZE, which makes PCRE try every start position (and, behind a leading
// [\s\S]*?, every length of that prefix) without testing what a match needs; PCRE runs no JIT code
// under PCRE_ANCHORED or PCRE_NO_START_OPTIMIZE given at run time. The quick run comes first:
// quick, or without one the stored code itself with the start optimisations on. Those optimisations
// only skip positions where no match can begin, so when the quick run finds no match the pattern
// has none: the answer is no_match without the full run, the pattern's own answer even where the
// full run would have stopped at a limit first. Where the quick form answers matches too, its match
// is the answer in the same way. Any other result of the quick run (a limit, an error, a match it
// cannot vouch for) makes the full run, whose outcome is the answer. A benign subject costs the
// quick run alone.
Outcome run_screened(const void *code, const void *stored_extra, const QuickRun *quick,
                     std::string_view subject, int options);

// run_screened for a pattern whose study data is at hand (as run_with_study
// takes it), with the quick run only where there is a quick form: without
// one the run is run_with_study's alone.
Outcome run_quick_with_study(const void *code, const void *study, const QuickRun *quick,
                             std::string_view subject, int options);

// For a pattern text of the form "[\s\S]*?(?:R)", whose group closes at its
// last byte, the group "(?:R)": run unanchored with any options of
// pcre_exec, it matches exactly the subjects that the whole text matches
// run anchored, as PCRE tries each start of R in turn where the lazy prefix
// tries each length. Empty where the text is not of that form, or where R
// holds anything whose meaning depends on where an attempt starts or on the
// prefix: \G, \K, a recursion of the whole pattern, a backtracking verb, a
// callout, or extended mode (whose comments this reading does not follow).
// The caller also makes sure the newline convention is LF, under which an
// unanchored run tries every byte.
std::string_view search_body(std::string_view text);

// Whether a pattern text holds no backtracking verb ("(*") and no callout:
// then PCRE's start optimisations change no answer of it.
bool start_optimisable(std::string_view text);

// Whether code (compiled by this process) and extra, its study data, make a
// form that QuickRun::jit may mark.
bool jit_ready(const void *code, const pcre_extra *extra);

// ------------------------------------------------------- limit policy

enum class OnLimit : int {
    block = 0,  // a run that reaches a limit counts as a match (the default)
    allow = 1,  // it counts as no match, as PCRE itself answers
};

void set_on_limit(OnLimit policy);
OnLimit on_limit();

// How a caller reads an outcome where a match makes a rule match (a rule's
// own test, the exclude list in a danger condition, the parameter check):
// under the block policy a limit counts as a match. Where a match keeps a
// rule from matching (false positives, exclusions) a caller tests for
// Outcome::match alone, so that a limit never lets a call through.
inline bool counts_as_match(Outcome o) {
    return o == Outcome::match || (o == Outcome::limit && on_limit() == OnLimit::block);
}

// Whether a run reached a limit since clear_limit_reached(): the engine
// clears it when a new call is described (and at request start) and reports
// it in the verdict.
bool limit_reached();
void clear_limit_reached();
// Records that data of the call could not be judged in full (a value the
// engine could not keep): reported as a limit.
void note_not_judged_in_full();

}  // namespace vrex::regex

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
int set_on_limit(int policy);
int get_on_limit();

}  // namespace vrex
