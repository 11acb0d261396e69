#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brivanta::common {

// A peer as a setting names it in one text: a host (a name, an IPv4 or an
// IPv6 literal) and a port. The server's relay source is one; the client's
// servers are read by the same rules.
struct THostPort {
    std::string host;  // an IPv6 literal without its brackets
    uint16_t port = 0;

    // "host:port", an IPv6 literal in brackets.
    std::string Text() const;

    bool operator==(const THostPort&) const = default;
};

// Reads "name:port", "1.2.3.4:port" or "[2001:db8::1]:port". An IPv6 literal
// must come in brackets, since its colons would make the port ambiguous.
// Nothing, with the reason in error, for anything else: no port, a port
// outside 1..65535, no host, a host that is neither a name nor an address.
std::optional<THostPort> ParseHostPort(std::string_view text, std::string& error);

}  // namespace brivanta::common
