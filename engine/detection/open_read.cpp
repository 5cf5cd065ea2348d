// The read-only-open test: whether a matched file rule's call only reads
// the file (file_get_contents, fopen in mode "r"), from the call's slots.
#include <cctype>
#include <string_view>

#include "context/params.h"
#include "detection/open_read.h"
#include "vrex.h"

namespace vrex {

int check_open_read(const char *function_name, int32_t action, int32_t rule_id) {
    if (action != VREX_ACTION_MATCH || rule_id < VREX_FILE_RULE_ID_FIRST ||
        rule_id > VREX_FILE_RULE_ID_LAST || !function_name)
        return 0;
    const std::string_view fn(function_name);
    if (fn == "file_get_contents") return 1;
    if (fn != "fopen" || vrex_param_count() < 2) return 0;
    const int32_t mode_len = vrex_params_new_len[1];
    const char *mode = vrex_param_value(1);
    if (mode_len != 1 && mode_len != 2) return 0;
    if (std::tolower(static_cast<unsigned char>(mode[0])) != 'r') return 0;
    if (mode_len == 2 && mode[1] == '+') return 0;
    return 1;
}

}  // namespace vrex
