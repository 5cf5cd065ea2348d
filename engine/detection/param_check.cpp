// The parameter check: the call's parameters against the database's
// parameter patterns and its domain map; a match marks the call by
// upper-casing a byte of the caller's.
#include <cctype>
#include <cstdint>

#include "context/params.h"
#include "database/loader.h"
#include "database/records.h"
#include "detection/param_check.h"
#include "detection/pattern_study.h"
#include "shared-storage/string_map.h"
#include "util/regex.h"
#include "util/strings.h"
#include "vrex.h"

namespace {

// Bits of the caller's mask: 4 asks for the pattern phase, 2 for the domain phase, 6 for both.
constexpr int kParamCheckPatterns = 4;
constexpr int kParamCheckDomains = 2;
constexpr std::size_t kPatternMinLength = 2;
constexpr std::size_t kDomainMinLength = 5;

// The cast matters because toupper is undefined for a negative char. A byte that is no lower-case
// letter stays as it is, so the caller sees a match only through a lower-case mark.
void mark_byte(char *mark) {
    if (mark) *mark = static_cast<char>(std::toupper(static_cast<unsigned char>(*mark)));
}

// Stops at the first match, going through the parameters in order and the whole chain for each.
// Only the record that matched decides about the rce flag; later records are not tried.
bool pattern_phase() {
    const vrex_param_pattern *const chain = global_data ? global_data->param_patterns : nullptr;
    if (!chain) return false;
    const int n = vrex_param_count();
    for (int i = 0; i < n; ++i) {
        const std::string_view value = vrex_param_text(i);
        if (value.size() < kPatternMinLength) continue;
        for (const vrex_param_pattern *p = chain; p; p = p->next) {
            if (p->pattern_len <= 0 || !p->code) continue;
            // Anchored: the match has to begin at the value's first byte. study_patterns notes
            // these codes with the same option.
            const vrex::regex::Outcome o =
                vrex::detect::quick_run(p->code, p->extra, value, vrex::regex::kAnchored);
            if (vrex::regex::counts_as_match(o)) {
                if (p->rce == 1) vrex::set_logger_rce();
                return true;
            }
        }
    }
    return false;
}

bool domain_phase() {
    char host[VREX_HOST_MAX] = {};
    vrex_typed_map *const domains = domain_map_ref;
    if (!domains) return false;
    const int n = vrex_param_count();
    for (int i = 0; i < n; ++i) {
        const std::string_view value = vrex_param_text(i);
        if (value.size() < kDomainMinLength) continue;
        vrex::extract_domain_name(value.data(), host);
        // The lookup takes host as a C string, so the last byte is forced to NUL to keep it inside
        // the buffer.
        host[VREX_HOST_MAX - 1] = '\0';
        if (vrex::typed_map_find(domains, host) != nullptr) return true;
    }
    return false;
}

}  // namespace

namespace vrex {

// The pattern phase goes first, and its match returns before any domain lookup. A mask with
// neither bit does nothing.
void param_check(char *mark, uint32_t mask) {
    if (mask == 0) return;
    if ((mask & kParamCheckPatterns) && vrex_param_count() > 0 && pattern_phase()) {
        mark_byte(mark);
        return;
    }
    if ((mask & kParamCheckDomains) && vrex_param_count() > 0 && domain_phase()) mark_byte(mark);
}

}  // namespace vrex
