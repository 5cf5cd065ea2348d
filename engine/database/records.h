// Byte layouts of the records the engine reads in place: the region database
// (inside a restored region image, linked by 8-byte pointers) and the compiled
// pattern database (a mapped file, linked by 8-byte file offsets where 0 and
// all-ones mean none). Every record is packed: image payloads are unaligned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared-storage/rev_ordered_set.h"
#include "shared-storage/string_map.h"

#define VREX_PACKED __attribute__((packed))

// ---------------------------------------------------------------- region

struct VREX_PACKED vrex_pcre_pattern {
    const char *text;
    int32_t pattern_len;
    uint32_t reserved0;
    const void *code;  // compiled PCRE pattern
    uint64_t reserved1;
    const void *extra;  // PCRE study data, or null
    uint64_t reserved2;
};

struct VREX_PACKED vrex_pattern_slot {
    uint32_t kind;  // 1 text test, 2 pattern test, other: empty
    int32_t text_len;
    vrex_pcre_pattern pattern;
};

struct VREX_PACKED vrex_script_slot {
    uint32_t kind;  // 1 suffix, 2 pattern, other: empty
    uint32_t reserved0;
    const char *text;
    uint64_t text_len;
    int32_t pattern_len;
    uint32_t reserved1;
    const void *code;
    unsigned char reserved2[24];
};

struct vrex_rule;

struct VREX_PACKED vrex_fp_set {
    rev_ordered_set set;  // script names
    vrex_rule **lists;    // one chain head per entry of set (may be unaligned)
    int32_t count;
    uint32_t reserved;
};

struct VREX_PACKED vrex_rule {
    uint64_t id;
    const char *name;
    vrex_pcre_pattern pattern;
    uint32_t mark_mode;
    uint32_t reserved0;
    vrex_pattern_slot param_slot;
    vrex_pattern_slot param0_slot;
    vrex_pattern_slot param1_slot;
    const char *param_suffix;
    uint64_t param_suffix_length;
    vrex_script_slot script_slot;
    uint32_t mail_heuristic;
    int32_t level;
    uint64_t reserved1;
    vrex_typed_map *function_names;
    uint32_t use_function_names;
    uint32_t type;
    uint32_t danger_mode;
    uint32_t use_param_set;
    rev_ordered_set param_set;
    vrex_fp_set fp_set;
    vrex_rule *next;
    int32_t flags;
    uint8_t first_byte;
    uint8_t reserved2[3];
    const char *prefix;
    uint64_t prefix_length;
    uint32_t match_mode;
    uint32_t reserved3;
};

struct VREX_PACKED vrex_rule_ref {
    vrex_rule *rule;
    vrex_rule_ref *next;
};

struct VREX_PACKED vrex_rule_group {
    int32_t id;
    uint32_t reserved0;
    const char *name;
    uint32_t reserved1;
    uint32_t enabled;
    vrex_rule_ref *rules;
    vrex_rule_group *next;
};

struct VREX_PACKED vrex_param_pattern {
    uint64_t reserved0;
    const void *code;
    uint64_t reserved1;
    const void *extra;
    uint64_t reserved2;
    int32_t pattern_len;
    uint32_t rce;
    vrex_param_pattern *next;
};

struct VREX_PACKED vrex_global_data {
    vrex_param_pattern *param_patterns;
    vrex_typed_map func_dict;   // name -> 3-byte function info
    vrex_typed_map domain_map;  // domain names
    unsigned char reserved0[24];
    vrex_rule *rules;
    vrex_rule_group *groups;
    vrex_typed_map mnemo_dict;  // letter -> inline name
    vrex_typed_map whitelist;   // filled on the heap at load
    unsigned char reserved1[64];
    vrex_typed_map aux_func_dict;
    vrex_fp_set fp_index;
    unsigned char reserved2[2048];
    int64_t db_sig;
    rev_ordered_set target_set;
};

