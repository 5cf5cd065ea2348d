// Regular expressions of a rules source: how every matcher becomes a regex,
// and the checks that PCRE and Hyperscan take it.
//
// Every regex of the source has search semantics: it matches when it matches
// somewhere in the value ("^" anchors it at the start). The engine runs the
// region form's subject and false-positive patterns anchored at the first
// byte, and confirms Hyperscan matches anchored too, so those places get the
// anchored form "[\s\S]*?(?:RE)", which matches anchored exactly when RE
// matches somewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/rulec/diagnostics.h"
#include "compiler/rulec/ir.h"

namespace vrex::rulec {

// A regex that matches text literally: letters, digits and a few plain
// punctuation bytes stay, every other byte is written as \xHH, which PCRE and
// Hyperscan read alike.
std::string escape_literal(std::string_view text);

// The search-semantics regex of a matcher that is not a regex itself.
std::string lowered_regex(MatchKind kind, const std::string &text,
                          const std::vector<std::string> &texts);

// "[\s\S]*?(?:RE)".
std::string anchored_search(const std::string &re);

// The anchored form that Hyperscan (in prefilter mode) and PCRE (confirming)
// both take: anchored_search with every start anchor of RE (^ and \A) written
// as the equivalent (?<![\s\S]), because Hyperscan refuses start anchors
// after the leading [\s\S]*?. Patterns in multi-line mode keep their anchors.
std::string confirm_form(const std::string &re);

// Hyperscan flags the pattern database compiles a checked regex with.
unsigned hs_flags_for(const Regex &re);

struct RegexOptions {
    bool confirm_all = false;  // never trust Hyperscan alone: always confirm
    bool need_hyperscan = true;
};

// Checks re.source with PCRE (as written and in its anchored form) and, when
// options.need_hyperscan, with Hyperscan (exactly, else in prefilter mode).
// Fills anchored_search and hs_exact. what names the regex in messages.
bool check_regex(Regex &re, const std::string &what, const RegexOptions &options,
                 Diagnostics &diag);

// Compiles a pattern with PCRE (no options) and returns the compiled bytes as
// PCRE's compiler produced them (empty, with error and offset, on failure).
std::vector<unsigned char> pcre_compiled_bytes(const std::string &pattern, std::string *error,
                                               int *offset);

// Runs a pattern the way the engine does: pcre_exec from offset 0 with
// PCRE_NO_START_OPTIMIZE, and PCRE_ANCHORED when anchored. -1 when the
// pattern does not compile.
int pcre_test(const std::string &pattern, std::string_view subject, bool anchored);

// Like pcre_test (unanchored) within match_limit steps of PCRE's matcher and
// the engine's recursion limit: 1 match, 0 no match, -2 the step limit was
// reached, -3 the matcher recursed too deep to tell, -1 no such pattern.
int pcre_test_limited(const std::string &pattern, std::string_view subject,
                      unsigned long match_limit);

}  // namespace vrex::rulec
