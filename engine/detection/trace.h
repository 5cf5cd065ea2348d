// Explaining a verdict: the checks are templates over a trace policy. With
// NoTrace (every verdict the extension asks for) the calls compile to
// nothing; with Trace (vrex_call.trace) each rule the check considers is
// reported with the step that settled it. Both run the same code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/records.h"
#include "vrex.h"

namespace vrex::detect {

// Where a step's value lies and the bytes of its match.
struct TraceSpan {
    int32_t where = VREX_TRACE_IN_NONE;
    int64_t from = -1, to = -1;
};

struct NoTrace {
    static constexpr bool on = false;
    void region(const vrex_rule *, int, TraceSpan = {}) {}
    void pd(const pd_rule *, const char *, int, int64_t = -1, TraceSpan = {},
            const char * = nullptr) {}
    void pattern_hit(uint64_t, TraceSpan) {}
    void set_per_script(bool) {}
    void cleared(uint64_t) {}
};

class Trace {
  public:
    static constexpr bool on = true;
    // version: the form whose check runs (0 region image, 1 pattern database).
    Trace(vrex_trace_fn fn, void *user, int version) : fn_(fn), user_(user), version_(version) {}

    void region(const vrex_rule *rule, int step, TraceSpan span = {}) {
        vrex_trace_event e = event(static_cast<uint32_t>(rule->id), rule->name, step, span);
        fn_(&e, user_);
    }
    void pd(const pd_rule *rule, const char *name, int step, int64_t bit = -1, TraceSpan span = {},
            const char *detail = nullptr) {
        vrex_trace_event e = event(rule->id, name, step, span);
        e.bit = bit;
        e.detail = detail;
        fn_(&e, user_);
    }
    // A pattern of the pattern database matched: bit, in span.
    void pattern_hit(uint64_t bit, TraceSpan span) { hits_.push_back({bit, span}); }
    // Where bit was set by a pattern, if it was.
    const TraceSpan *hit(uint64_t bit) const {
        for (const auto &h : hits_)
            if (h.bit == bit) return &h.span;
        return nullptr;
    }
    void set_per_script(bool on) { per_script_ = on; }
    // An exclusion (a false-positive entry) cleared bit.
    void cleared(uint64_t bit) { cleared_.push_back(bit); }
    bool was_cleared(uint64_t bit) const {
        for (uint64_t b : cleared_)
            if (b == bit) return true;
        return false;
    }

  private:
    vrex_trace_event event(uint32_t id, const char *name, int step, TraceSpan span) const {
        vrex_trace_event e{};
        e.rule_id = id;
        e.rule_name = name;
        e.database_version = version_;
        e.step = step;
        e.per_script = per_script_ ? 1 : 0;
        e.where = span.where;
        e.from = span.from;
        e.to = span.to;
        e.bit = -1;
        return e;
    }
    struct Hit {
        uint64_t bit;
        TraceSpan span;
    };
    vrex_trace_fn fn_;
    void *user_;
    int version_;
    bool per_script_ = false;
    std::vector<Hit> hits_;
    std::vector<uint64_t> cleared_;
};

}  // namespace vrex::detect
