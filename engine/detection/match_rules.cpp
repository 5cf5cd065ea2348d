// The call pattern scan: the function's Hyperscan databases over the subject,
// the parameters and the script name, anchored PCRE confirmations, context
// conditions, exclusions and the first satisfied rule.
#include "detection/match_rules.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "context/params.h"
#include "context/script.h"
#include "database/pd_database.h"
#include "database/validate.h"
#include "database/whitelist.h"
#include "detection/checks.h"
#include "detection/pattern_study.h"
#include "detection/pd_rule_keys.h"
#include "detection/trace.h"
#include "util/danger.h"
#include "util/regex.h"
#include "util/strings.h"
#include "vrex.h"

namespace {

using vrex::regex::Outcome;

struct param_view {
    const char *data;
    uint32_t len;
};

// Parameter i in full (a scan takes at most 4 GiB less one byte).
param_view param(int i) {
    const std::string_view v = vrex_param_text(i);
    return {v.data(), static_cast<uint32_t>(std::min<std::size_t>(v.size(), UINT32_MAX))};
}

bool set_bit(uint64_t *bits, int32_t words, uint64_t bit) {
    if (words < 1 || bit >= static_cast<uint64_t>(words) * 64) return false;
    bits[bit / 64] |= uint64_t{1} << (bit % 64);
    return true;
}

// Quick forms of the confirmations (detection/pattern_study.h), made from
// the text stored after each one's code at its first run and kept for the
// mapped file (pd_generation): a confirmation "[\s\S]*?(?:R)" then runs as
// R on JIT code with start optimisations, where the interpreter tries R at
// every byte. A record without text (older files) runs as before. Checks of
// the pattern database never overlap (they share one Hyperscan scratch), so
// neither do the calls here.
class ConfirmForms {
  public:
    const vrex::regex::QuickRun *get(uint32_t index, const void *code, const char *text) {
        namespace d = vrex::detect;
        if (generation_ != pd_generation()) {
            for (d::OwnForm *f : forms_) d::free_own_form(f);
            forms_.clear();
            tried_.clear();
            generation_ = pd_generation();
        }
        if (text == nullptr || index >= kMaxForms) return nullptr;
        if (index >= tried_.size()) {
            try {
                forms_.resize(index + 1, nullptr);
                tried_.resize(index + 1, 0);
            } catch (...) {
                return nullptr;
            }
        }
        if (tried_[index] == 0) {
            tried_[index] = 1;
            forms_[index] = d::make_own_form(code, text, vrex::regex::kAnchored);
        }
        return d::quick_of(forms_[index]);
    }

  private:
    static constexpr uint32_t kMaxForms = 1u << 16;
    std::vector<vrex::detect::OwnForm *> forms_;
    std::vector<uint8_t> tried_;
    uint64_t generation_ = 0;
};

// Kept until the process ends: a file can stay mapped as long.
ConfirmForms &g_confirm_forms = *new ConfirmForms;

// The text stored after a confirmation's code (NUL-terminated, no NUL
// inside, within the mapping), or null.
const char *confirm_text(uint64_t rec_off, uint32_t code_size, uint32_t text_len) {
    if (text_len == 0) return nullptr;
    const uint64_t at = rec_off + sizeof(pd_confirm_record) + code_size;
    const auto *text = reinterpret_cast<const char *>(pd_at(at, uint64_t{text_len} + 1));
    if (text == nullptr || text[text_len] != '\0' || std::memchr(text, '\0', text_len) != nullptr)
        return nullptr;
    return text;
}

// The answers kept for PdConfirmationReuse: confirmation record, subject,
// outcome. Checks of the pattern database never overlap.
struct KeptAnswer {
    uint64_t record;
    const char *subject;
    uint64_t length;
    Outcome outcome;
};
struct KeptAnswers {
    KeptAnswer answer[kPdReusedSubjects];
    uint32_t count = 0;
    uint64_t generation = 0;  // of the mapped file the answers are of
    int reusing = 0;          // PdConfirmationReuse scopes alive

