// Per-process quick forms of the region database's stored patterns, made at
// load for the runs of pcre_matches (util/regex.h, run_screened). The image
// itself is only read.
//
// A stored pattern carries its text beside its compiled code. Where
// compiling that text again reproduces the stored code byte for byte
// (beyond the table address), the text is the pattern's. For such a pattern
// without backtracking verbs and callouts (under which PCRE's start
// optimisations change no answer) the quick form is made from the text, with
// start optimisations and JIT code, and answers as the stored pattern does
// under the options of the site that runs it (anchored for a rule's main
// pattern, unanchored for a parameter slot), matches and no matches alike:
// - a main pattern "[\s\S]*?(?:R)": the group alone, run unanchored
//   (util/regex.h, search_body);
// - another main pattern: the text compiled anchored, which PCRE's JIT
//   honours where PCRE_ANCHORED at run time keeps it off JIT code;
// - a slot pattern: the text as it is;
// - the empty pattern: no run at all, as it matches every subject.
// Any other pattern (no text, a text that does not reproduce its code, a
// verb) gets the stored code with study data as its quick form, which only
// rules subjects out.
#pragma once

#include <pcre.h>

#include "database/records.h"
#include "util/regex.h"

namespace vrex::detect {

// Makes the quick forms of the patterns of every rule of root's groups (null:
// forgets all).
void study_patterns(const vrex_global_data *root) noexcept;
void forget_studied_patterns() noexcept;

// The same for a list of rules restored while the database is loaded (a
// per-script rule image), linked by next; kept until forget_rule_list(first),
// which must come before the list's memory is released.
void study_rule_list(const vrex_rule *first) noexcept;
void forget_rule_list(const vrex_rule *first) noexcept;

// The quick form made for code run with options (regex::kAnchored
// or regex::kUnanchored), or null.
const regex::QuickRun *studied(const void *code, int options) noexcept;

}  // namespace vrex::detect