static_assert(sizeof(vrex_pcre_pattern) == 48);
static_assert(offsetof(vrex_pcre_pattern, pattern_len) == 8);
static_assert(offsetof(vrex_pcre_pattern, code) == 16);
static_assert(offsetof(vrex_pcre_pattern, extra) == 32);
static_assert(sizeof(vrex_pattern_slot) == 56);
static_assert(offsetof(vrex_pattern_slot, text_len) == 4);
static_assert(offsetof(vrex_pattern_slot, pattern) == 8);
static_assert(sizeof(vrex_script_slot) == 64);
static_assert(offsetof(vrex_script_slot, text) == 8);
static_assert(offsetof(vrex_script_slot, text_len) == 16);
static_assert(offsetof(vrex_script_slot, pattern_len) == 24);
static_assert(offsetof(vrex_script_slot, code) == 32);
static_assert(sizeof(vrex_fp_set) == 40);
static_assert(offsetof(vrex_fp_set, lists) == 24);
static_assert(offsetof(vrex_fp_set, count) == 32);
static_assert(sizeof(vrex_rule) == 464);
static_assert(offsetof(vrex_rule, name) == 8);
static_assert(offsetof(vrex_rule, pattern) == 16);
static_assert(offsetof(vrex_rule, mark_mode) == 64);
static_assert(offsetof(vrex_rule, param_slot) == 72);
static_assert(offsetof(vrex_rule, param0_slot) == 128);
static_assert(offsetof(vrex_rule, param1_slot) == 184);
static_assert(offsetof(vrex_rule, param_suffix) == 240);
static_assert(offsetof(vrex_rule, param_suffix_length) == 248);
static_assert(offsetof(vrex_rule, script_slot) == 256);
static_assert(offsetof(vrex_rule, mail_heuristic) == 320);
static_assert(offsetof(vrex_rule, level) == 324);
static_assert(offsetof(vrex_rule, function_names) == 336);
static_assert(offsetof(vrex_rule, use_function_names) == 344);
static_assert(offsetof(vrex_rule, type) == 348);
static_assert(offsetof(vrex_rule, danger_mode) == 352);
static_assert(offsetof(vrex_rule, use_param_set) == 356);
static_assert(offsetof(vrex_rule, param_set) == 360);
static_assert(offsetof(vrex_rule, fp_set) == 384);
static_assert(offsetof(vrex_rule, next) == 424);
static_assert(offsetof(vrex_rule, flags) == 432);
static_assert(offsetof(vrex_rule, first_byte) == 436);
static_assert(offsetof(vrex_rule, prefix) == 440);
static_assert(offsetof(vrex_rule, prefix_length) == 448);
static_assert(offsetof(vrex_rule, match_mode) == 456);
static_assert(sizeof(vrex_rule_ref) == 16);
static_assert(sizeof(vrex_rule_group) == 40);
static_assert(offsetof(vrex_rule_group, name) == 8);
static_assert(offsetof(vrex_rule_group, enabled) == 20);
static_assert(offsetof(vrex_rule_group, rules) == 24);
static_assert(offsetof(vrex_rule_group, next) == 32);
static_assert(sizeof(vrex_param_pattern) == 56);
static_assert(offsetof(vrex_param_pattern, code) == 8);
static_assert(offsetof(vrex_param_pattern, extra) == 24);
static_assert(offsetof(vrex_param_pattern, pattern_len) == 40);
static_assert(offsetof(vrex_param_pattern, rce) == 44);
static_assert(offsetof(vrex_param_pattern, next) == 48);
static_assert(sizeof(vrex_global_data) == 2392);
static_assert(offsetof(vrex_global_data, func_dict) == 8);
static_assert(offsetof(vrex_global_data, domain_map) == 40);
static_assert(offsetof(vrex_global_data, rules) == 96);
static_assert(offsetof(vrex_global_data, groups) == 104);
static_assert(offsetof(vrex_global_data, mnemo_dict) == 112);
static_assert(offsetof(vrex_global_data, whitelist) == 144);
static_assert(offsetof(vrex_global_data, aux_func_dict) == 240);
static_assert(offsetof(vrex_global_data, fp_index) == 272);
static_assert(offsetof(vrex_global_data, db_sig) == 2360);
static_assert(offsetof(vrex_global_data, target_set) == 2368);