    void forget() {
        count = 0;
        generation = pd_generation();
    }
    const KeptAnswer *find(uint64_t record, const vrex_scan_ctx &ctx) const {
        if (generation != pd_generation()) return nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            const KeptAnswer &a = answer[i];
            if (a.record == record && a.subject == ctx.subject && a.length == ctx.length) return &a;
        }
        return nullptr;
    }
    void keep(uint64_t record, const vrex_scan_ctx &ctx, Outcome o) {
        if (reusing == 0 && count < kPdReusedSubjects)
            answer[count++] = {record, ctx.subject, ctx.length, o};
    }
} g_kept;

// Subjects from this length on keep their confirmations' answers.
constexpr uint64_t kKeptFrom = vrex::regex::kStartScanFrom;

// Confirms a reported Hyperscan id over the scanned data (anchored at its
// first byte, whatever the reported offsets). *bit is the bit the id stands
// for: the id itself below first_confirmed_id (no confirmation needed), else
// the id of its confirmation record. A record that cannot be used (outside
// the mapping, not a compiled pattern that fits) confirms nothing.
Outcome confirm(const pd_header *h, unsigned int id, const vrex_scan_ctx *ctx, uint64_t *bit) {
    namespace rx = vrex::regex;
    const uint32_t first = h->first_confirmed_id;
    if (id < first) {
        *bit = id;
        return Outcome::match;
    }
    const uint64_t rec_off = pd_table_entry(h->confirm_table, id - first);
    const unsigned char *rec = pd_at(rec_off, sizeof(pd_confirm_record) + rx::kHeaderBytes);
    if (rec == nullptr) return Outcome::no_match;
    const unsigned char *code = rec + sizeof(pd_confirm_record);
    uint32_t magic, code_size;
    std::memcpy(&magic, code, sizeof magic);
    std::memcpy(&code_size, code + rx::kSizeAt, sizeof code_size);
    if (magic != rx::kMagic || code_size < rx::kHeaderBytes ||
        pd_at(rec_off + sizeof(pd_confirm_record), code_size) == nullptr ||
        !vrex::pcre_code_fits(code, code_size))  // the code must start inside the pattern
        return Outcome::no_match;
    const auto *cr = reinterpret_cast<const pd_confirm_record *>(rec);
    const bool kept = ctx->subject_scan && ctx->length >= kKeptFrom;
    if (kept && g_kept.reusing > 0) {
        if (const KeptAnswer *a = g_kept.find(rec_off, *ctx)) {
            *bit = cr->id;
            return a->outcome;
        }
    }
    const rx::QuickRun *quick =
        g_confirm_forms.get(id - first, code, confirm_text(rec_off, code_size, cr->text_len));
    const Outcome o = rx::run_quick_with_study(code, pd_at(cr->extra, rx::kStudyBytes), quick,
                                               {ctx->subject, ctx->length}, rx::kAnchored);
    if (kept) g_kept.keep(rec_off, *ctx, o);
    *bit = cr->id;
    return o;
}

// A confirmation read where a confirmed match makes rules match.
bool confirmed(const pd_header *h, unsigned int id, const vrex_scan_ctx *ctx, uint64_t *bit) {
    return vrex::regex::counts_as_match(confirm(h, id, ctx, bit));
}

// Runs one scan; 0 when the database is none (or not one checked at init).
int scan(const hs_database_t *db, const char *data, uint32_t len, match_event_handler handler,
         uint64_t *bits, LimitedBits &limited, bool subject_scan = false) {
    if (db == nullptr) return 0;
    vrex_scan_ctx ctx{bits, data, len, &limited, subject_scan};
    return hs_scan(db, data, len, 0, pd_scratch, handler, &ctx);
}

// A scan of a place whose matches set pattern bits; with a trace the
// handler also records which bit matched where.
struct traced_scan_ctx {
    vrex_scan_ctx scan;  // first: the handlers read it through the context pointer
    vrex::detect::Trace *trace;
    int32_t where;
};

// match_set_index, telling the trace which bit matched where.
int match_set_index_traced(unsigned int id, unsigned long long, unsigned long long to, unsigned int,
                           void *context) {
    auto *ctx = static_cast<traced_scan_ctx *>(context);
    const pd_header *h = pd_get_header();
    uint64_t bit;
    if (h == nullptr) return 0;
    const Outcome o = confirm(h, id, &ctx->scan, &bit);
    if (!vrex::regex::counts_as_match(o) || !set_bit(ctx->scan.bits, h->bitset_words, bit))
        return 0;
    if (o == Outcome::limit && ctx->scan.limited != nullptr) ctx->scan.limited->add(bit);
    ctx->trace->pattern_hit(bit, {ctx->where, -1, static_cast<int64_t>(to)});
    return 0;
}

