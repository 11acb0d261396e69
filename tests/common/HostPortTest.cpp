/*
 * Tests for ParseHostPort, which splits "host:port" into a host and a port number. Host names,
 * IPv4 literals and bracketed IPv6 literals are accepted. Text() writes the address back, with
 * IPv6 in brackets and leading zeros dropped from the port. Each rejected form yields a specific
 * error reason, and host names are bounded per label and as a whole.
 */
#include "common/HostPort.h"

#include <gtest/gtest.h>

namespace brivanta::common {
namespace {

// Accepted forms include a trailing dot, an underscore and a hyphen in a name, and the highest
// port, 65535. "[::1]:00080" becomes port 80 and is written back as "[::1]:80".
TEST(HostPortTest, ReadsNamesAndLiteralsOfBothFamilies) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
        const char* written;  // Text() of what was read
    } cases[] = {
        {"relay.example.net:2102", "relay.example.net", 2102, "relay.example.net:2102"},
        {"localhost:1", "localhost", 1, "localhost:1"},
        {"studio-2_b.example.:65535", "studio-2_b.example.", 65535, "studio-2_b.example.:65535"},
        {"192.168.1.20:2102", "192.168.1.20", 2102, "192.168.1.20:2102"},
        {"[2001:db8::1]:2102", "2001:db8::1", 2102, "[2001:db8::1]:2102"},
        {"[::1]:00080", "::1", 80, "[::1]:80"},
        {"[::ffff:10.0.0.1]:2102", "::ffff:10.0.0.1", 2102, "[::ffff:10.0.0.1]:2102"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto address = ParseHostPort(c.text, error);
        ASSERT_TRUE(address.has_value()) << error;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
        EXPECT_EQ(address->Text(), c.written);
    }
}

// Each reason is matched as a substring of the error. For the 20-digit port, the overflowing
// number itself is not checked, only "is not within 1 to 65535".
TEST(HostPortTest, RefusesEachFlawWithItsReason) {
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {"", "no address; write it as host:port"},
        {"relay.example.net", "no port; write it as host:port"},
        {"[2001:db8::1]", "no port; write it as host:port"},
        {"relay.example.net:", "no port after the ':'"},
        {"relay.example.net:0", "the port 0 is not within 1 to 65535"},
        {"relay.example.net:65536", "the port 65536 is not within 1 to 65535"},
        {"relay.example.net:99999999999999999999", "is not within 1 to 65535"},
        {"relay.example.net:-1", "the port \"-1\" is not a number"},
        {"relay.example.net:21 02", "the port \"21 02\" is not a number"},
        {"relay.example.net:2102x", "the port \"2102x\" is not a number"},
        {":2102", "no host before the port"},
        {"[]:2102", "no host before the port"},
        {"2001:db8::1", "an IPv6 address goes in brackets before its port"},
        {"2001:db8::1:2102", "an IPv6 address goes in brackets before its port"},
        {"::1", "an IPv6 address goes in brackets before its port"},
        {"[2001:db8::1:2102", "a '[' without its ']'"},
        {"[2001:db8::1]2102", "\"2102\" after the ']' is not ':port'"},
        {"[10.0.0.1]:2102", "\"10.0.0.1\" in brackets is not an IPv6 address"},
        {"[relay.example.net]:2102", "in brackets is not an IPv6 address"},
        {"300.1.2.3:2102", "\"300.1.2.3\" is not an IPv4 address"},
        {"10.0.0:2102", "\"10.0.0\" is not an IPv4 address"},
        {"relay..example.net:2102", "is not a host name or an address"},
        {"-relay.example.net:2102", "is not a host name or an address"},
        {"relay example.net:2102", "is not a host name or an address"},
        {" relay.example.net:2102", "is not a host name or an address"},
        {"http://relay.example.net:2102", "more than one ':'; write it as host:port"},
        {"relay/stream:2102", "\"relay/stream\" is not a host name or an address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(ParseHostPort(c.text, error).has_value());
        // The error text is shown when the expected reason is absent.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// A 63-byte label is accepted and a 64-byte one refused. Four 63-byte labels joined by three dots
// make 255 bytes and are refused; dropping two leading bytes leaves 253, which is accepted.
TEST(HostPortTest, HostNamesAreBoundedByLabelAndWhole) {
    std::string error;
    const std::string label63(63, 'a');
    EXPECT_TRUE(ParseHostPort(label63 + ".example:2102", error).has_value()) << error;
    EXPECT_FALSE(ParseHostPort(label63 + "a.example:2102", error).has_value());
    std::string name;  // 4 labels of 63 and the dots: 255 bytes, above 253
    for (int i = 0; i < 4; ++i) {
        name += (i == 0 ? "" : ".") + label63;
    }
    EXPECT_FALSE(ParseHostPort(name + ":2102", error).has_value());
    EXPECT_TRUE(ParseHostPort(name.substr(2) + ":2102", error).has_value()) << error;
}

}  // namespace
}  // namespace brivanta::common
