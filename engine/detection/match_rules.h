// Call pattern scan over the compiled pattern database.
#pragma once

#include <cstdint>
#include <cstring>

#include "database/pd_mask.h"
#include "database/records.h"

// The bits of a call's bit set that only a confirmation that reached a PCRE
// limit set (fail closed: they count for rules, never for exclusions).
// Limits are rare, so a few are listed; past that every bit counts as one.
struct LimitedBits {
    static constexpr uint32_t kListed = 16;
    uint64_t bit[kListed];
    uint32_t count = 0;

    void add(uint64_t b) {
        if (count < kListed) bit[count] = b;
        if (count <= kListed) ++count;
    }
    // Some listed bit is one of the mask's.
    bool needed_by(const vrex::PdMask &mask) const {
        if (count == 0) return false;
        if (count > kListed) return true;
        for (uint32_t i = 0; i < count; ++i)
            if (mask.has(bit[i])) return true;
        return false;
    }
};

// What a Hyperscan match handler works on: the bit set of the scan and the
// exact bytes given to that hs_scan (confirmations run over all of them).
struct vrex_scan_ctx {
    uint64_t *bits;       // word 0 of the match bit set
    const char *subject;  // the bytes given to this hs_scan
    uint64_t length;
    LimitedBits *limited = nullptr;  // or null: limits are not told apart
    bool subject_scan = false;       // the scan of the call's subject
};

// While one lives, the confirmations of the subject's scan reuse the
// answers that the last check without one gave on the same bytes (the
// subject at the same address and of the same length): the match detail
// of a verdict asks the check again on parts of the call, the subject
// among them, and the subject is the caller's, unchanged in between. Every
// check made without one forgets the answers of the check before it. Only
// long subjects are kept (at most kPdReusedSubjects answers), whose
// confirmations cost.
class PdConfirmationReuse {
  public:
    PdConfirmationReuse();
    ~PdConfirmationReuse();
    PdConfirmationReuse(const PdConfirmationReuse &) = delete;
    PdConfirmationReuse &operator=(const PdConfirmationReuse &) = delete;
};
inline constexpr uint32_t kPdReusedSubjects = 16;

// Handler result that stops a scan at its first confirmed match.
inline constexpr int kPdStopScan = -3;

int match_set_index(unsigned int id, unsigned long long from, unsigned long long to,
                    unsigned int flags, void *context);
int match_set_index_exclude_list_args(unsigned int id, unsigned long long from,
                                      unsigned long long to, unsigned int flags, void *context);
int match_set_index_exclude_list_script(unsigned int id, unsigned long long from,
                                        unsigned long long to, unsigned int flags, void *context);
int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long from,
                                          unsigned long long to, unsigned int flags, void *context);

// The first rule of function whose required bits are all set after the
// scans and exclusions and which the whitelist does not cover, or null; with
// null, *out_bits (when out_bits is not null) receives word 0 of the bit set
// (the danger and danger-or-excluded bits only when an exclusion or rule
// needed them tested: they cost file-system calls).
const pd_rule *match_rules(const pd_func_record *function, const char *subject, uint64_t length,
                           int min_level, int group_id, uint64_t *out_bits);

// The same, every rule considered told to trace (detection/trace.h).
template <typename T>
const pd_rule *match_rules_t(const pd_func_record *function, const char *subject, uint64_t length,
                             int min_level, int group_id, uint64_t *out_bits, T &trace);
