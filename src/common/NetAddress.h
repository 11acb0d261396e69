#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brivanta::common {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d), as
// a dual-stack listener reports its IPv4 peers, is held as the plain IPv4
// address it carries: a peer is the same address, shown, compared and
// refused alike, whichever socket it came in through.
class TNetAddress {
  public:
    enum class Family : uint8_t { kIPv4, kIPv6 };

    // 0.0.0.0, the IPv4 any-address.
    constexpr TNetAddress() = default;
    // a.b.c.d
    constexpr TNetAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) : bytes_{a, b, c, d} {}
    // The 16 bytes of an IPv6 address, network order.
    static TNetAddress IPv6(const std::array<uint8_t, 16>& bytes);

    // An address literal: dotted IPv4, or IPv6 with or without brackets
    // ("::1", "[::1]"). Nothing for anything else, names included.
    static std::optional<TNetAddress> Parse(std::string_view text);

    Family AddressFamily() const { return family_; }
    bool IsIPv6() const { return family_ == Family::kIPv6; }
    // Either family's any-address (0.0.0.0, ::).
    bool IsAny() const;
    // Network order: 4 bytes of an IPv4 address, then zeros; 16 of an IPv6 one.
    const std::array<uint8_t, 16>& Bytes() const { return bytes_; }

    // Dotted IPv4, or IPv6 in its compressed form (RFC 5952, "2001:db8::1").
    std::string Text() const;

    auto operator<=>(const TNetAddress&) const = default;

  private:
    Family family_ = Family::kIPv4;
    std::array<uint8_t, 16> bytes_{};
};

// An address and a port: where a connection goes or comes from.
struct TNetEndpoint {
    TNetAddress address;
    uint16_t port = 0;

    // A socket address of either family; nothing for another family.
    static std::optional<TNetEndpoint> FromSocket(const sockaddr_storage& socket);

    // The socket address of the endpoint's family; its length.
    socklen_t ToSocket(sockaddr_storage& socket) const;
    // "a.b.c.d:port", or "[ipv6]:port".
    std::string Text() const;

    auto operator<=>(const TNetEndpoint&) const = default;
};

// A host as a setting gives it (a name or an address literal), without the
// brackets an IPv6 literal may come in ("[::1]" gives "::1").
std::string_view HostWithoutBrackets(std::string_view host);

// A host and a port as one text: "host:port", an IPv6 literal in brackets
// ("[::1]:2102") so that the port stands apart.
std::string HostPortText(std::string_view host, uint16_t port);

}  // namespace brivanta::common

template <>
struct std::hash<brivanta::common::TNetAddress> {
    size_t operator()(const brivanta::common::TNetAddress& address) const noexcept;
};

template <>
struct std::hash<brivanta::common::TNetEndpoint> {
    size_t operator()(const brivanta::common::TNetEndpoint& endpoint) const noexcept;
};
