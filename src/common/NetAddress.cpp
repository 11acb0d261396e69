/*
 * An IP address as a family plus 16 bytes, and an endpoint as an address plus a port. An
 * IPv4-mapped IPv6 address is stored as IPv4, so the two spellings of one host compare and hash
 * alike. Parse, FromSocket and ToSocket convert between text, socket structures and these types.
 * HostPortText renders "host:port" with brackets for IPv6.
 */
#include "common/NetAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace brivanta::common {

namespace {

// ::ffff:a.b.c.d
bool IsIPv4Mapped(const std::array<uint8_t, 16>& bytes) {
    // Bytes 0–9 are zero and bytes 10–11 are 0xFF; the IPv4 address sits in bytes 12–15.
    return std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
           bytes[10] == 0xFF && bytes[11] == 0xFF;
}

}  // namespace

TNetAddress TNetAddress::IPv6(const std::array<uint8_t, 16>& bytes) {
    if (IsIPv4Mapped(bytes)) {
        return TNetAddress(bytes[12], bytes[13], bytes[14], bytes[15]);
    }
    TNetAddress address;
    address.family_ = Family::kIPv6;
    address.bytes_ = bytes;
    return address;
}

std::optional<TNetAddress> TNetAddress::Parse(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string bare(HostWithoutBrackets(text));
    std::array<uint8_t, 16> bytes{};
    // Brackets are already stripped, so "[::1]" and "::1" give the same address.
    if (inet_pton(AF_INET6, bare.c_str(), bytes.data()) == 1) {
        return IPv6(bytes);
    }
    const bool bracketed = bare.size() != text.size();  // brackets are for IPv6 alone
    if (!bracketed && inet_pton(AF_INET, bare.c_str(), bytes.data()) == 1) {
        return TNetAddress(bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    return std::nullopt;
}

bool TNetAddress::IsAny() const {
    // Looks at all 16 stored bytes, whatever the family.
    return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

std::string TNetAddress::Text() const {
    char text[INET6_ADDRSTRLEN] = {};
    // INET6_ADDRSTRLEN holds either form. For IPv4 only the first four bytes are read.
    inet_ntop(IsIPv6() ? AF_INET6 : AF_INET, bytes_.data(), text, sizeof(text));
    return text;
}

std::optional<TNetEndpoint> TNetEndpoint::FromSocket(const sockaddr_storage& socket) {
    if (socket.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(socket);
        std::array<uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
        return TNetEndpoint{TNetAddress(bytes[0], bytes[1], bytes[2], bytes[3]),
                            ntohs(v4.sin_port)};
    }
    if (socket.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(socket);
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        // Goes through IPv6(), so a mapped peer comes back as an IPv4 endpoint.
        return TNetEndpoint{TNetAddress::IPv6(bytes), ntohs(v6.sin6_port)};
    }
    return std::nullopt;
}

socklen_t TNetEndpoint::ToSocket(sockaddr_storage& socket) const {
    // Zeroing the whole storage leaves every field not set below at zero. The returned size tells
    // bind or connect how much of it to read.
    socket = {};
    if (address.IsIPv6()) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(socket);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&v6.sin6_addr, address.Bytes().data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(socket);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, address.Bytes().data(), 4);
    return sizeof(sockaddr_in);
}

std::string TNetEndpoint::Text() const {
    return HostPortText(address.Text(), port);
}

std::string_view HostWithoutBrackets(std::string_view host) {
    // Only a pair of brackets at both ends is removed; "[::1" stays as it is.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

std::string HostPortText(std::string_view host, uint16_t port) {
    const std::string_view bare = HostWithoutBrackets(host);
    // A colon can only come from an IPv6 literal: HostPortText("::1", 80) and ("[::1]", 80) both
    // give "[::1]:80", and ("host", 80) gives "host:80".
    const bool bracketed = bare.find(':') != std::string_view::npos;
    return (bracketed ? "[" + std::string(bare) + "]" : std::string(bare)) + ":" +
           std::to_string(port);
}

}  // namespace brivanta::common

size_t std::hash<brivanta::common::TNetAddress>::operator()(
    const brivanta::common::TNetAddress& address) const noexcept {
    // FNV-1a over the family and the bytes.
    uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
    // The family is mixed in so that addresses of different families with the same bytes hash
    // apart.
    mix(static_cast<uint8_t>(address.AddressFamily()));
    for (const uint8_t byte : address.Bytes()) {
        mix(byte);
    }
    // On a 32-bit size_t the upper half of the 64-bit hash is dropped.
    return static_cast<size_t>(hash);
}

size_t std::hash<brivanta::common::TNetEndpoint>::operator()(
    const brivanta::common::TNetEndpoint& endpoint) const noexcept {
    // Combines the address hash and the port as hash×31+port.
    return std::hash<brivanta::common::TNetAddress>{}(endpoint.address) * 31u + endpoint.port;
}
