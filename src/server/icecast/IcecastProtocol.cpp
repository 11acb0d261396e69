/*
 * Builds the request texts sent to an Icecast server and reads the parts of its replies, without
 * doing any I/O. Both requests share CommonHeaders for Host, basic authentication and User-Agent,
 * built with Base64 and PercentEncode. Every free-text header value passes through HeaderValue
 * first. ParseHttpStatus and HttpHeadEnd read what the connection received, and TIcecastBackoff
 * and SecondsText time the reconnect waits and put them into words.
 */
#include "server/icecast/IcecastProtocol.h"

#include <algorithm>
#include <cstdio>

#include "Version.h"
#include "common/NetAddress.h"

namespace brivanta::server {

namespace {

// The RFC 3986 unreserved set, tested by ASCII ranges so the locale cannot widen it.
bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// A header value on one line: control characters would end the header or
// smuggle in another.
std::string HeaderValue(std::string_view text) {
    // Drops control bytes rather than escaping them, so "a\r\nX: y" becomes "aX: y". Bytes 0x80
    // and above pass, so UTF-8 text survives.
    std::string value;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
            value.push_back(c);
        }
    }
    return value;
}

// User and Password skip HeaderValue because base64 output holds only letters, digits, '+', '/'
// and '='.
std::string CommonHeaders(const TIcecastSetting& target) {
    // snprintf truncates to the 64-byte buffer rather than writing past it.
    char agent[64];
    std::snprintf(agent, sizeof agent, "Brivanta/%d.%d.%d.%d", kVersionMajor, kVersionMinor,
                  kVersionPatch, kVersionBuild);
    // An IPv6 literal goes in brackets, as in a URL.
    return "Host: " + HeaderValue(common::HostPortText(target.Host, target.Port)) +
           "\r\nAuthorization: Basic " + Base64(target.User + ":" + target.Password) +
           "\r\nUser-Agent: " + agent + "\r\n";
}

}  // namespace

// Packs up to three bytes into 24 bits, zero-filled, and emits four 6-bit digits. With left bytes
// present, digits 0..left are real and the rest are '='. For example, "Ma" (left 2) gives group
// 0x4D6100, which becomes "TWE=".
std::string Base64(std::string_view bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // (n + 2) / 3 * 4 is the exact padded length; 4 bytes give 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k) {
            const uint32_t byte = k < left ? static_cast<unsigned char>(bytes[i + k]) : 0;
            group = (group << 8) | byte;
        }
        for (size_t k = 0; k < 4; ++k) {
            out.push_back(k <= left ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=');
        }
    }
    return out;
}

// Works byte by byte with uppercase hex, so a multibyte UTF-8 character becomes one %XX per byte.
// "a b" becomes "a%20b", and with keep "/" the mount "/live" stays as it is.
std::string PercentEncode(std::string_view text, std::string_view keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsUnreserved(byte) || keep.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
        }
    }
    return out;
}

std::string IcecastSourceRequest(const TIcecastSetting& target, const TIcecastStream& stream) {
    // The mount stays a path with its slashes. The request ends with a blank line and no body,
    // because the container header and the stream data follow on the same connection.
    std::string request = "PUT " + PercentEncode(target.Mount, "/") + " HTTP/1.1\r\n" +
                          CommonHeaders(target) +
                          "Content-Type: " + HeaderValue(stream.contentType) + "\r\n";
    if (!stream.name.empty()) {
        request += "ice-name: " + HeaderValue(stream.name) + "\r\n";
    }
    if (!target.Description.empty()) {
        request += "ice-description: " + HeaderValue(target.Description) + "\r\n";
    }
    request += std::string("ice-public: ") + (target.Public ? "1" : "0") + "\r\n\r\n";
    return request;
}

std::string IcecastMetadataRequest(const TIcecastSetting& target, std::string_view title) {
    // Here the mount is a query value, so its slashes are encoded too: "/live" becomes "%2Flive".
    return "GET /admin/metadata?mount=" + PercentEncode(target.Mount) +
           "&mode=updinfo&charset=UTF-8&song=" + PercentEncode(title) + " HTTP/1.0\r\n" +
           CommonHeaders(target) + "\r\n";
}

// Requires "HTTP/" and then, after the first space, exactly three digits followed by a space or
// the end of the line. "HTTP/1.0 200 OK" has its space at 8, digits "200" and reason "OK".
// "HTTP/1.1 20" fails the length check.
std::optional<THttpStatus> ParseHttpStatus(std::string_view head) {
    const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    constexpr std::string_view kPrefix = "HTTP/";
    const size_t space = line.find(' ');
    if (line.substr(0, kPrefix.size()) != kPrefix || space == std::string_view::npos ||
        line.size() < space + 4) {
        return std::nullopt;
    }
    const std::string_view digits = line.substr(space + 1, 3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (line.size() > space + 4 && line[space + 4] != ' ')) {
        return std::nullopt;
    }
    THttpStatus status;
    status.code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    if (line.size() > space + 5) {
        status.reason = std::string(line.substr(space + 5));
    }
    return status;
}

// Accepts both CRLF and bare-LF blank lines and returns the earlier end, measured past the
// separator. npos is the largest size_t, so min picks whichever separator exists. "HTTP/1.0 200
// OK\r\n\r\nbody" gives 19, where the body starts.
size_t HttpHeadEnd(std::string_view received) {
    const size_t crlf = received.find("\r\n\r\n");
    const size_t lf = received.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) {
        return std::string_view::npos;
    }
    return std::min(crlf == std::string_view::npos ? crlf : crlf + 4,
                    lf == std::string_view::npos ? lf : lf + 2);
}

// Hands out the current wait, then doubles the stored one up to kLongestMs: 500, 1000, 2000, 4000,
// 8000, 16000, then 30000 from then on.
int64_t TIcecastBackoff::Next() {
    const int64_t wait = nextMs_;
    nextMs_ = std::min(nextMs_ * 2, kLongestMs);
    return wait;
}

std::string SecondsText(int64_t ms) {
    char text[32];
    // Whole seconds print without a decimal and other values with one: 30000 gives "30 s" and 1500
    // gives "1.5 s".
    if (ms % 1000 == 0) {
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(ms / 1000));
    } else {
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    }
    return text;
}

}  // namespace brivanta::server
