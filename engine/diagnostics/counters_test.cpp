/*
 * Checks the counters through their exported vrex_ calls, with the internal header used just to
 * put the process-wide state back between tests. Timing checks take a start in the past or the
 * future from the same monotonic clock the engine reads, then mostly test lower bounds, since the
 * exact time spent cannot be known. Exact checks are kept for item order, slot positions, counts
 * and values that must not change. Slot positions are predicted by a local copy of the hash, so
 * the two have to agree.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <vector>

#include "diagnostics/counters.h"
#include "vrex.h"

namespace {

// Has to read CLOCK_MONOTONIC as the engine does, or starts made here could not be compared with
// its readings.
uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Counters live in globals that outlast a test, so they are cleared on both sides: before, for a
// known start, and after, so that later tests in the process inherit nothing.
class Counters : public ::testing::Test {
  protected:
    void SetUp() override { vrex::counters_reset_for_tests(); }
    void TearDown() override { vrex::counters_reset_for_tests(); }
};

// A flag counts as set at any nonzero value, which the pair 7 and 0xFFFFFFFF shows. An inactive
// add returns 1 although it records nothing, so 1 alone does not mean that an item exists.
TEST_F(Counters, ActiveOnlyWithBothFlags) {
    const struct {
        uint32_t f1, f2;
        int active;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {7, 0xFFFFFFFF, 1}};
    for (const auto &c : cases) {
        vrex_counter_saver_set_active(c.f1, c.f2);
        EXPECT_EQ(vrex_counter_saver_is_active(), c.active);
        if (!c.active) {
            EXPECT_EQ(vrex_counter_saver_add_rule(5, 0), 1);
            EXPECT_EQ(vrex_dbgcounter_saver_add_rule(5, 0), 1);
            EXPECT_EQ(vrex_counter_saver_get_items(), 0u);
            EXPECT_EQ(vrex_dbgcounter_saver_get_items(), 0u);
        }
    }
}

TEST_F(Counters, TimersFollowTheFlags) {
    uint64_t t = 123;
    vrex_counter_saver_savetimer(&t);
    EXPECT_EQ(t, 123u);
    vrex_counter_saver_savetimer_alltime(&t);
    EXPECT_GT(t, 123u);
    vrex_counter_saver_set_active(1, 1);
    uint64_t u = 0;
    const uint64_t before = now_ns();
    vrex_counter_saver_savetimer(&u);
    EXPECT_GE(u, before);
    EXPECT_LE(u, now_ns());
    EXPECT_EQ(vrex_counter_saver_get_differ(now_ns() + 1000000000ull), 0u);
    // This call reads the clock after u was taken, so its difference cannot be smaller than u -
    // before.
    EXPECT_GE(vrex_counter_saver_get_differ(before), u - before);
}

TEST_F(Counters, SameRuleAccumulatesIntoOneItem) {
    vrex_counter_saver_set_active(1, 1);
    // Starting 1000 ns back guarantees a measurable minimum however fast the call runs.
    const uint64_t s1 = now_ns() - 1000;
    ASSERT_EQ(vrex_counter_saver_add_rule(80001, s1), 1);
    const rule_counter *c = vrex_counter_saver_index(0);
    ASSERT_NE(c, nullptr);
    const uint64_t first = c->time_ns;
    EXPECT_GE(first, 1000u);
    const uint64_t s2 = now_ns() - 5000;
    ASSERT_EQ(vrex_counter_saver_add_rule(80001, s2), 1);
    EXPECT_EQ(vrex_counter_saver_get_items(), 1u);
    // c was fetched before the second add: reading it again shows that a slot stays where it is
    // and its time grows in place.
    EXPECT_EQ(c->rule_id, 80001u);
    EXPECT_GE(c->time_ns, first + 5000);
    // A start in the future adds nothing.
    const uint64_t total = c->time_ns;
    ASSERT_EQ(vrex_counter_saver_add_rule(80001, now_ns() + 1000000000ull), 1);
    EXPECT_EQ(c->time_ns, total);
}

TEST_F(Counters, IterateInFirstRecordedOrder) {
    vrex_counter_saver_set_active(1, 1);
    // Nine adds with 301 and 7 repeated leave seven items; a repeat keeps the place of its first
    // add. 0xFFFFFFFF is an ordinary id, since only 0 is reserved.
    const std::vector<uint32_t> ids = {301, 400 + 'E', 7, 1, 0xFFFFFFFF, 80000, 301, 7, 399};
    std::vector<uint32_t> unique;
    for (uint32_t id : ids) {
        ASSERT_EQ(vrex_counter_saver_add_rule(id, now_ns()), 1);
        if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
    }
    std::vector<uint32_t> seen;
    uint32_t i = 0;
    while (const rule_counter *c = vrex_counter_saver_iterate(&i)) seen.push_back(c->rule_id);
    EXPECT_EQ(seen, unique);
    EXPECT_EQ(i, unique.size());
    // Past the end the cursor stays at 7, so callers can use it as the number of items read.
    EXPECT_EQ(vrex_counter_saver_iterate(&i), nullptr);
    EXPECT_EQ(i, unique.size());
    EXPECT_EQ(vrex_counter_saver_iterate(nullptr), nullptr);
    EXPECT_EQ(vrex_counter_saver_index(static_cast<uint32_t>(unique.size())), nullptr);
    // The debug set is separate.
    EXPECT_EQ(vrex_dbgcounter_saver_get_items(), 0u);
    uint32_t j = 0;
    EXPECT_EQ(vrex_dbgcounter_saver_iterate(&j), nullptr);
    ASSERT_EQ(vrex_dbgcounter_saver_add_rule(9, now_ns()), 1);
    EXPECT_EQ(vrex_dbgcounter_saver_index(0)->rule_id, 9u);
    EXPECT_EQ(vrex_dbgcounter_saver_iterate(&j)->rule_id, 9u);
    EXPECT_EQ(j, 1u);
    EXPECT_EQ(vrex_counter_saver_get_items(), unique.size());
}

TEST_F(Counters, InactiveReadersReturnNullButKeepTheData) {
    vrex_counter_saver_set_active(1, 1);
    ASSERT_EQ(vrex_counter_saver_add_rule(11, now_ns()), 1);
    vrex_counter_saver_set_active(1, 0);
    uint32_t i = 0;
    EXPECT_EQ(vrex_counter_saver_iterate(&i), nullptr);
    // An inactive read must leave the cursor alone, so that the same walk can go on once the flags
    // are back.
    EXPECT_EQ(i, 0u);
    EXPECT_EQ(vrex_counter_saver_index(0), nullptr);
    EXPECT_EQ(vrex_counter_saver_get_items(), 1u);
    vrex_counter_saver_set_active(1, 1);
    EXPECT_EQ(vrex_counter_saver_index(0)->rule_id, 11u);
}

// The first slot probed for a rule id, computed independently.
uint32_t first_probe(uint32_t x) {
    const uint32_t a = ((x >> 16) - 0x5128012Du) ^ x;
    const uint32_t b = a ^ 0xF0750u;
    const uint32_t c = a ^ 0xFED3AED7u;
    const uint32_t d = (c >> 8) & (c + 0x1FFu) & 0x1FFu;
    return (b + 6u * d) & 0x3FFu;
}

// Finds the smallest id above after that hashes to slot. The search has no upper limit, so it is
// meant for slots that some id reaches; starting from after = 0 skips the reserved id 0.
uint32_t id_probing(uint32_t slot, uint32_t after) {
    for (uint32_t x = after + 1;; ++x)
        if (first_probe(x) == slot) return x;
}

// Slots are probed from the hashed one onwards, wrapping from 1023 to 0.
TEST_F(Counters, ProbeSequence) {
    vrex_counter_saver_set_active(1, 1);
    const uint32_t x = id_probing(1023, 0);
    const uint32_t y = id_probing(1023, x);
    const uint32_t w = id_probing(0, 0);
    const uint32_t v = id_probing(500, 0);
    // x takes 1023. y hashes there too and wraps to 0; w hashes to 0, finds y and moves on to 1; v
    // gets 500 directly. The order of the adds matters, as w added before y would take 0 itself.
    for (uint32_t id : {x, y, w, v}) ASSERT_EQ(vrex_counter_saver_add_rule(id, now_ns()), 1);
    // The first item sits in slot 1023, so stepping back 1023 entries gives the start of the
    // table.
    const rule_counter *base = vrex_counter_saver_index(0) - 1023;
    EXPECT_EQ(vrex_counter_saver_index(1), base + 0);
    EXPECT_EQ(vrex_counter_saver_index(2), base + 1);
    EXPECT_EQ(vrex_counter_saver_index(3), base + 500);
    EXPECT_EQ(vrex_counter_saver_index(1)->rule_id, y);
    // A recorded id is found again behind the slots it collided with.
    ASSERT_EQ(vrex_counter_saver_add_rule(w, now_ns()), 1);
    EXPECT_EQ(vrex_counter_saver_get_items(), 4u);
}

// Both tables hold 1024 rule ids; every one of them gets a slot of its own,
// whatever the probe sequence makes of them.
TEST_F(Counters, ListFullAfter1024Ids) {
    vrex_counter_saver_set_active(1, 1);
    for (uint32_t id = 1; id <= 1024; ++id) {
        // The products are distinct and fit in 32 bits, the largest being 1024 * 7919 = 8109056,
        // so each add needs a new slot.
        ASSERT_EQ(vrex_counter_saver_add_rule(id * 7919u, now_ns()), 1);
        ASSERT_EQ(vrex_dbgcounter_saver_add_rule(id, now_ns()), 1);
    }
    EXPECT_EQ(vrex_counter_saver_get_items(), 1024u);
    std::set<const rule_counter *> slots;
    std::set<uint32_t> ids;
    for (uint32_t i = 0; i < 1024; ++i) {
        const rule_counter *c = vrex_counter_saver_index(i);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->rule_id, (i + 1) * 7919u);
        slots.insert(c);
        ids.insert(c->rule_id);
    }
    EXPECT_EQ(slots.size(), 1024u);
    EXPECT_EQ(ids.size(), 1024u);
    // The refused calls below use a start of 0, which would add the whole clock reading, so an
    // accepted one would be plain to see in time_ns.
    const uint64_t kept = vrex_counter_saver_index(0)->time_ns;
    EXPECT_EQ(vrex_counter_saver_add_rule(123456789, 0), 0);
    EXPECT_EQ(vrex_counter_saver_add_rule(7919, 0), 0);  // recorded already: still dropped
    EXPECT_EQ(vrex_counter_saver_index(0)->time_ns, kept);
    EXPECT_EQ(vrex_dbgcounter_saver_add_rule(1, 0), 0);
    EXPECT_EQ(vrex_counter_saver_get_items(), 1024u);
    EXPECT_EQ(vrex_dbgcounter_saver_get_items(), 1024u);
    EXPECT_EQ(vrex_counter_saver_index(1024), nullptr);
}

TEST_F(Counters, RuleIdZeroIsNotRecorded) {
    vrex_counter_saver_set_active(1, 1);
    EXPECT_EQ(vrex_counter_saver_add_rule(0, now_ns()), 0);
    EXPECT_EQ(vrex_counter_saver_add_rule(0, now_ns()), 0);
    EXPECT_EQ(vrex_counter_saver_get_items(), 0u);
    ASSERT_EQ(vrex_counter_saver_add_rule(1, now_ns()), 1);
    EXPECT_EQ(vrex_counter_saver_get_items(), 1u);
}

TEST_F(Counters, TotalsAddConsecutiveIntervals) {
    uint64_t t = now_ns() - 2000;
    vrex_counter_saver_add_pd(&t);  // inactive: nothing
    EXPECT_EQ(vrex_counter_saver_global_counter_in_pd_get(), 0u);
    vrex_counter_saver_set_active(1, 1);
    // The inactive call left t alone too, so this interval still begins at least 2000 ns back.
    vrex_counter_saver_add_pd(&t);
    const uint64_t pd1 = vrex_counter_saver_global_counter_in_pd_get();
    EXPECT_GE(pd1, 2000u);
    const uint64_t mark = t;
    EXPECT_GE(mark, now_ns() - pd1 - 1000000000ull);
    vrex_counter_saver_add_pd(&t);
    // Exact, since the call adds now minus the old t and stores that same now in t: the total
    // grows by t - mark.
    EXPECT_EQ(vrex_counter_saver_global_counter_in_pd_get(), pd1 + (t - mark));
    uint64_t s = now_ns() - 3000;
    vrex_counter_saver_add_script(&s);
    EXPECT_GE(vrex_counter_saver_global_counter_get(), 3000u);
    vrex_counter_saver_set_active(0, 0);
    EXPECT_EQ(vrex_counter_saver_global_counter_in_pd_get(), pd1 + (t - mark));
    vrex_counter_saver_add_pd(nullptr);
}

TEST_F(Counters, ResetOnlyWhileActive) {
    vrex_counter_saver_set_active(1, 1);
    uint64_t t = now_ns() - 100;
    vrex_counter_saver_add_pd(&t);
    t = now_ns() - 100;
    vrex_counter_saver_add_script(&t);
    ASSERT_EQ(vrex_counter_saver_add_rule(5, now_ns()), 1);
    ASSERT_EQ(vrex_dbgcounter_saver_add_rule(6, now_ns()), 1);
    const uint64_t pd = vrex_counter_saver_global_counter_in_pd_get();
    const uint64_t script = vrex_counter_saver_global_counter_get();

    // One cleared flag is enough to turn the reset into a no-op.
    vrex_counter_saver_set_active(0, 1);
    vrex_counter_saver_reset();
    EXPECT_EQ(vrex_counter_saver_global_counter_in_pd_get(), pd);
    EXPECT_EQ(vrex_counter_saver_global_counter_get(), script);
    EXPECT_EQ(vrex_counter_saver_get_items(), 1u);
    EXPECT_EQ(vrex_dbgcounter_saver_get_items(), 1u);

    vrex_counter_saver_set_active(1, 1);
    vrex_counter_saver_reset();
    EXPECT_EQ(vrex_counter_saver_global_counter_in_pd_get(), 0u);
    EXPECT_EQ(vrex_counter_saver_global_counter_get(), 0u);
    EXPECT_EQ(vrex_counter_saver_get_items(), 0u);
    EXPECT_EQ(vrex_dbgcounter_saver_get_items(), 0u);
    EXPECT_EQ(vrex_counter_saver_index(0), nullptr);
    // After a reset the same id starts from scratch in a fresh item.
    ASSERT_EQ(vrex_counter_saver_add_rule(5, now_ns()), 1);
    EXPECT_EQ(vrex_counter_saver_get_items(), 1u);
    // The start was taken just before the add, so a fresh item holds a tiny time; one second
    // leaves room for a slow machine.
    EXPECT_LT(vrex_counter_saver_index(0)->time_ns, 1000000000ull);
}

TEST_F(Counters, PacketAndConnectionStatistics) {
    vrex_packets_stats_new_sent();
    vrex_packets_stats_new_sent();
    vrex_packets_stats_rinit();
    vrex_packets_stats_new_sent();
    // Of three sends only the one after rinit counts for the request, while the process total
    // keeps all three.
    EXPECT_EQ(vrex_packets_stats_by_id(0), 1u);
    EXPECT_EQ(vrex_packets_stats_by_id(1), 3u);
    EXPECT_EQ(vrex_packets_stats_by_id(2), 0u);
    EXPECT_EQ(vrex_packets_stats_by_id(-1), 0u);
    EXPECT_EQ(vrex_packets_stats_get_rinit_cnt(), 1u);
    vrex_packets_stats_rinit();
    EXPECT_EQ(vrex_packets_stats_get_rinit_cnt(), 2u);
    EXPECT_EQ(vrex_packets_stats_by_id(0), 0u);
    EXPECT_EQ(vrex_connections_stats_get_total(), 0u);
    vrex_connections_stats_new_conn();
    vrex_connections_stats_new_conn();
    EXPECT_EQ(vrex_connections_stats_get_total(), 2u);
}

}  // namespace
