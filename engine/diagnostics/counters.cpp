// The counter saver (per-rule time accumulators, a debug twin and two time
// totals), the packet statistics and the connection statistics.
#include "diagnostics/counters.h"

#include <time.h>

#include "vrex.h"

namespace {

// Has to stay a power of two: kSlotMask keeps the low 10 bits of an index in place of a modulo.
// The item list has the same length, so a full list also means a full table.
constexpr uint32_t kTableSlots = 1024;
constexpr uint32_t kSlotMask = kTableSlots - 1;
constexpr uint64_t kNanosPerSecond = 1000000000ull;

// One set of per-rule accumulators: the open-addressing table and the list
// of its used slots in the order their rule ids were first recorded.
struct counter_table {
    rule_counter slots[kTableSlots];
    rule_counter *items[kTableSlots];
    uint32_t item_count;
};

// Contents outlive a switch to inactive. Nothing here is atomic or locked, so callers on several
// threads need their own ordering.
struct counter_saver {
    uint32_t active1;
    uint32_t active2;
    uint64_t script_total;
    uint64_t pd_total;
    counter_table rules;
    counter_table debug_rules;
};

struct packet_stats {
    uint64_t sent[2];  // 0: this request, 1: since the process started
    uint64_t rinit_count;
};

counter_saver g_saver = {};
packet_stats g_packets = {};
uint64_t g_connections = 0;

bool saver_active() { return g_saver.active1 != 0 && g_saver.active2 != 0; }

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

// A start at or after now gives 0, since the unsigned difference would otherwise wrap to a huge
// time: start 7 and now 10 give 3, start 10 and now 7 give 0.
uint64_t elapsed_since(uint64_t start, uint64_t now) { return now > start ? now - start : 0; }

// Hashes a rule id to the slot where its search begins. For id 1, a is 0xAED7FED2, b is 0xAED8F982
// and d is 0, so the low 10 bits of b give slot 386.
constexpr uint32_t first_probe(uint32_t x) {
    const uint32_t a = ((x >> 16) - 0x5128012Du) ^ x;
    const uint32_t b = a ^ 0xF0750u;
    const uint32_t c = a ^ 0xFED3AED7u;
    const uint32_t d = (c >> 8) & (c + 0x1FFu) & 0x1FFu;
    return (b + 6u * d) & kSlotMask;
}

// Returns 1 when the time was added and also when the saver is inactive; 0 means the time was
// dropped. The full check comes before the search, so a full table refuses ids it already holds
// too.
int add_rule(counter_table &table, uint32_t rule_id, uint64_t start) {
    if (!saver_active()) return 1;
    if (table.item_count == kTableSlots) return 0;
    // Id 0 marks an empty slot and cannot be kept apart from one: its time
    // is not recorded.
    if (rule_id == 0) return 0;
    const uint64_t now = now_ns();
    uint32_t slot = first_probe(rule_id);
    // Ends because item_count is below kTableSlots here, which leaves at least one empty slot.
    // Slots are not freed singly, so an empty one proves that the id is new.
    while (table.slots[slot].rule_id != rule_id && table.slots[slot].rule_id != 0)
        slot = (slot + 1) & kSlotMask;
    rule_counter &counter = table.slots[slot];
    if (counter.rule_id == 0) {
        counter.rule_id = rule_id;
        // The pointer leads into the same table, so a table must not be copied or moved once it
        // holds items.
        table.items[table.item_count++] = &counter;
    }
    counter.time_ns += elapsed_since(start, now);
    return 1;
}

rule_counter *index_item(const counter_table &table, uint32_t i) {
    return saver_active() && i < table.item_count ? table.items[i] : nullptr;
}

// The cursor moves only past an item that was returned, so a call at the end can be repeated and
// picks up an item added later.
rule_counter *iterate_item(const counter_table &table, uint32_t *i) {
    if (!i) return nullptr;
    rule_counter *item = index_item(table, *i);
    if (item) ++*i;
    return item;
}

// Moves *t to the same reading that closed the interval, so successive calls add adjoining
// intervals with no gap or overlap.
void add_interval(uint64_t &total, uint64_t *t) {
    if (!t || !saver_active()) return;
    const uint64_t now = now_ns();
    total += elapsed_since(*t, now);
    *t = now;
}

}  // namespace

namespace vrex {

void counters_reset_for_tests() {
    g_saver = {};
    g_packets = {};
    g_connections = 0;
}

}  // namespace vrex

namespace vrex {

// ------------------------------------------------------------ counter saver

void counter_saver_set_active(uint32_t flag1, uint32_t flag2) {
    g_saver.active1 = flag1;
    g_saver.active2 = flag2;
}

int counter_saver_is_active() { return saver_active() ? 1 : 0; }

// Does nothing while inactive, so the flags have to be set first. Item pointers handed out earlier
// then point at zeroed slots.
void counter_saver_reset() {
    if (!saver_active()) return;
    g_saver.script_total = 0;
    g_saver.pd_total = 0;
    g_saver.rules = {};
    g_saver.debug_rules = {};
}

void counter_saver_savetimer(uint64_t *t) {
    if (t && saver_active()) *t = now_ns();
}

void counter_saver_savetimer_alltime(uint64_t *t) {
    if (t) *t = now_ns();
}

uint64_t counter_saver_get_differ(uint64_t t) { return elapsed_since(t, now_ns()); }

int counter_saver_add_rule(uint32_t rule_id, uint64_t start) {
    return add_rule(g_saver.rules, rule_id, start);
}

int dbgcounter_saver_add_rule(uint32_t rule_id, uint64_t start) {
    return add_rule(g_saver.debug_rules, rule_id, start);
}

void counter_saver_add_pd(uint64_t *t) { add_interval(g_saver.pd_total, t); }

void counter_saver_add_script(uint64_t *t) { add_interval(g_saver.script_total, t); }

uint64_t counter_saver_global_counter_get() { return g_saver.script_total; }

uint64_t counter_saver_global_counter_in_pd_get() { return g_saver.pd_total; }

uint32_t counter_saver_get_items() { return g_saver.rules.item_count; }

uint32_t dbgcounter_saver_get_items() { return g_saver.debug_rules.item_count; }

rule_counter *counter_saver_iterate(uint32_t *i) { return iterate_item(g_saver.rules, i); }

rule_counter *counter_saver_index(uint32_t i) { return index_item(g_saver.rules, i); }

rule_counter *dbgcounter_saver_iterate(uint32_t *i) { return iterate_item(g_saver.debug_rules, i); }

rule_counter *dbgcounter_saver_index(uint32_t i) { return index_item(g_saver.debug_rules, i); }

// ------------------------------------------------------------ statistics

void packets_stats_rinit() {
    ++g_packets.rinit_count;
    g_packets.sent[0] = 0;
}

void packets_stats_new_sent() {
    ++g_packets.sent[0];
    ++g_packets.sent[1];
}

uint64_t packets_stats_get_rinit_cnt() { return g_packets.rinit_count; }

// Ids other than 0 and 1 give 0 instead of reading outside the array.
uint64_t packets_stats_by_id(int id) { return id == 0 || id == 1 ? g_packets.sent[id] : 0; }

void connections_stats_new_conn() { ++g_connections; }

uint64_t connections_stats_get_total() { return g_connections; }

}  // namespace vrex
