// Per-process quick forms of the region database's stored patterns, for the
// runs of pcre_matches and quick_run (util/regex.h, run_screened). The image
// itself is only read.
//
// A load only notes which stored pattern each site runs with which options
// (a few pointers per pattern); a pattern's quick form is made at its first
// run, once per process, whichever thread runs it first (the others wait for
// it), and kept until its owner (the database, a per-script rule list, the
// exclude list) is forgotten. A process thus pays PCRE's compile, study and
// JIT code only for the patterns its calls reach.
//
// A stored pattern carries its text beside its compiled code. Where
// compiling that text again reproduces the stored code byte for byte
// (beyond the table address), the text is the pattern's. For such a pattern
// without backtracking verbs and callouts (under which PCRE's start
// optimisations change no answer) the quick form is made from the text, with
// start optimisations and JIT code, and answers as the stored pattern does
// under the options of the site that runs it (anchored for a rule's main
// pattern and a false-positive pattern, unanchored for a parameter slot),
// matches and no matches alike:
// - a main pattern "[\s\S]*?(?:R)": the group alone, run unanchored
//   (util/regex.h, search_body);
// - another main pattern: the text compiled anchored, which PCRE's JIT
//   honours where PCRE_ANCHORED at run time keeps it off JIT code;
// - a slot pattern: the text as it is;
// - the empty pattern: no run at all, as it matches every subject.
// Any other pattern (no text, as the parameter patterns and the exclude list
// have, a text that does not reproduce its code, a verb) gets the stored
// code with study data (and JIT code, for an unanchored site) as its quick
// form, which only rules subjects out.
#pragma once

#include <pcre.h>

#include <string_view>

#include "database/records.h"
#include "util/regex.h"

namespace vrex::detect {

// Notes the patterns of root, the loaded database, for quick forms: those of
// every rule of its groups, of its false-positive lists and its parameter
// patterns, in place of the earlier ones (null: forgets them), the rule
// lists' included. Patterns held elsewhere (study_pattern) stay.
void study_patterns(const vrex_global_data *root) noexcept;
void forget_studied_patterns() noexcept;

// The same for a list of rules restored while the database is loaded (a
// per-script rule image), linked by next; kept until forget_rule_list(first),
// which must come before the list's memory is released.
void study_rule_list(const vrex_rule *first) noexcept;
void forget_rule_list(const vrex_rule *first) noexcept;

// The same for one compiled pattern without text held elsewhere (the exclude
// list), run with options; kept until forget_pattern(code), which must come
// before the code is released.
void study_pattern(const void *code, int options) noexcept;
void forget_pattern(const void *code) noexcept;

// A quick form made apart from the database's sites, as they get theirs,
// for a stored pattern with its text (or null) run with options: the
// pattern database makes those of its confirmations at their first run.
// The caller owns it until free_own_form; null where none can be made.
struct OwnForm;
OwnForm *make_own_form(const void *code, const char *text, int options) noexcept;
const regex::QuickRun *quick_of(const OwnForm *form) noexcept;
void free_own_form(OwnForm *form) noexcept;

// The quick form for code run with options (regex::kAnchored or
// regex::kUnanchored), made now where this is its first run; null where the
// code was not noted or has no quick form. Calls are not to overlap a load
// or a forget.
const regex::QuickRun *studied(const void *code, int options) noexcept;

// The quick forms this process has made and keeps (for tests and
// benchmarks).
std::size_t made_form_count() noexcept;

// A run of code as pcre_matches makes it, through its quick form.
inline regex::Outcome quick_run(const void *code, const void *stored_extra,
                                std::string_view subject, int options) {
    return regex::run_screened(code, stored_extra, studied(code, options), subject, options);
}

// The same where a match lets a call through (a false positive): the quick
// form only rules subjects out, and a match is always the full run's, so
// that a subject on which the full run reaches a limit is never let through.
inline regex::Outcome ruling_out_run(const void *code, const void *stored_extra,
                                     std::string_view subject, int options) {
    const regex::QuickRun *quick = studied(code, options);
    if (quick == nullptr || !quick->answers_match)
        return regex::run_screened(code, stored_extra, quick, subject, options);
    regex::QuickRun screen = *quick;
    screen.answers_match = false;
    return regex::run_screened(code, stored_extra, &screen, subject, options);
}

}  // namespace vrex::detect
