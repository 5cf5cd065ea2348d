// Exclusion, target and heuristic checks used by the recognizers.
#pragma once

#include "vrex.h"

#include <cstdint>

#include "database/records.h"

int vrex_check_exclude_list();
int vrex_target_detection_by_map_reverse(const char *path, const rev_ordered_set *set);
int vrex_target_fpa_postivie_detection_by_map_reverse();
int vrex_check_mail_heuristic(const char *name);
int vrex_precheck_param_fop(const vrex_pattern_slot *slot, int i);
int vrex_precheck_script_ext(const vrex_rule *rule);
int vrex_check_fp_inner(const char *value, int len, int fallback, const vrex_fp_set *fp);

// Returns the exclude-list state to its process-start values: no pattern,
// modification time 0, the check enabled.
void vrex_reset_exclude_list();

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
int check_fp(const char *value, int len, int fallback);
int check_null_file_size(const char *path);
int precheck_params_for_inclusion_rinit(const char *path);

// The functions whose calls the mail heuristic judges (mail, fsockopen,
// pfsockopen, socket_connect, stream_socket_client): for any other name,
// or none, vrex_check_mail_heuristic answers 0.
bool may_send_mail(const char *name);

}  // namespace vrex
