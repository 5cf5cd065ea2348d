// The loader's pattern walk over the rule records of a region database:
// every stored PCRE pattern reached from the root is brought into the host's
// byte order once per load.
#include <pcre.h>

#include <cstdint>
#include <cstring>

#include "database/loader.h"
#include "database/records.h"
#include "database/region_span.h"
#include "database/rules.h"
#include "shared-storage/storage_bytes.h"
#include "util/regex.h"
#include "vrex.h"

bool vrex_rules_to_host_byte_order_checked(vrex_global_data *root, const vrex::RegionSpan &span);

namespace {

namespace rx = vrex::regex;

using vrex::storage::load;
uint32_t load_u32(const void *p) { return load<uint32_t>(p); }

// Converting a pattern that is already in host byte order only resets its
// tables pointer to null. Skipping the call when that pointer is null already
// changes no byte, and keeps the page of an mmap-restored image shared with
// the file instead of copying it for this process.
bool conversion_changes_nothing(const void *code) {
    const auto *p = static_cast<const unsigned char *>(code);
    return load_u32(p) == rx::kMagic && load<const unsigned char *>(p + rx::kTablesAt) == nullptr;
}

class Walk {
  public:
    explicit Walk(const vrex::RegionSpan &span) : span_(span) {}

    bool ok() const { return ok_; }

    // Converts one stored pattern (code and optional study data). In a bounded
    // walk the pattern and everything PCRE touches while converting it must
    // lie inside the region; otherwise the image is corrupt.
    void convert(const void *code, const void *extra) {
        if (!ok_ || code == nullptr) return;
        if (span_.bounded()) {
            if (!span_.contains(code, rx::kHeaderBytes)) return fail();
            uint32_t magic = load_u32(code);
            uint32_t size = load_u32(static_cast<const unsigned char *>(code) + rx::kSizeAt);
            // Not a compiled pattern: PCRE would refuse it without touching it.
            if (magic != rx::kMagic && magic != rx::kMagicSwapped) return;
            if (magic == rx::kMagicSwapped) size = __builtin_bswap32(size);
            if (!span_.contains(code, size < rx::kHeaderBytes ? rx::kHeaderBytes : size))
                return fail();
            if (extra != nullptr) {
                if (!span_.contains(extra, rx::kExtraBytes)) return fail();
                auto flags = load<unsigned long>(extra);
                auto *study = load<const void *>(static_cast<const unsigned char *>(extra) +
                                                 offsetof(pcre_extra, study_data));
                if ((flags & PCRE_EXTRA_STUDY_DATA) != 0 &&
                    (study == nullptr || !span_.contains(study, rx::kStudyBytes)))
                    return fail();
            }
        }
        if (conversion_changes_nothing(code)) return;
        pcre_pattern_to_host_byte_order(static_cast<pcre *>(const_cast<void *>(code)),
                                        static_cast<pcre_extra *>(const_cast<void *>(extra)),
                                        nullptr);
    }

    void pattern(const vrex_pcre_pattern &p) {
        if (p.pattern_len > 0) convert(p.code, p.extra);
    }

    void slot(const vrex_pattern_slot &s) {
        if (s.kind == kSlotPattern) pattern(s.pattern);
    }

    // A record pointer taken from the image: null ends a chain; one outside
    // the region marks the image corrupt.
    template <typename T>
    const T *record(const T *p) {
        if (p == nullptr || !ok_) return nullptr;
        if (!span_.contains(p, sizeof(T))) {
            fail();
            return nullptr;
        }
        return p;
    }

    // The main patterns of the rules on one false-positive list.
    void fp_list(const vrex_rule *head) {
        uint64_t budget = span_.max_chain(sizeof(vrex_rule));
        for (const vrex_rule *r = record(head); r != nullptr; r = record(r->next)) {
            if (budget-- == 0) return fail();
            pattern(r->pattern);
        }
    }

    // Every list of a false-positive set, in index order.
    void fp_set(const vrex_fp_set &set) {
        if (set.count <= 0 || set.lists == nullptr) return;
        const auto n = static_cast<uint64_t>(set.count);
        if (!span_.contains(set.lists, n * sizeof(vrex_rule *))) return fail();
        const auto *bytes = reinterpret_cast<const unsigned char *>(set.lists);
        for (uint64_t i = 0; i < n && ok_; ++i)
            fp_list(load<const vrex_rule *>(bytes + i * sizeof(vrex_rule *)));
    }

    void fail() { ok_ = false; }

    uint64_t budget(uint64_t rec_size) const { return span_.max_chain(rec_size); }

  private:
    vrex::RegionSpan span_;
    bool ok_ = true;
};

}  // namespace

bool vrex_rules_to_host_byte_order_checked(vrex_global_data *root, const vrex::RegionSpan &span) {
    if (root == nullptr) return true;
    Walk walk(span);

    uint64_t budget = walk.budget(sizeof(vrex_param_pattern));
    for (const vrex_param_pattern *p = walk.record(root->param_patterns); p != nullptr;
         p = walk.record(p->next)) {
        if (budget-- == 0) return false;
        if (p->pattern_len > 0) walk.convert(p->code, p->extra);
    }

    budget = walk.budget(sizeof(vrex_rule));
    for (const vrex_rule *r = walk.record(root->rules); r != nullptr; r = walk.record(r->next)) {
        if (budget-- == 0) return false;
        walk.pattern(r->pattern);
        walk.slot(r->param_slot);
        walk.slot(r->param0_slot);
        walk.slot(r->param1_slot);
        walk.fp_set(r->fp_set);
    }

    walk.fp_set(root->fp_index);
    return walk.ok();
}

namespace vrex {

void rules_to_host_byte_order(vrex_global_data *root) {
    // Records of the loaded region are walked within its bounds; a root from
    // elsewhere is trusted as it is.
    vrex::RegionSpan span = vrex::region_span(db_region);
    if (db_region == nullptr || !span.contains(root, sizeof *root)) span = vrex::RegionSpan{};
    vrex_rules_to_host_byte_order_checked(root, span);
}

}  // namespace vrex