template <typename T>
int scan_patterns(const hs_database_t *db, const char *data, uint32_t len, uint64_t *bits,
                  LimitedBits &limited, int32_t where, T &trace) {
    if constexpr (T::on) {
        if (db == nullptr) return 0;
        traced_scan_ctx ctx{
            {bits, data, len, &limited, where == VREX_TRACE_IN_SUBJECT}, &trace, where};
        return hs_scan(db, data, len, 0, pd_scratch, match_set_index_traced, &ctx);
    } else {
        return scan(db, data, len, match_set_index, bits, limited, where == VREX_TRACE_IN_SUBJECT);
    }
}

// The script name's scan, kept from the call that made it last: every call
// of a request runs from the same script, and what a scan sets depends only
// on the database (of one mapped file) and the bytes scanned, so the next
// call from that script sets the kept bits instead of scanning again. A scan
// is kept only when none of its confirmations reached a limit (whose answer
// may differ from run to run) and it sets few bits; the policy for limits is
// part of the key. Checks of the pattern database never overlap, so neither
// do the calls here.
class ScriptScanMemo {
  public:
    // The kept scan of db over script, when it is kept: its bits are set.
    bool replay(const hs_database_t *db, std::string_view script, uint64_t *bits,
                int32_t words) const {
        if (!valid_ || db != db_ || generation_ != pd_generation() ||
            on_limit_ != vrex::regex::on_limit() || script.size() != length_ ||
            std::memcmp(script.data(), text_, length_) != 0)
            return false;
        for (uint32_t i = 0; i < count_; ++i) set_bit(bits, words, bit_[i]);
        return true;
    }

    // Scans db over script into bits (a set of words words), keeping what
    // the scan set when it can be kept.
    void scan_and_keep(const hs_database_t *db, std::string_view script, uint64_t *bits,
                       int32_t words, LimitedBits &limited) {
        valid_ = false;
        if (words < 1 || words > kPdStackBitsetWords || script.size() > sizeof text_) {
            scan(db, script.data(), static_cast<uint32_t>(script.size()), match_set_index, bits,
                 limited);
            return;
        }
        const bool limit_before = vrex::regex::limit_reached();
        const uint32_t limited_before = limited.count;
        uint64_t own[kPdStackBitsetWords];
        std::memset(own, 0, static_cast<std::size_t>(words) * 8);
        scan(db, script.data(), static_cast<uint32_t>(script.size()), match_set_index, own,
             limited);
        uint32_t count = 0;
        bool fits = true;
        for (int32_t w = 0; w < words; ++w) {
            bits[w] |= own[w];
            for (uint64_t rest = own[w]; rest != 0; rest &= rest - 1) {
                if (count == kKeptBits) {
                    fits = false;
                    break;
                }
                bit_[count++] =
                    static_cast<uint64_t>(w) * 64 + static_cast<uint64_t>(__builtin_ctzll(rest));
            }
        }
        if (!fits || limit_before || vrex::regex::limit_reached() ||
            limited.count != limited_before)
            return;
        count_ = count;
        db_ = db;
        generation_ = pd_generation();
        on_limit_ = vrex::regex::on_limit();
        length_ = script.size();
        std::memcpy(text_, script.data(), length_);
        valid_ = true;
    }

  private:
    static constexpr uint32_t kKeptBits = 32;
    bool valid_ = false;
    const hs_database_t *db_ = nullptr;
    uint64_t generation_ = 0;
    vrex::regex::OnLimit on_limit_{};
    std::size_t length_ = 0;
    char text_[sizeof vrex_cur_php_fname];
    uint64_t bit_[kKeptBits];
    uint32_t count_ = 0;
};

// Kept until the process ends, as the confirmations' quick forms.
ScriptScanMemo &g_script_scan = *new ScriptScanMemo;

