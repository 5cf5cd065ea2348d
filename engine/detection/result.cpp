#include "detection/result.h"

#include <cstring>

#include "context/params.h"
#include "util/regex.h"

// The flags take the tail padding of the record: its size and every other
// field's offset are those the record always had.
static_assert(offsetof(vrex_check_result, category) == 32 &&
              offsetof(vrex_check_result, flags) == 36 && sizeof(vrex_check_result) == 40);

namespace {

constexpr bool is_file_rule_id(uint64_t id) {
    return id >= VREX_FILE_RULE_ID_FIRST && id <= VREX_FILE_RULE_ID_LAST;
}

// The category of a rule of type type and id id; on_danger: the rule is one
// on danger-marked files or the exclude list.
constexpr uint32_t category_of(uint32_t type, uint64_t id, bool on_danger) {
    if (type != 4 && on_danger) return VREX_CATEGORY_DANGER;
    return type == 1 || is_file_rule_id(id) ? VREX_CATEGORY_FILE : VREX_CATEGORY_DEFAULT;
}

void fill_match(vrex_check_result *result, uint32_t category, uint32_t id, const char *name) {
    result->category = category;
    result->rule_id = id;
    result->matched = 1;
    result->action = VREX_ACTION_MATCH;
    result->rule_name = name;
    result->recognizer = VREX_RECOGNIZER_COMMON;
}

}  // namespace

void vrex_result_fill_rule(vrex_check_result *result, const vrex_rule *rule) {
    fill_match(result, category_of(rule->type, rule->id, rule->danger_mode == 2),
               static_cast<uint32_t>(rule->id), rule->name);
}

void vrex_result_fill_pd_rule(vrex_check_result *result, const pd_rule *rule, const char *name) {
    uint64_t mask0;
    std::memcpy(&mask0, reinterpret_cast<const unsigned char *>(rule) + offsetof(pd_rule, mask),
                sizeof mask0);
    fill_match(result, category_of(rule->type, rule->id, (mask0 & kPdDangerOrExclude) != 0),
               rule->id, name);
}

void vrex_result_close(vrex_check_result *result, int log_mode) {
    if (vrex::regex::limit_reached()) result->flags |= VREX_RESULT_LIMIT_REACHED;
    if (static_cast<int32_t>(result->rule_id) > VREX_FILE_RULE_ID_LAST ||
        (vrex_logger_rce == 1 && result->matched == 1)) {
        result->action = VREX_ACTION_INTERNAL;
        result->recognizer = VREX_RECOGNIZER_INTERNAL;
    }
    if (log_mode == 0) return;
    if (result->matched == 0) {
        result->matched = 1;
        result->action = VREX_ACTION_LOGGED;
        result->recognizer = VREX_RECOGNIZER_LOG;
        result->rule_id = 0;
    }
}

namespace vrex {

int result_action(const vrex_check_result *result, int action) {
    if (result == nullptr) return 0;  // no verdict to act on
    return result->action == VREX_ACTION_INTERNAL ? 0 : action;
}

}  // namespace vrex