// ------------------------------------------------ compiled pattern database

// File offsets: 0 and all-ones both mean none.
inline constexpr uint64_t kPdNone = ~uint64_t{0};
inline constexpr bool pd_is_none(uint64_t off) { return off == 0 || off == kPdNone; }

inline constexpr uint64_t kPdMagic = 0x3600360036003600ull;
inline constexpr uint64_t kPdVersion = 1792;

struct VREX_PACKED pd_header {
    uint64_t magic;
    uint64_t version;
    int32_t sig;
    int32_t bitset_words;
    uint32_t first_confirmed_id;
    uint32_t flags;            // kPdScanGates; 0 in files written before scan gates
    uint64_t bitset_template;  // offset of bitset_words u64 words
    uint64_t reserved1;
    uint64_t confirm_table;  // offset of u64 offsets of pd_confirm_record
    uint64_t hs_db_table;    // offset of u64 offsets of Hyperscan databases, none-terminated
    uint64_t exclude_db;
    uint64_t domain_db;
    uint64_t rinit_func;
    uint64_t open_func;
    uint64_t funcs[];  // offsets of pd_func_record, none-terminated
};

struct VREX_PACKED pd_func_record {
    uint64_t name;
    int8_t letter;
    uint8_t reserved0[7];
    uint64_t flags;
    uint64_t data_db;
    uint64_t param_db;
    uint64_t script_db;
    uint64_t param0_db;
    uint64_t param1_db;
    uint64_t lists[];  // exclusion offsets, none-terminated, then rule offsets, none-terminated
};

struct VREX_PACKED pd_exclusion {
    uint32_t bit;
    uint32_t flags;   // kPdSparseMask; 0 in files written before sparse masks
    uint64_t mask[];  // bitset_words words, or a pd_sparse_mask
};

struct VREX_PACKED pd_rule {
    uint32_t id;
    uint32_t type;
    int32_t level;
    uint32_t flags;   // kPdSparseMask; 0 in files written before sparse masks
    uint64_t group;   // offset of a pd_group
    uint64_t name;    // offset of the NUL-terminated name
    uint64_t mask[];  // bitset_words words, or a pd_sparse_mask
};

// pd_rule.flags and pd_exclusion.flags: the mask is a pd_sparse_mask, not
// bitset_words words. Word 0 (the condition bits) stays first, where every
// reader of a mask's word 0 finds it; the other words that have bits follow
// as (word, bits) entries. A wide bit set (thousands of patterns) costs a
// rule a few words instead of the whole set.
inline constexpr uint32_t kPdSparseMask = 0x1;

struct VREX_PACKED pd_mask_word {
    uint32_t word;  // 1 to bitset_words - 1, ascending, each once
    uint32_t reserved;
    uint64_t bits;  // never 0
};

struct VREX_PACKED pd_sparse_mask {
    uint64_t word0;
    uint32_t count;  // entries after the record, at most bitset_words - 1
    uint32_t reserved;
    pd_mask_word words[];
};

struct VREX_PACKED pd_group {
    uint32_t id;
    uint32_t flags;  // kPdGroup*; 0 in files written before groups had names
    uint32_t enabled;
};

// pd_group.flags: the record is followed, at byte 12, by the file offset of
// the group's NUL-terminated name (pd_group_name). Readers that know nothing
// of the flag read the first 12 bytes only.
inline constexpr uint32_t kPdGroupNamed = 0x1;

struct VREX_PACKED pd_group_name {
    pd_group group;
    uint64_t name;  // offset of the NUL-terminated name
};

// A confirmation: the compiled pattern, and after it (from code + its
// compiled size) the pattern's text and a NUL when text_len is not 0. Files
// written before the text was stored hold 0 there; readers that know nothing
// of the text never read past the code.
// pd_header.flags: every scan database a function record names is preceded
// by a pd_scan_gate, ending where the database starts. Readers that know
// nothing of the flag scan the database itself, which gives the same bits.
inline constexpr uint32_t kPdScanGates = 0x1;