// What a condition bit of word 0 stands for, for the trace.
const char *condition_text(uint64_t bit) {
    switch (uint64_t{1} << bit) {
        case kPdScriptRules:
            return "no false positive suppressed a rule";
        case kPdExcludeParamHit:
            return "a parameter is on the exclude list";
        case kPdNoExcludeParam:
            return "no parameter is on the exclude list";
        case kPdNoExcludeScript:
            return "the script is not on the exclude list";
        case kPdDomainBlackList:
            return "the host of a parameter is on the domain black list";
        case kPdMailHeuristic:
            return "the call sends mail";
        case kPdNotReadOpen:
            return "the open is not read-only";
        case kPdDangerFile:
            return "a parameter names a danger-marked file";
        case kPdDangerOrExclude:
            return "a parameter names a danger-marked file or the exclude list applies";
        default:
            return "a scan step of the function";
    }
}

const char *place_text(int32_t where) {
    static thread_local char buf[32];
    if (where == VREX_TRACE_IN_SUBJECT) return "the subject";
    if (where == VREX_TRACE_IN_SCRIPT) return "the script name";
    std::snprintf(buf, sizeof buf, "parameter %d", where);
    return buf;
}

// Why a rule of the pattern database did not answer, or that it did, told
// to the trace: its first missing bit (a condition, a pattern, or a veto bit
// that a false-positive exclusion cleared), or the patterns that matched.
void trace_rule(vrex::detect::Trace &trace, const pd_rule *rule, const vrex::PdMask &mask,
                const uint64_t *bits, int step) {
    const char *name = pd_string(rule->name);
    if (step != VREX_TRACE_MATCHED) {
        const int64_t bit = mask.first_missing(bits);
        if (bit < 0) {
            trace.pd(rule, name, step);
        } else if (trace.was_cleared(static_cast<uint64_t>(bit))) {
            trace.pd(rule, name, VREX_TRACE_FALSE_POSITIVE, bit, {VREX_TRACE_IN_SUBJECT});
        } else if (bit < kPdFirstPatternBit) {
            trace.pd(rule, name, VREX_TRACE_CONDITION, bit, {}, condition_text(bit));
        } else {
            trace.pd(rule, name, VREX_TRACE_PATTERN, bit);
        }
        return;
    }
    // Every pattern bit of the mask, with the place it matched.
    std::string detail;
    vrex::detect::TraceSpan first;
    mask.each([&](uint32_t w, uint64_t m) {
        while (m && w != ~0u) {
            const uint64_t bit = uint64_t{w} * 64 + __builtin_ctzll(m);
            m &= m - 1;
            const vrex::detect::TraceSpan *hit = trace.hit(bit);
            if (bit < kPdFirstPatternBit || hit == nullptr) continue;
            if (first.where == VREX_TRACE_IN_NONE) first = *hit;
            char part[96];
            std::snprintf(part, sizeof part, "%spattern bit %llu matched %s up to byte %lld",
                          detail.empty() ? "" : "; ", static_cast<unsigned long long>(bit),
                          place_text(hit->where), static_cast<long long>(hit->to));
            detail += part;
        }
    });
    trace.pd(rule, name, VREX_TRACE_MATCHED, -1, first, detail.empty() ? nullptr : detail.c_str());
}

bool is_read_mode(const param_view &p) {
    return (p.len == 1 && p.data[0] == 'r') || (p.len == 2 && p.data[0] == 'r' && p.data[1] == 'b');
}

}  // namespace

PdConfirmationReuse::PdConfirmationReuse() { ++g_kept.reusing; }
PdConfirmationReuse::~PdConfirmationReuse() { --g_kept.reusing; }

int match_set_index(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                    void *context) {
    const pd_header *h = pd_get_header();
    auto *ctx = static_cast<vrex_scan_ctx *>(context);
    uint64_t bit;
    if (h == nullptr || ctx == nullptr) return 0;
    const Outcome o = confirm(h, id, ctx, &bit);
    if (!vrex::regex::counts_as_match(o)) return 0;
    if (set_bit(ctx->bits, h->bitset_words, bit) && o == Outcome::limit && ctx->limited != nullptr)
        ctx->limited->add(bit);
    return 0;
}

int match_set_index_exclude_list_args(unsigned int id, unsigned long long, unsigned long long,
                                      unsigned int, void *context) {
    const pd_header *h = pd_get_header();
    auto *ctx = static_cast<vrex_scan_ctx *>(context);
    uint64_t bit;
    if (h == nullptr || ctx == nullptr || !confirmed(h, id, ctx, &bit)) return 0;
    ctx->bits[0] = (ctx->bits[0] & ~kPdNoExcludeParam) | kPdExcludeParamHit;
    return kPdStopScan;
}

