/*
 * Checks how TNetAddress parses address literals, shows them as text, compares and hashes them,
 * and converts them to and from socket storage. It also covers the host-and-port text helpers and
 * ResolveHost. IPv4-mapped IPv6 addresses are expected to act as plain IPv4 in family, text,
 * equality and hash. Each parsed case must also parse back from its own text to an equal address.
 */
#include "common/NetAddress.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/NameLookup.h"

namespace brivanta::common {
namespace {

TEST(NetAddressTest, ParsesAndShowsBothFamiliesWithIPv4MappedAsPlainIPv4) {
    struct Case {
        const char* text;
        bool ipv6;
        const char* shown;
        const char* withPort;  // followed by port 2102
    };
    // Both mapped spellings, dotted and bracketed hex, come out as IPv4 192.168.0.17. Full IPv6
    // loses its leading zeros, turns lower case and shrinks the longest zero run to ::, so in
    // fe80:0:0:1:0:0:0:1 the run of three wins over the run of two.
    const Case cases[] = {
        {"127.0.0.1", false, "127.0.0.1", "127.0.0.1:2102"},
        {"0.0.0.0", false, "0.0.0.0", "0.0.0.0:2102"},
        {"::1", true, "::1", "[::1]:2102"},
        {"[::1]", true, "::1", "[::1]:2102"},
        {"::", true, "::", "[::]:2102"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", true, "2001:db8::1", "[2001:db8::1]:2102"},
        {"fe80:0:0:1:0:0:0:1", true, "fe80:0:0:1::1", "[fe80:0:0:1::1]:2102"},
        {"::ffff:192.168.0.17", false, "192.168.0.17", "192.168.0.17:2102"},
        {"[::ffff:c0a8:11]", false, "192.168.0.17", "192.168.0.17:2102"},
    };
    for (const Case& c : cases) {
        const auto address = TNetAddress::Parse(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->IsIPv6(), c.ipv6) << c.text;
        EXPECT_EQ(address->Text(), c.shown) << c.text;
        EXPECT_EQ((TNetEndpoint{*address, 2102}.Text()), c.withPort) << c.text;
        // Reparsing the shown text must give back an equal address, so a mapped address shown as
        // IPv4 still equals what it was parsed from.
        EXPECT_EQ(TNetAddress::Parse(address->Text()), address) << c.text;
    }
}

TEST(NetAddressTest, RejectsWhatIsNoAddressLiteral) {
    // Host names, bad octets, spaces at either end, bracketed IPv4, any port suffix, half
    // brackets, bad hex and nine groups are all refused. Parse takes only a bare literal, with
    // brackets allowed for IPv6.
    for (const char* text :
         {"", "localhost", "1.2.3", "300.1.1.1", "1.2.3.4 ", " ::1", "[1.2.3.4]", "[::1]:2102",
          "1.2.3.4:2102", "[::1", "::1]", "gg::1", "1:2:3:4:5:6:7:8:9", "[]"}) {
        EXPECT_FALSE(TNetAddress::Parse(text)) << '"' << text << '"';
    }
    // A NUL byte with more text after it must fail, so Parse uses the whole string_view length and
    // does not stop at the first NUL.
    EXPECT_FALSE(TNetAddress::Parse(std::string_view("1.2.3.4\0x", 9)));
}

TEST(NetAddressTest, ComparesAndHashesByFamilyAndBytes) {
    const TNetAddress loopback4{127, 0, 0, 1};
    const TNetAddress loopback6 = *TNetAddress::Parse("::1");
    const TNetAddress mapped = *TNetAddress::Parse("::ffff:127.0.0.1");
    EXPECT_EQ(mapped, loopback4);
    EXPECT_EQ(std::hash<TNetAddress>{}(mapped), std::hash<TNetAddress>{}(loopback4));
    EXPECT_NE(loopback4, loopback6);
    EXPECT_NE(*TNetAddress::Parse("::"), TNetAddress{});  // :: and 0.0.0.0 are two addresses
    EXPECT_TRUE(TNetAddress::Parse("::")->IsAny());
    // A default-built address counts as the any address, just as :: does, yet the two stay
    // unequal.
    EXPECT_TRUE(TNetAddress{}.IsAny());
    EXPECT_FALSE(loopback6.IsAny());
    EXPECT_NE((TNetEndpoint{loopback4, 1}), (TNetEndpoint{loopback4, 2}));
}

TEST(NetAddressTest, SocketAddressesRoundTripInTheirFamily) {
    for (const char* text : {"10.1.2.3", "2001:db8::7", "::ffff:10.1.2.3"}) {
        const TNetEndpoint endpoint{*TNetAddress::Parse(text), 65535};
        sockaddr_storage socket{};
        // ToSocket fills the storage in the endpoint's own family and returns its length. The
        // mapped case gives AF_INET because IsIPv6 is false for it.
        const socklen_t length = endpoint.ToSocket(socket);
        EXPECT_EQ(socket.ss_family, endpoint.address.IsIPv6() ? AF_INET6 : AF_INET) << text;
        EXPECT_GT(length, 0u);
        EXPECT_EQ(TNetEndpoint::FromSocket(socket), endpoint) << text;
    }
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    // Storage in the AF_UNIX family gives no endpoint.
    EXPECT_FALSE(TNetEndpoint::FromSocket(unix));
}

// Only an IPv6 literal gets brackets. Names and IPv4 stay as they are, and an already bracketed
// literal is not bracketed twice.
TEST(NetAddressTest, HostAndPortTextsPutIPv6LiteralsInBrackets) {
    EXPECT_EQ(HostPortText("radio.example", 2102), "radio.example:2102");
    EXPECT_EQ(HostPortText("10.0.0.2", 2102), "10.0.0.2:2102");
    EXPECT_EQ(HostPortText("::1", 2102), "[::1]:2102");
    EXPECT_EQ(HostPortText("[::1]", 2102), "[::1]:2102");
    EXPECT_EQ(HostWithoutBrackets("[::1]"), "::1");
    EXPECT_EQ(HostWithoutBrackets("radio.example"), "radio.example");
}

TEST(NetAddressTest, ResolvingALiteralGivesItsOneAddress) {
    EXPECT_EQ(ResolveHost("[::1]"), std::vector<TNetAddress>{*TNetAddress::Parse("::1")});
    EXPECT_EQ(ResolveHost("127.0.0.1"), std::vector<TNetAddress>{TNetAddress(127, 0, 0, 1)});
    // A name under the reserved .invalid domain resolves to an empty list, not to an error.
    EXPECT_TRUE(ResolveHost("no-such-host.invalid").empty());
}

}  // namespace
}  // namespace brivanta::common