// What a scan of the database after it can skip: needs[b] is 1 for each byte
// b that some of its expressions need (every match of such an expression
// holds one of them). Scanned bytes holding none of them can match only the
// other expressions, which rest_db holds with the same ids and flags (none:
// there are none); otherwise the database itself is scanned.
struct VREX_PACKED pd_scan_gate {
    uint64_t rest_db;
    uint64_t reserved;
    uint8_t needs[256];
};

struct VREX_PACKED pd_confirm_record {
    uint32_t id;
    uint32_t text_len;     // bytes of the text after the code, or 0: none stored
    uint64_t extra;        // offset of PCRE study data, or none
    unsigned char code[];  // compiled PCRE pattern, host byte order
};

static_assert(sizeof(pd_header) == 96);
static_assert(offsetof(pd_header, sig) == 16);
static_assert(offsetof(pd_header, bitset_words) == 20);
static_assert(offsetof(pd_header, first_confirmed_id) == 24);
static_assert(offsetof(pd_header, bitset_template) == 32);
static_assert(offsetof(pd_header, confirm_table) == 48);
static_assert(offsetof(pd_header, hs_db_table) == 56);
static_assert(offsetof(pd_header, exclude_db) == 64);
static_assert(offsetof(pd_header, domain_db) == 72);
static_assert(offsetof(pd_header, rinit_func) == 80);
static_assert(offsetof(pd_header, open_func) == 88);
static_assert(sizeof(pd_func_record) == 64);
static_assert(offsetof(pd_func_record, letter) == 8);
static_assert(offsetof(pd_func_record, flags) == 16);
static_assert(offsetof(pd_func_record, data_db) == 24);
static_assert(offsetof(pd_func_record, param1_db) == 56);
static_assert(sizeof(pd_exclusion) == 8);
static_assert(sizeof(pd_rule) == 32);
static_assert(offsetof(pd_rule, flags) == 12);
static_assert(offsetof(pd_exclusion, flags) == 4);
static_assert(sizeof(pd_mask_word) == 16);
static_assert(offsetof(pd_mask_word, bits) == 8);
static_assert(sizeof(pd_sparse_mask) == 16);
static_assert(offsetof(pd_sparse_mask, count) == 8);
static_assert(offsetof(pd_rule, group) == 16);
static_assert(offsetof(pd_rule, name) == 24);
static_assert(sizeof(pd_group) == 12);
static_assert(offsetof(pd_group, flags) == 4);
static_assert(offsetof(pd_group, enabled) == 8);
static_assert(sizeof(pd_group_name) == 20);
static_assert(offsetof(pd_group_name, name) == 12);
static_assert(sizeof(pd_confirm_record) == 16);
static_assert(sizeof(pd_scan_gate) == 272);
static_assert(offsetof(pd_header, flags) == 28);
static_assert(offsetof(pd_confirm_record, text_len) == 4);
static_assert(offsetof(pd_confirm_record, extra) == 8);

// The bits of a match bit set. Bits 1 to 14 of word 0 are the scan's
// condition bits, pattern bits follow from kPdFirstPatternBit on. A function
// record's flags use the same positions: a flag asks for the step of the
// scan that sets or clears the condition bit of that position (bit 0 of the
// flags alone is no condition: the function belongs to the second set).
inline constexpr uint64_t kPdAux = 0x1;          // flags: a function of the second set
inline constexpr uint64_t kPdScriptRules = 0x2;  // no exclusion fired: per-script rules may answer
inline constexpr uint64_t kPdScanData = 0x4;     // the subject is scanned
inline constexpr uint64_t kPdScanParams = 0x8;   // every parameter is scanned
inline constexpr uint64_t kPdScanScript = 0x10;  // the script name is scanned
inline constexpr uint64_t kPdScanParam0 = 0x20;  // parameter 0 is scanned
inline constexpr uint64_t kPdScanParam1 = 0x40;  // parameter 1 is scanned
inline constexpr uint64_t kPdExcludeParamHit = 0x80;    // a parameter is on the exclude list
inline constexpr uint64_t kPdNoExcludeParam = 0x100;    // no parameter is on it
inline constexpr uint64_t kPdNoExcludeScript = 0x200;   // the script name is not on it
inline constexpr uint64_t kPdDomainBlackList = 0x400;   // a parameter's host is black-listed
inline constexpr uint64_t kPdMailHeuristic = 0x800;     // the call sends mail
inline constexpr uint64_t kPdNotReadOpen = 0x1000;      // the open function's mode is not "r"/"rb"
inline constexpr uint64_t kPdDangerFile = 0x2000;       // a parameter names a danger-marked file
inline constexpr uint64_t kPdDangerOrExclude = 0x4000;  // that, or the exclude list applies
inline constexpr uint32_t kPdFirstPatternBit = 15;

