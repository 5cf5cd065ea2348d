// Region-database recognizers.
#pragma once

#include <cstdint>

#include "database/records.h"

int vrex_default_recognizer_rule_match(const vrex_rule *rule, char *subject, uint64_t length,
                                       const char *function_name);
const vrex_rule *vrex_script_default_recognizer(const char *function_name, char *subject,
                                                uint64_t length);
