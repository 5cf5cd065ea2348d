#include "detection/result.h"

#include <cstring>

#include "context/params.h"

namespace {

constexpr bool in_category_one(uint64_t id) { return id >= 80000 && id <= 119999; }

}  // namespace

void vrex_result_fill_rule(vrex_check_result *result, const vrex_rule *rule) {
    const uint32_t id = static_cast<uint32_t>(rule->id);
    uint32_t category = (rule->type == 1 || in_category_one(rule->id)) ? 1 : 0;
    if (rule->type != 4 && rule->danger_mode == 2) category = 2;
    result->category = category;
    result->rule_id = id;
    result->matched = 1;
    result->action = 4;
    result->rule_name = rule->name;
    result->recognizer = kCommonRecognizer;
}

void vrex_result_fill_pd_rule(vrex_check_result *result, const pd_rule *rule, const char *name) {
    const uint32_t id = rule->id;
    uint64_t mask0;
    std::memcpy(&mask0, reinterpret_cast<const unsigned char *>(rule) + offsetof(pd_rule, mask),
                sizeof mask0);
    uint32_t category = (rule->type == 1 || in_category_one(id)) ? 1 : 0;
    if (rule->type != 4 && (mask0 & kBitDangerOrExclude) != 0) category = 2;
    result->category = category;
    result->rule_id = id;
    result->matched = 1;
    result->action = 4;
    result->rule_name = name;
    result->recognizer = kCommonRecognizer;
}

void vrex_result_close(vrex_check_result *result, int log_mode) {
    if (static_cast<int32_t>(result->rule_id) > 119999 ||
        (vrex_logger_rce == 1 && result->matched == 1)) {
        result->action = 5;
        result->recognizer = kInternalRecognizer;
    }
    if (log_mode == 0) return;
    if (result->matched == 0) {
        result->matched = 1;
        result->action = 2;
        result->recognizer = kLogRecognizer;
        result->rule_id = 0;
    }
}

extern "C" int vrex_result_action(const vrex_check_result *result, int action) {
    if (result == nullptr) return 0;  // no verdict to act on
    return result->action == 5 ? 0 : action;
}
