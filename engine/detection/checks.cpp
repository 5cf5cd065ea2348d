// The per-rule yes/no checks: mail heuristic, parameter and script slots,
// and the false-positive lists.
#include "detection/checks.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "database/loader.h"
#include "detection/call_state.h"
#include "detection/socket_address.h"
#include "vrex.h"

namespace {

using namespace vrex::detect;

constexpr bool is_mail_port(long port) { return port == 25 || port == 587 || port == 465; }

// Parameter i exists and is not empty.
bool has_param(int i) { return param_exists(i) && param_len(i) >= 1; }

// The int parameter i as PHP takes it: an empty slot (null, false) is 0;
// nullopt when PHP refuses the value.
std::optional<int64_t> int_param(int i) {
    if (!has_param(i)) return 0;
    return php_int_argument(param_text(i));
}

bool is_mail_port(std::optional<uint16_t> port) { return port && is_mail_port(long{*port}); }

// Chain head number idx of an fp set's lists; the array may be unaligned.
const vrex_rule *fp_list_head(const vrex_fp_set *fp, int idx) {
    vrex_rule **lists = fp->lists;
    if (lists == nullptr || idx < 0 || idx >= fp->count) return nullptr;
    const vrex_rule *head;
    std::memcpy(&head, reinterpret_cast<const unsigned char *>(lists) + sizeof(head) * idx,
                sizeof head);
    return head;
}

// The list of the entry of fp's set that is a suffix of key, or null.
const vrex_rule *fp_list_for(const vrex_fp_set *fp, std::string_view key) {
    const int idx = find_suffix(&fp->set, key);
    return idx < 0 ? nullptr : fp_list_head(fp, idx);
}

// Scans one false-positive list. Patterns whose text starts with 'A' stand
// for "the value is the empty string", judged by its text whatever length
// the caller gives; skip_empty_rules passes over them.
int scan_fp_list(const vrex_rule *rule, const char *value, int len, bool skip_empty_rules) {
    for (; rule != nullptr; rule = rule->next) {
        const char *text = rule->pattern.text;
        if (text == nullptr) continue;
        if (text[0] == 'A') {
            if (skip_empty_rules) continue;
            if (value != nullptr && value[0] == '\0') return 1;
        } else if (rule->pattern.pattern_len > 0 && len >= 0 &&
                   ruling_out_run(rule->pattern.code, rule->pattern.extra,
                                  {value, static_cast<std::size_t>(len)},
                                  kPcreAnchored) == vrex::regex::Outcome::match) {
            // A known false positive keeps the rule from matching: only a
            // real match counts, never a run that reached a limit.
            return 1;
        }
    }
    return 0;
}

}  // namespace

// The port is the one PHP connects to, read as PHP reads it: an int
// parameter as PHP's parameter parsing takes it, an address as its socket
// transports split it (a "transport://" prefix, "[v6]:port", "host:port"),
// the port used as 16 bits. A call that PHP refuses (a TypeError) connects
// nowhere and is no mail call.
bool vrex::may_send_mail(const char *name) {
    if (name == nullptr) return false;
    // Most calls are of other functions: the first letter picks the names
    // to compare with.
    switch (name[0]) {
        case 'm':
            return std::strcmp(name, "mail") == 0;
        case 'f':
            return std::strcmp(name, "fsockopen") == 0;
        case 'p':
            return std::strcmp(name, "pfsockopen") == 0;
        case 's':
            return std::strcmp(name, "socket_connect") == 0 ||
                   std::strcmp(name, "stream_socket_client") == 0;
        default:
            return false;
    }
}

int vrex_check_mail_heuristic(const char *name) {
    if (!vrex::may_send_mail(name)) return 0;
    if (std::strcmp(name, "mail") == 0) return 1;
    if (std::strcmp(name, "fsockopen") == 0 || std::strcmp(name, "pfsockopen") == 0) {
        if (!has_param(0)) return 0;
        const std::optional<int64_t> port = param_exists(1) ? int_param(1) : int64_t{-1};
        if (!port) return 0;
        return is_mail_port(socket_port(param_text(0), *port)) ? 1 : 0;
    }
    if (std::strcmp(name, "socket_connect") == 0) {
        if (!has_param(2)) return 0;
        const std::optional<int64_t> port = int_param(2);
        return port && is_mail_port(static_cast<uint16_t>(*port)) ? 1 : 0;
    }
    if (std::strcmp(name, "stream_socket_client") == 0) {
        if (!has_param(0)) return 0;
        return is_mail_port(socket_port(param_text(0))) ? 1 : 0;
    }
    return 0;
}

int vrex_precheck_param_fop(const vrex_pattern_slot *slot, int i) {
    if (slot == nullptr) return 0;
    const uint32_t kind = slot->kind;
    if (kind != kSlotText && kind != kSlotPattern) return 1;  // no condition
    if (!param_exists(i)) return 0;
    const char *value = param_value(i);
    const int len = param_len(i);
    if (kind == kSlotText) {
        const int32_t text_len = slot->text_len;
        const char *text = slot->pattern.text;
        if (text == nullptr || text_len < 0 || text_len > len) return 0;
        return std::strncmp(value, text, static_cast<std::size_t>(text_len)) == 0 ? 1 : 0;
    }
    if (slot->pattern.pattern_len <= 0) return 0;
    return pcre_matches(slot->pattern.code, nullptr, value, static_cast<std::size_t>(len),
                        kPcreOptions)
               ? 1
               : 0;
}

int vrex_precheck_script_ext(const vrex_rule *rule) {
    if (rule == nullptr) return 0;
    const vrex_script_slot &slot = rule->script_slot;
    const uint32_t kind = slot.kind;
    if (kind != kSlotText && kind != kSlotPattern) return 1;
    const std::string_view name = script_name();
    if (kind == kSlotText) {
        const char *text = slot.text;
        const uint64_t text_len = slot.text_len;
        if (name.empty() || text == nullptr || text_len == 0 || text_len > name.size()) return 0;
        const char *tail = name.data() + (name.size() - text_len);
        return std::strncmp(tail, text, static_cast<std::size_t>(text_len)) == 0 ? 1 : 0;
    }
    if (slot.pattern_len <= 0) return 0;
    return pcre_matches(slot.code, nullptr, name.data(), name.size(), kPcreOptions) ? 1 : 0;
}

int vrex_check_fp_inner(const char *value, int len, int fallback, const vrex_fp_set *fp) {
    if (fp == nullptr) return 0;
    if (const vrex_rule *list = fp_list_for(fp, script_name())) {
        return scan_fp_list(list, value, len, false);
    }
    if (fallback == 0) return 0;
    if (const vrex_rule *list = fp_list_for(fp, "***")) {
        return scan_fp_list(list, value, len, true);
    }
    return 0;
}

namespace vrex {

int check_fp(const char *value, int len, int fallback) {
    if (fp_index_ref == nullptr) return 0;
    return vrex_check_fp_inner(value, len, fallback, fp_index_ref);
}

}  // namespace vrex
