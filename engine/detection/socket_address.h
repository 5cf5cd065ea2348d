// How PHP reads the address and port of a socket it opens, so that the mail
// heuristic sees the port a call really connects to, however it is spelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vrex::detect {

// The value an int parameter of an internal PHP function takes from text in
// weak mode: optional white space (" \t\n\r\v\f"), a sign, decimal digits
// with an optional fraction and exponent, optional white space. A float
// value is cut toward zero. nullopt: PHP refuses the text (a TypeError, no
// call): empty text, hexadecimal, trailing letters, a value out of range.
std::optional<int64_t> php_int_argument(std::string_view text);

// The number C's atoi gives for text ((int) of strtol in base 10, which
// saturates): leading white space, a sign, digits up to the first other byte.
int c_atoi(std::string_view text);

// The port a PHP socket transport connects to for address: after an optional
// "transport://" prefix (two or more of [A-Za-z0-9+.-]), "[host]:port" or
// "host:port" split at the first colon, the port read with atoi and used as
// 16 bits. With port > 0, address is a host name to which PHP appends
// ":port" (fsockopen) before it parses it. nullopt: no port (a unix or udg
// socket, or an address PHP cannot parse).
std::optional<uint16_t> socket_port(std::string_view address, int64_t port = -1);

}  // namespace vrex::detect
