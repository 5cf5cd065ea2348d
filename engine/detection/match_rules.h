// Call pattern scan over the compiled pattern database.
#pragma once

#include <cstdint>

#include "database/records.h"

struct vrex_scan_ctx {
    uint64_t *bits;        // word 0 of the match bit set
    const char *subject;   // the bytes given to this hs_scan
    uint64_t length;
};

int match_set_index(unsigned int id, unsigned long long from, unsigned long long to,
                    unsigned int flags, void *context);
int match_set_index_exclude_list_args(unsigned int id, unsigned long long from,
                                      unsigned long long to, unsigned int flags, void *context);
int match_set_index_exclude_list_script(unsigned int id, unsigned long long from,
                                        unsigned long long to, unsigned int flags, void *context);
int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long from,
                                          unsigned long long to, unsigned int flags,
                                          void *context);

const pd_rule *match_rules(const pd_func_record *function, const char *subject, uint64_t length,
                           int min_level, int group_id, uint64_t *out_bits);
