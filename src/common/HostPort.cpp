/*
 * Parses "host:port" text into a THostPort, rejecting any host that is neither a valid host name
 * nor an address literal, and sets error to a sentence that says what is wrong. ParseHostPort
 * splits off either a bracketed IPv6 host or the text before a single colon. HostProblem then
 * judges the host with TNetAddress::Parse and the host-name rules, and ParsePort checks the digits
 * after the colon. Every failure returns nullopt with error set; on success error ends up empty.
 */
#include "common/HostPort.h"

#include <algorithm>
#include <cctype>

#include "common/NetAddress.h"

namespace brivanta::common {

namespace {

// The DNS limits: 253 bytes for the whole name and 63 for each label.
constexpr size_t kMaxNameBytes = 253;
constexpr size_t kMaxLabelBytes = 63;

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Only hex digits, colons and dots: an IPv6 address, perhaps with a port.
bool LooksLikeIPv6(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    });
}

// One dot-separated part of a host name: letters, digits, '-' and '_', not
// starting or ending with '-'.
bool IsNameLabel(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' ||
        label.back() == '-') {
        return false;
    }
    return std::all_of(label.begin(), label.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    });
}

// A host name, with an optional trailing dot.
bool IsHostName(std::string_view host) {
    if (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    if (host.empty() || host.size() > kMaxNameBytes) {
        return false;
    }
    size_t start = 0;
    while (true) {
        const size_t dot = host.find('.', start);
        // When no dot is left, dot - start is huge and substr keeps the rest of the name. Example:
        // "example.com" checks "example", then "com". In "a..b" the empty label between the dots
        // fails.
        if (!IsNameLabel(host.substr(start, dot - start))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

std::optional<uint16_t> ParsePort(std::string_view text, std::string& error) {
    if (text.empty()) {
        error = "no port after the ':'";
        return std::nullopt;
    }
    if (!std::all_of(text.begin(), text.end(), IsDigit)) {
        error = "the port \"" + std::string(text) + "\" is not a number";
        return std::nullopt;
    }
    // Beyond any port already; stop growing so it cannot overflow.
    uint32_t port = 0;
    for (const char c : text) {
        // Each step is capped at 100000, so "99999999" cannot wrap and is refused as out of range;
        // "080" parses as 80.
        port = std::min<uint32_t>(port * 10 + static_cast<uint32_t>(c - '0'), 100000);
    }
    if (port == 0 || port > 65535) {
        error = "the port " + std::string(text) + " is not within 1 to 65535";
        return std::nullopt;
    }
    return static_cast<uint16_t>(port);
}

// Why the host is neither a name nor an address literal, or empty.
std::string HostProblem(std::string_view host, bool bracketed) {
    const std::string quoted = "\"" + std::string(host) + "\"";
    if (host.empty()) {
        return "no host before the port";
    }
    if (bracketed) {
        // The host is wrapped in brackets again so that Parse sees the bracketed form; a name or
        // an IPv4 address inside brackets is refused.
        const bool isIPv6 = TNetAddress::Parse("[" + std::string(host) + "]").has_value();
        return isIPv6 ? std::string() : quoted + " in brackets is not an IPv6 address";
    }
    if (TNetAddress::Parse(host)) {
        return {};
    }
    // All digits and dots reads as an IPv4 address, never as a name.
    if (std::all_of(host.begin(), host.end(), [](char c) { return IsDigit(c) || c == '.'; })) {
        return quoted + " is not an IPv4 address";
    }
    return IsHostName(host) ? std::string() : quoted + " is not a host name or an address";
}

}  // namespace

std::string THostPort::Text() const {
    return HostPortText(host, port);
}

std::optional<THostPort> ParseHostPort(std::string_view text, std::string& error) {
    if (text.empty()) {
        error = "no address; write it as host:port";
        return std::nullopt;
    }
    std::string_view host;
    std::string_view rest;  // from the ':' before the port on
    bool bracketed = false;
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) {
            error = "a '[' without its ']'";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        bracketed = true;
    } else {
        const size_t colon = text.find(':');
        // Two colons outside brackets mean either an unbracketed IPv6 address or a mistake.
        // LooksLikeIPv6 picks which message fits: "fe80::1:80" holds only hex digits and colons.
        if (colon != std::string_view::npos &&
            text.find(':', colon + 1) != std::string_view::npos) {
            error = LooksLikeIPv6(text)
                        ? "an IPv6 address goes in brackets before its port, as [2001:db8::1]:2102"
                        : "more than one ':'; write it as host:port";
            return std::nullopt;
        }
        host = text.substr(0, colon);
        // rest keeps its ':' so that both forms are checked in one place below; with no colon,
        // rest is empty.
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    // The host is judged before the port, so a bad host is reported even when the port is missing
    // too.
    error = HostProblem(host, bracketed);
    if (!error.empty()) {
        return std::nullopt;
    }
    if (rest.empty()) {
        error = "no port; write it as host:port";
        return std::nullopt;
    }
    // Only the bracketed form can get here without a ':', as in "[::1]80".
    if (rest.front() != ':') {
        error = "\"" + std::string(rest) + "\" after the ']' is not ':port'";
        return std::nullopt;
    }
    const auto port = ParsePort(rest.substr(1), error);
    if (!port) {
        return std::nullopt;
    }
    return THostPort{std::string(host), *port};
}

}  // namespace brivanta::common
