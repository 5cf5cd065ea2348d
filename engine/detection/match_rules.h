// Call pattern scan over the compiled pattern database.
#pragma once

#include <cstdint>

#include "database/records.h"

// What a Hyperscan match handler works on: the bit set of the scan and the
// exact bytes given to that hs_scan (confirmations run over all of them).
struct vrex_scan_ctx {
    uint64_t *bits;       // word 0 of the match bit set
    const char *subject;  // the bytes given to this hs_scan
    uint64_t length;
};

// Steps of the scan selected by a function record's flags.
inline constexpr uint64_t kPdFlagAux = 0x1;
inline constexpr uint64_t kPdFlagScanData = 0x4;
inline constexpr uint64_t kPdFlagScanParams = 0x8;
inline constexpr uint64_t kPdFlagScanScript = 0x10;
inline constexpr uint64_t kPdFlagScanParam0 = 0x20;
inline constexpr uint64_t kPdFlagScanParam1 = 0x40;
inline constexpr uint64_t kPdFlagExcludeParams = 0x180;
inline constexpr uint64_t kPdFlagExcludeScript = 0x200;
inline constexpr uint64_t kPdFlagDomain = 0x400;
inline constexpr uint64_t kPdFlagMail = 0x800;
inline constexpr uint64_t kPdFlagReadMode = 0x1000;
inline constexpr uint64_t kPdFlagDanger = 0x6000;
inline constexpr uint64_t kPdFlagDangerOrExclude = 0x4000;
// Flags bits copied into word 0 of the bit set.
inline constexpr uint64_t kPdFlagsCopied = 0x1C;

// Condition bits of word 0 (besides kBitScriptRules and kBitDangerOrExclude).
inline constexpr uint64_t kBitExcludeParamHit = 0x80;
inline constexpr uint64_t kBitNoExcludeParam = 0x100;
inline constexpr uint64_t kBitNoExcludeScript = 0x200;
inline constexpr uint64_t kBitDomainBlackList = 0x400;
inline constexpr uint64_t kBitMailHeuristic = 0x800;
inline constexpr uint64_t kBitNotReadOpen = 0x1000;
inline constexpr uint64_t kBitDangerFile = 0x2000;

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
// null, *out_bits (when out_bits is not null) receives word 0 of the bit set.
const pd_rule *match_rules(const pd_func_record *function, const char *subject, uint64_t length,
                           int min_level, int group_id, uint64_t *out_bits);