// A match of the script name keeps rules from matching: only a real match
// clears the bit.
int match_set_index_exclude_list_script(unsigned int id, unsigned long long, unsigned long long,
                                        unsigned int, void *context) {
    const pd_header *h = pd_get_header();
    auto *ctx = static_cast<vrex_scan_ctx *>(context);
    uint64_t bit;
    if (h != nullptr && ctx != nullptr && confirm(h, id, ctx, &bit) == Outcome::match)
        ctx->bits[0] &= ~kPdNoExcludeScript;
    return 0;
}

int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long, unsigned long long,
                                          unsigned int, void *context) {
    const pd_header *h = pd_get_header();
    auto *ctx = static_cast<vrex_scan_ctx *>(context);
    uint64_t bit;
    if (h == nullptr || ctx == nullptr || !confirmed(h, id, ctx, &bit)) return 0;
    ctx->bits[0] |= kPdDomainBlackList;
    return kPdStopScan;
}

namespace {

// The keys of the function's rules (the table entries from first on), made
// at its first call, skipping records outside the mapping as the walk does;
// null when there is no memory for them (the walk then tests the masks).
template <typename Entry, typename Mask>
const vrex::detect::PdRuleKeys *rule_keys(uint64_t func_off, uint64_t first, Entry &&entry,
                                          Mask &&mask_of, uint32_t words) noexcept {
    namespace d = vrex::detect;
    if (const d::PdRuleKeys *keys = d::pd_cached_rule_keys(func_off)) return keys;
    try {
        std::vector<d::PdRuleRecord> records;
        for (uint64_t j = first;; ++j) {
            const uint64_t off = entry(j);
            if (pd_is_none(off)) break;
            const vrex::PdMask mask = mask_of(off, sizeof(pd_rule));
            if (mask.valid()) records.push_back({pd_base + off, mask});
        }
        return d::pd_make_rule_keys(func_off, records, words);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

template <typename T>
const pd_rule *match_rules_t(const pd_func_record *function, const char *subject, uint64_t length,
                             int min_level, int group_id, uint64_t *out_bits, T &trace) {
    // A check made outside a reuse scope answers afresh and keeps its own.
    if (g_kept.reusing == 0) g_kept.forget();
    const pd_header *h = pd_get_header();
    const uint64_t func_off = pd_offset_of(function, sizeof(pd_func_record));
    const int32_t words = h != nullptr ? h->bitset_words : 0;
    const unsigned char *tmpl = nullptr;
    uint64_t stack_bits[kPdStackBitsetWords];
    uint64_t *const bits = words <= kPdStackBitsetWords ? stack_bits : pd_wide_bitset();
    if (words >= 1 && bits != nullptr)
        tmpl = pd_at(h->bitset_template, static_cast<uint64_t>(words) * 8);
    if (pd_is_none(func_off) || tmpl == nullptr) {
        // Nothing to judge the call on: no rule matches, no condition holds.
        if (out_bits != nullptr) *out_bits = 0;
        return nullptr;
    }

    // The function's exclusion and rule lists are one table of file
    // offsets after the record. The walk reads the mapping's bounds once and
    // checks every entry and record against them as pd_table_entry and pd_at
    // do: an entry that does not lie inside the mapping ends the table, a
    // record that does not is passed over.
    const unsigned char *const map = pd_base;
    const uint64_t map_size = pd_size;
    const uint64_t lists = func_off + sizeof(pd_func_record);
    const uint64_t entries = lists < map_size ? (map_size - lists) / 8 : 0;
    auto entry = [&](uint64_t i) {
        return i < entries ? pd_load_u64(map + lists + 8 * i) : kPdNone;
    };
    auto record = [&](uint64_t off, uint64_t len) -> const unsigned char * {
        return !pd_is_none(off) && off <= map_size && len <= map_size - off ? map + off : nullptr;
    };

    // A function with no step to run, no exclusion and no rule (one that
    // the dictionary hooks and no rule names) answers no rule, and its bit
    // set stays the template: nothing below would change either.
    const uint64_t flags = function->flags;
    if ((flags & kPdAllSteps) == 0 && pd_is_none(entry(0)) && pd_is_none(entry(1))) {
        if (out_bits != nullptr) *out_bits = pd_load_u64(tmpl);
        return nullptr;
    }

    // The bit set starts as the template plus the copied flags.
    LimitedBits limited;
    std::memcpy(bits, tmpl, static_cast<size_t>(words) * 8);
    bits[0] |= flags & kPdFlagsCopied;

    // Context of the call.
    const size_t script_len = strnlen(vrex_cur_php_fname, sizeof vrex_cur_php_fname);
    const bool script_ok = script_len > 0 && script_len < sizeof vrex_cur_php_fname;
    const int nparams = vrex_param_count();

    // Pattern scans, each with the function's own database: the subject, the
    // parameters (up to the first that matches), the script name, parameter 0
    // and parameter 1.
    if (flags & kPdScanData)
        scan_patterns(pd_scan_database(function->data_db, subject, length), subject,
                      static_cast<uint32_t>(length), bits, limited, VREX_TRACE_IN_SUBJECT, trace);
    if ((flags & kPdScanParams) && nparams > 0) {
        if (pd_hs_database(function->param_db) != nullptr) {
            for (int i = 0; i < nparams; ++i) {
                const param_view p = param(i);
                if (scan_patterns(pd_scan_database(function->param_db, p.data, p.len), p.data,
                                  p.len, bits, limited, i, trace) != 0)
                    break;
            }
        }
    }
    if ((flags & kPdScanScript) && script_ok) {
        const hs_database_t *db =
            pd_scan_database(function->script_db, vrex_cur_php_fname, script_len);
        const std::string_view script(vrex_cur_php_fname, script_len);
        if constexpr (T::on) {
            scan_patterns(db, script.data(), static_cast<uint32_t>(script_len), bits, limited,
                          VREX_TRACE_IN_SCRIPT, trace);
        } else if (db != nullptr && !g_script_scan.replay(db, script, bits, words)) {
            g_script_scan.scan_and_keep(db, script, bits, words, limited);
        }
    }
    if ((flags & kPdScanParam0) && nparams > 0) {
        const param_view p = param(0);
        scan_patterns(pd_scan_database(function->param0_db, p.data, p.len), p.data, p.len, bits,
                      limited, 0, trace);
    }
    if ((flags & kPdScanParam1) && nparams > 1) {
        const param_view p = param(1);
        scan_patterns(pd_scan_database(function->param1_db, p.data, p.len), p.data, p.len, bits,
                      limited, 1, trace);
    }

    // The exclude list over the parameters and over the script name, and the
    // domain black list over the host names of the parameters.
    if ((flags & kPdExcludeParamSteps) && nparams > 0) {
        if (const hs_database_t *db = pd_hs_database(h->exclude_db)) {
            for (int i = 0; i < nparams; ++i) {
                const param_view p = param(i);
                if (p.len <= 4) continue;
                if (scan(db, p.data, p.len, match_set_index_exclude_list_args, bits, limited) != 0)
                    break;
            }
        }
    }
    if ((flags & kPdNoExcludeScript) && script_ok && script_len > 4)
        scan(pd_hs_database(h->exclude_db), vrex_cur_php_fname, static_cast<uint32_t>(script_len),
             match_set_index_exclude_list_script, bits, limited);
    if ((flags & kPdDomainBlackList) && nparams > 0) {
        if (const hs_database_t *db = pd_hs_database(h->domain_db)) {
            char host[VREX_HOST_MAX] = {};
            for (int i = 0; i < nparams; ++i) {
                const param_view p = param(i);
                if (p.len <= 4) continue;
                vrex::extract_domain_name(p.data, host);
                const auto host_len = static_cast<uint32_t>(strnlen(host, sizeof host));
                if (scan(db, host, host_len, match_set_index_domain_blak_list_args, bits,
                         limited) != 0)
                    break;
            }
        }
    }

    // Context conditions: the mail heuristic, a read-only open, a
    // danger-marked parameter, and danger-marked or excluded.
    if ((flags & kPdMailHeuristic) && vrex_check_mail_heuristic(pd_string(function->name)) != 0)
        bits[0] |= kPdMailHeuristic;
    if ((flags & kPdNotReadOpen) && func_off == h->open_func && nparams > 1 &&
        is_read_mode(param(1)))
        bits[0] &= ~kPdNotReadOpen;
    // A danger-marked parameter, and danger-marked or excluded, cost
    // file-system calls (a digest and a stat per parameter; a real path per
    // parameter). Without a trace (which reports every rule's bits) they are
    // tested only when an exclusion or rule whose other bits all hold needs
    // them: until then their bits count as set ("optimistic"), and the first
    // such exclusion or rule tests them and tests its mask again. Neither
    // test has an effect of its own, so the verdict is the same.
    const uint64_t word0_before = bits[0];
    const bool danger_step =
        (flags & kPdDangerSteps) && vrex_malware_dir != nullptr && script_ok && nparams > 0;
    const bool either_step = (flags & kPdDangerOrExclude) != 0;
    auto danger_found = [&] {
        for (int i = 0; i < nparams; ++i) {
            const param_view p = param(i);
            if (p.len == 0) continue;
            if (vrex::check_if_file_marked_as_danger(p.data, vrex_cur_php_fname,
                                                     vrex_malware_dir_fd) != 0)
                return true;
        }
        return false;
    };
    uint64_t optimistic = 0;
    auto resolve = [&] {
        bits[0] &= ~optimistic;
        optimistic = 0;
        const bool danger = (word0_before & kPdDangerFile) || (danger_step && danger_found());
        if (danger) bits[0] |= kPdDangerFile;
        if (either_step && (danger || vrex_check_exclude_list() != 0))
            bits[0] |= kPdDangerOrExclude;
    };
    if (T::on) {
        resolve();
    } else {
        optimistic = ((danger_step ? kPdDangerFile : 0) | (either_step ? kPdDangerOrExclude : 0)) &
                     ~word0_before;
        bits[0] |= optimistic;
    }
    // Whether a mask covered with the optimistic bits is still covered once
    // they are tested (which it only needs when it names one of them).
    const auto covered = [&](const vrex::PdMask &mask, uint64_t clears)
        __attribute__((always_inline)) {
        if (!mask.covered_by(bits)) return false;
        if (optimistic == 0 || ((mask.word0() | clears) & optimistic) == 0) return true;
        resolve();
        return mask.covered_by(bits);
    };

    // The mask of the rule or exclusion at off (its flags at flags_at),
    // invalid when the record or its mask does not lie inside the mapping.
    const uint64_t mask_bytes = static_cast<uint64_t>(words) * 8;
    // Inlined: it runs for every rule a call walks.
    auto mask_at = [&](uint64_t off, uint64_t header_bytes, uint64_t flags_at)
        __attribute__((always_inline)) {
        // Dense masks first: the common form, and the cheapest to check.
        const unsigned char *rec = record(off, header_bytes + mask_bytes);
        if (rec != nullptr && (vrex::storage::load<uint32_t>(rec + flags_at) & kPdSparseMask) == 0)
            return vrex::PdMask::dense(rec + header_bytes, static_cast<uint32_t>(words));
        rec = record(off, header_bytes);
        if (rec == nullptr) return vrex::PdMask{};
        return vrex::PdMask::at(map, map_size, off, header_bytes,
                                vrex::storage::load<uint32_t>(rec + flags_at),
                                static_cast<uint32_t>(words));
    };
    auto rule_mask = [&](uint64_t off, uint64_t header_bytes) __attribute__((always_inline)) {
        return mask_at(off, header_bytes, offsetof(pd_rule, flags));
    };

    // Exclusions, in stored order, each on the bit set the earlier left.
    // A bit that only a limit set never makes an exclusion apply: a limit
    // must not keep a rule from matching.
    uint64_t j = 0;
    for (;; ++j) {
        const uint64_t off = entry(j);
        if (pd_is_none(off)) break;
        const vrex::PdMask mask = mask_at(off, sizeof(pd_exclusion), offsetof(pd_exclusion, flags));
        if (!mask.valid()) continue;
        const auto bit = static_cast<int32_t>(vrex::storage::load<uint32_t>(map + off));
        if (bit < 0 || bit >= static_cast<int64_t>(words) * 64) continue;
        const uint64_t clears = bit < 64 ? uint64_t{1} << bit : 0;
        if (limited.needed_by(mask) || !covered(mask, clears)) continue;
        bits[0] &= ~kPdScriptRules;
        bits[bit / 64] &= ~(uint64_t{1} << (bit % 64));
        trace.cleared(static_cast<uint64_t>(bit));
    }

    // Rules, in stored order: the first that passes answers. Without a
    // trace (which reports every rule), the rules are tested through the
    // function's rule keys first (one word of each rule's mask, made once per
    // function; see rule_keys): a key rules most rules out in a load and a
    // compare, where reading a mask in place checks its record's bounds and
    // form first. That holds for a bit set of one word as for a wide one.
    ++j;
    // All of group, level and mask must pass; the mask, which rejects most
    // rules, is tested before the group is looked up.
    const auto passes = [&](const unsigned char *rec, const vrex::PdMask &mask) {
        const auto *rule = reinterpret_cast<const pd_rule *>(rec);
        if (rule->level < min_level) return false;
        if (!covered(mask, 0)) return false;
        const auto *group =
            reinterpret_cast<const pd_group *>(record(rule->group, sizeof(pd_group)));
        if (group == nullptr) return false;
        const bool named = group_id != 0 && group->id == static_cast<uint32_t>(group_id);
        if (!named && group->enabled == 0) return false;
        return vrex::is_file_white_listed(rule->id) == 0;
    };
    if constexpr (!T::on) {
        if (const auto *keys =
                rule_keys(func_off, j, entry, rule_mask, static_cast<uint32_t>(words))) {
            const auto *k = keys->first(bits, [&](const vrex::detect::PdRuleKey &key) {
                const vrex::PdMask mask = rule_mask(key.rec - map, sizeof(pd_rule));
                return mask.valid() && passes(key.rec, mask);
            });
            if (k != nullptr) return reinterpret_cast<const pd_rule *>(k->rec);
            if (out_bits != nullptr) *out_bits = bits[0] & ~optimistic;
            return nullptr;
        }
    }
    for (;; ++j) {
        const uint64_t off = entry(j);
        if (pd_is_none(off)) break;
        const vrex::PdMask mask = rule_mask(off, sizeof(pd_rule));
        if (!mask.valid()) continue;
        const unsigned char *rec = map + off;
        const auto *rule = reinterpret_cast<const pd_rule *>(rec);
        // All of group, level and mask must pass; the mask, which rejects
        // most rules, is tested before the group is looked up.
        if (rule->level < min_level) {
            if constexpr (T::on) trace.pd(rule, pd_string(rule->name), VREX_TRACE_LEVEL);
            continue;
        }
        if (!covered(mask, 0)) {
            if constexpr (T::on) trace_rule(trace, rule, mask, bits, VREX_TRACE_PATTERN);
            continue;
        }
        const auto *group =
            reinterpret_cast<const pd_group *>(record(rule->group, sizeof(pd_group)));
        if (group == nullptr) continue;
        const bool named = group_id != 0 && group->id == static_cast<uint32_t>(group_id);
        if (!named && group->enabled == 0) {
            if constexpr (T::on) trace.pd(rule, pd_string(rule->name), VREX_TRACE_GROUP_OFF);
            continue;
        }
        if (vrex::is_file_white_listed(rule->id) != 0) {
            if constexpr (T::on) trace.pd(rule, pd_string(rule->name), VREX_TRACE_WHITELISTED);
            continue;
        }
        if constexpr (T::on) trace_rule(trace, rule, mask, bits, VREX_TRACE_MATCHED);
        return rule;
    }

    // No rule.
    if (out_bits != nullptr) *out_bits = bits[0] & ~optimistic;
    return nullptr;
}

template const pd_rule *match_rules_t<vrex::detect::NoTrace>(const pd_func_record *, const char *,
                                                             uint64_t, int, int, uint64_t *,
                                                             vrex::detect::NoTrace &);
template const pd_rule *match_rules_t<vrex::detect::Trace>(const pd_func_record *, const char *,
                                                           uint64_t, int, int, uint64_t *,
                                                           vrex::detect::Trace &);

const pd_rule *match_rules(const pd_func_record *function, const char *subject, uint64_t length,
                           int min_level, int group_id, uint64_t *out_bits) {
    vrex::detect::NoTrace none;
    return match_rules_t(function, subject, length, min_level, group_id, out_bits, none);
}
