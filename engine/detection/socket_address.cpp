#include "detection/socket_address.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <system_error>

namespace vrex::detect {

namespace {

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// PHP's white space around numeric strings: the same six characters.
bool is_php_space(char c) { return is_c_space(c); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' ||
           c == '-' || c == '.';
}

}  // namespace

std::optional<int64_t> php_int_argument(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_php_space(s[i])) ++i;
    std::size_t end = s.size();
    while (end > i && is_php_space(s[end - 1])) --end;
    const std::string_view num = s.substr(i, end - i);
    // sign? digits* (. digits*)? ([eE] sign? digits+)? with at least one digit
    // in the mantissa.
    std::size_t k = 0;
    if (k < num.size() && (num[k] == '+' || num[k] == '-')) ++k;
    const std::size_t int_start = k;
    while (k < num.size() && is_digit(num[k])) ++k;
    const std::size_t int_digits = k - int_start;
    std::size_t frac_digits = 0;
    bool is_float = false;
    if (k < num.size() && num[k] == '.') {
        is_float = true;
        ++k;
        const std::size_t f = k;
        while (k < num.size() && is_digit(num[k])) ++k;
        frac_digits = k - f;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (k < num.size() && (num[k] == 'e' || num[k] == 'E')) {
        std::size_t e = k + 1;
        if (e < num.size() && (num[e] == '+' || num[e] == '-')) ++e;
        const std::size_t exp_start = e;
        while (e < num.size() && is_digit(num[e])) ++e;
        if (e > exp_start) {
            is_float = true;
            k = e;
        }
    }
    if (k != num.size()) return std::nullopt;  // trailing bytes: not numeric
    if (!is_float) {
        // An integer literal that does not fit is a float to PHP.
        int64_t v = 0;
        bool fits = true;
        const bool negative = num[0] == '-';
        for (std::size_t d = int_start; d < k && fits; ++d) {
            const int digit = num[d] - '0';
            fits = v <= (INT64_MAX - digit) / 10;
            if (fits) v = v * 10 + digit;
        }
        if (fits) return negative ? -v : v;
    }
    // The text is known numeric; from_chars reads it whatever the locale.
    std::string_view digits = num;
    if (digits[0] == '+') digits.remove_prefix(1);
    double d = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small a float is 0 to PHP; too large a one is refused.
        const bool tiny =
            num.find("e-") != std::string_view::npos || num.find("E-") != std::string_view::npos;
        return tiny ? std::optional<int64_t>(0) : std::nullopt;
    }
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    // Floats outside the int range are refused; others are cut toward zero.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<int64_t>(d);
}

int c_atoi(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_c_space(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // strtol: long is 64 bits here; out of range saturates.
    static_assert(sizeof(long) == 8);
    long v = 0;
    bool saturated = false;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        const int digit = s[i] - '0';
        if (!saturated && v > (LONG_MAX - digit) / 10) saturated = true;
        if (!saturated) v = v * 10 + digit;
    }
    if (saturated)
        v = negative ? LONG_MIN : LONG_MAX;
    else if (negative)
        v = -v;
    return static_cast<int>(v);  // the low 32 bits, as the cast in atoi
}

std::optional<uint16_t> socket_port(std::string_view address, int64_t port) {
    const bool appended = port > 0;
    // A host name given with a port is formatted with "%s": it ends at a NUL.
    if (appended) address = address.substr(0, std::min(address.find('\0'), address.size()));
    std::size_t n = 0;
    while (n < address.size() && is_scheme_char(address[n])) ++n;
    std::string_view rest = address;
    if (n > 1 && address.substr(n, 3) == "://") {
        const std::string_view scheme = address.substr(0, n);
        if (scheme == "unix" || scheme == "udg") return std::nullopt;
        rest = address.substr(n + 3);
    }
    // The text the transport parses is rest, followed by ":port" when the
    // port was appended; that suffix ends every number read from rest.
    const auto appended_port = [&]() -> std::optional<uint16_t> {
        return static_cast<uint16_t>(static_cast<int>(port));
    };
    const std::size_t total = rest.size() + (appended ? 2 : 0);  // at least ":d"
    if (!rest.empty() && rest[0] == '[' && total > 1) {
        // "[v6]:port": the ']' is looked for up to the last but one byte.
        const std::size_t limit = appended ? rest.size() : (rest.size() >= 2 ? rest.size() - 1 : 1);
        const std::size_t close = rest.substr(0, limit).find(']', 1);
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 == rest.size()) {
            if (!appended) return std::nullopt;
            return appended_port();
        }
        if (rest[close + 1] != ':') return std::nullopt;
        if (close + 2 == rest.size() && appended) return 0;  // atoi(":port") is 0
        return static_cast<uint16_t>(c_atoi(rest.substr(close + 2)));
    }
    // "host:port" at the first colon, which may not be the last byte.
    const std::size_t limit = appended ? rest.size() : (rest.empty() ? 0 : rest.size() - 1);
    const std::size_t colon = rest.substr(0, limit).find(':');
    if (colon == std::string_view::npos) {
        if (!appended) return std::nullopt;
        return appended_port();
    }
    return static_cast<uint16_t>(c_atoi(rest.substr(colon + 1)));
}

}  // namespace vrex::detect
