// The address and port parsing of the mail heuristic, case by case as PHP 8.2
// connects (each case was tried against a listening socket).
#include "detection/socket_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vrex::detect {
namespace {

TEST(PhpIntArgument, AsPhpTakesAnIntParameter) {
    const struct {
        std::string text;
        std::optional<int64_t> want;
    } cases[] = {
        {"25", 25},
        {" 25", 25},
        {"25 ", 25},
        {"\n\t25\r\v\f", 25},
        {"+25", 25},
        {"-1", -1},
        {"025", 25},  // decimal, not octal
        {"25.0", 25},
        {"25.", 25},
        {"2.5e1", 25},
        {"2.5E+1", 25},
        {"250e-1", 25},
        {"25.7", 25},  // cut toward zero (PHP warns)
        {".5", 0},
        {"1e-400", 0},
        {"9223372036854775807", INT64_MAX},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"25x", std::nullopt},  // a TypeError: nothing connects
        {"x25", std::nullopt},
        {"0x19", std::nullopt},
        {"1e", std::nullopt},
        {".", std::nullopt},
        {"2 5", std::nullopt},
        {"99999999999999999999", std::nullopt},  // a float out of the int range
        {"1e400", std::nullopt},
        {std::string(300, '0') + "25", 25},
    };
    for (const auto &c : cases) EXPECT_EQ(php_int_argument(c.text), c.want) << '"' << c.text << '"';
}

TEST(CAtoi, ReadsTheLeadingNumber) {
    EXPECT_EQ(c_atoi("25"), 25);
    EXPECT_EQ(c_atoi(" \t+25abc"), 25);
    EXPECT_EQ(c_atoi("-65511"), -65511);
    EXPECT_EQ(c_atoi("2.5e1"), 2);
    EXPECT_EQ(c_atoi(":25"), 0);
    EXPECT_EQ(c_atoi(""), 0);
    EXPECT_EQ(c_atoi("4294967321"), 25);            // 2^32 + 25: the low 32 bits
    EXPECT_EQ(c_atoi("99999999999999999999"), -1);  // strtol saturates, then the cast
}

TEST(SocketPort, AsPhpTransportsParseAnAddress) {
    const struct {
        std::string address;
        int64_t port;  // fsockopen's port parameter; -1: none
        std::optional<uint16_t> want;
    } cases[] = {
        // stream_socket_client and fsockopen without a port
        {"127.0.0.1:25", -1, 25},
        {"tcp://127.0.0.1:25", -1, 25},
        {"udp://127.0.0.1:25", -1, 25},
        {"ssl://smtp.example.org:465", -1, 465},
        {"tls://smtp.example.org:587", -1, 587},
        {"tlsv1.2://smtp.example.org:587", -1, 587},
        {"tcp://[::ffff:127.0.0.1]:25", -1, 25},
        {"[::1]:25", -1, 25},
        {"tcp://[::1]", -1, std::nullopt},
        {"[::1]x25", -1, std::nullopt},
        {"tcp://::1:25", -1, 0},  // the first colon: host "", port atoi(":1:25")
        {"127.0.0.1:25:80", -1, 25},
        {"127.0.0.1:80:25", -1, 80},
        {"127.0.0.1: 25", -1, 25},
        {"127.0.0.1:\t25", -1, 25},
        {"127.0.0.1:+25", -1, 25},
        {"127.0.0.1:025", -1, 25},
        {"127.0.0.1:25abc", -1, 25},
        {"127.0.0.1:2.5e1", -1, 2},
        {"127.0.0.1:65561", -1, 25},       // 65536 + 25: 16 bits
        {"127.0.0.1:-65511", -1, 25},      // 25 - 65536
        {"127.0.0.1:4294967321", -1, 25},  // 2^32 + 25
        {"127.0.0.1:", -1, std::nullopt},  // a colon as the last byte is not looked at
        {"127.0.0.1", -1, std::nullopt},
        {"x://127.0.0.1:25", -1, 0},  // a one-letter scheme is a host name
        {"tcp:/127.0.0.1:25", -1, 0},
        {"unix:///run/smtp.sock:25", -1, std::nullopt},
        {"udg:///run/x:25", -1, std::nullopt},
        {"TCP://127.0.0.1:25", -1, 25},  // PHP finds no such transport; judged all the same
        // fsockopen with a port: the host gets ":port" appended
        {"127.0.0.1", 25, 25},
        {"tcp://127.0.0.1", 25, 25},
        {"127.0.0.1:25", 80, 25},  // "127.0.0.1:25:80"
        {"127.0.0.1:80", 25, 80},
        {"[::1]", 25, 25},
        {"[::1]:", 80, 0},
        {"::1", 25, 0},
        {"127.0.0.1", 65561, 25},
        {"127.0.0.1", 4294967321, 25},
        {std::string("127.0.0.1\0:80", 13), 25, 25},  // "%s" ends the host at the NUL
        {"unix:///run/x", 25, std::nullopt},
        {"127.0.0.1:25", 0, 25},  // port 0: the address as it is
    };
    for (const auto &c : cases)
        EXPECT_EQ(socket_port(c.address, c.port), c.want) << '"' << c.address << "\" " << c.port;
}

}  // namespace
}  // namespace vrex::detect