// Flags copied into word 0 before the scan: the scans the function has.
inline constexpr uint64_t kPdFlagsCopied = kPdScanData | kPdScanParams | kPdScanScript;
// Either flag asks for the exclude-list scan of the parameters.
inline constexpr uint64_t kPdExcludeParamSteps = kPdExcludeParamHit | kPdNoExcludeParam;
// Either flag asks for the danger-marked file test.
inline constexpr uint64_t kPdDangerSteps = kPdDangerFile | kPdDangerOrExclude;
// The conditions on the parameters: a rule that requires one of them marks
// the call (upper-cases the newest queue letter).
inline constexpr uint64_t kPdMarkMask = kPdScanParams | kPdScanParam0 | kPdScanParam1 |
                                        kPdExcludeParamSteps | kPdDomainBlackList |
                                        kPdMailHeuristic | kPdNotReadOpen | kPdDangerSteps;
// The bits whose steps a function's flags must ask for when its rules or
// exclusions require them.
inline constexpr uint64_t kPdConditionSteps = kPdFlagsCopied | kPdExcludeParamSteps |
                                              kPdNoExcludeScript | kPdDomainBlackList |
                                              kPdMailHeuristic | kPdNotReadOpen | kPdDangerSteps;
// Every flag that asks for a step of the scan.
inline constexpr uint64_t kPdAllSteps = kPdConditionSteps | kPdScanParam0 | kPdScanParam1;
// Word 0 of the bit set template as the builder writes it by default: the
// bits that the scan clears when their condition fails.
inline constexpr uint64_t kPdDefaultTemplateWord0 =
    kPdScriptRules | kPdNoExcludeParam | kPdNoExcludeScript | kPdNotReadOpen;
static_assert(kPdMarkMask == 0x7DE8);
static_assert(kPdConditionSteps == (0x7F80 | 0x1C));

// Position of the single bit of mask.
constexpr uint32_t pd_bit_index(uint64_t mask) {
    uint32_t i = 0;
    while (mask > 1) mask >>= 1, ++i;
    return i;
}

// The three info bytes of a function record: its letter, '0' or 'd' (flags
// or none), and (3 + aux + marks) * 16.
inline void pd_function_info(int8_t letter, uint64_t flags, unsigned char info[3]) {
    info[0] = static_cast<unsigned char>(letter);
    info[1] = flags == 0 ? '0' : 'd';
    const unsigned aux = (flags & kPdAux) != 0 ? 1 : 0;
    const unsigned marks = (flags & kPdMarkMask) != 0 ? 1 : 0;
    info[2] = static_cast<unsigned char>((3 + aux + marks) * 16);
}

// ---------------------------------------------------------------- region rules

// vrex_rule.flags
// Target detection (any other set bit alone rejects a call): reads exempt,
// a parameter may name a target only from a script that is no target.
inline constexpr int32_t kRuleTargetFromNonTarget = 0x1;
inline constexpr int32_t kRuleNoTargetParam = 0x2;       // no parameter may name a target
inline constexpr int32_t kRuleNoTargetUnlessRead = 0x4;  // reads exempt, else as 0x2
inline constexpr int32_t kRuleRequestStart = 0x8;        // a rule of the request-start check

// vrex_pattern_slot.kind and vrex_script_slot.kind
inline constexpr uint32_t kSlotText = 1;     // a text test (a prefix; a suffix for the script)
inline constexpr uint32_t kSlotPattern = 2;  // a pattern test
