// Internal parts of the counters and statistics. Owned by counters.cpp.
#pragma once

#include "vrex.h"

namespace vrex {

// Returns the counter saver (flags, totals, both tables and item lists), the
// packet statistics and the connection statistics to their state at
// process start.
void counters_reset_for_tests();

}  // namespace vrex

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
void counter_saver_set_active(uint32_t flag1, uint32_t flag2);
int counter_saver_is_active();
void counter_saver_reset();
void counter_saver_savetimer(uint64_t *t);
void counter_saver_savetimer_alltime(uint64_t *t);
uint64_t counter_saver_get_differ(uint64_t t);
int counter_saver_add_rule(uint32_t rule_id, uint64_t start);
int dbgcounter_saver_add_rule(uint32_t rule_id, uint64_t start);
void counter_saver_add_pd(uint64_t *t);
void counter_saver_add_script(uint64_t *t);
uint64_t counter_saver_global_counter_get();
uint64_t counter_saver_global_counter_in_pd_get();
uint32_t counter_saver_get_items();
uint32_t dbgcounter_saver_get_items();
rule_counter *counter_saver_iterate(uint32_t *i);
rule_counter *counter_saver_index(uint32_t i);
rule_counter *dbgcounter_saver_iterate(uint32_t *i);
rule_counter *dbgcounter_saver_index(uint32_t i);
void packets_stats_rinit();
void packets_stats_new_sent();
uint64_t packets_stats_get_rinit_cnt();
uint64_t packets_stats_by_id(int id);
void connections_stats_new_conn();
uint64_t connections_stats_get_total();

}  // namespace vrex
