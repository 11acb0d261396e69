/*
 * Pulls the listen password out of a request and compares it. CheckListenPassword first tries the
 * Authorization header through BasicPassword, which lowercases the scheme, base64-decodes the
 * credentials and keeps what follows the first colon. When that yields nothing, it tries the
 * query's password= through QueryPassword and PercentDecode. Only when neither yields a value is
 * the result kNone; otherwise SameSecret decides between kRight and kWrong.
 */
#include "server/http/ListenPassword.h"

#include <cstdint>

#include "common/SameSecret.h"

namespace brivanta::server {

namespace {

int Base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Standard base64, padding optional; nothing for any other character.
std::optional<std::string> Base64Decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    // One digit left over carries only 6 bits, too few for a byte, so such a length cannot be
    // base64.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    uint32_t group = 0;
    int bits = 0;
    for (const char c : text) {
        const int digit = Base64Digit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        // Bits collect at the low end and a byte is taken whenever 8 are held; e.g. "YWI" gives 97
        // ('a') after W and 98 ('b') after I, and the 2 bits left at the end are dropped. Bits
        // shifted past the top of group are never read, since only the low 8 are masked.
        group = (group << 6) | static_cast<uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((group >> bits) & 0xFF));
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow for the escape to be read; e.g. "a%2Fb" becomes "a/b", while
        // "50%" or "%zz" is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexDigit(text[i + 1]);
            const int low = HexDigit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::optional<std::string> BasicPassword(std::string_view authorization) {
    const size_t space = authorization.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    std::string scheme(authorization.substr(0, space));
    for (char& c : scheme) {
        // ASCII-only lowercasing, so "BASIC" and "Basic" both match.
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    std::string_view encoded = authorization.substr(space + 1);
    while (!encoded.empty() && encoded.front() == ' ') {
        encoded.remove_prefix(1);
    }
    if (scheme != "basic") {
        return std::nullopt;
    }
    const auto decoded = Base64Decode(encoded);
    if (!decoded) {
        return std::nullopt;
    }
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    // Everything after the first colon, so the user name is ignored and the password may itself
    // hold colons; "user:" gives an empty password, which still counts as given.
    return decoded->substr(colon + 1);
}

std::optional<std::string> QueryPassword(std::string_view query) {
    constexpr std::string_view kName = "password=";
    while (!query.empty()) {
        const size_t end = query.find('&');
        const std::string_view part = query.substr(0, end);
        // Only a part that begins with the name matches, so "xpassword=" is passed over;
        // "password=" with nothing after it yields an empty string.
        if (part.substr(0, kName.size()) == kName) {
            return PercentDecode(part.substr(kName.size()));
        }
        if (end == std::string_view::npos) {
            break;
        }
        query.remove_prefix(end + 1);
    }
    return std::nullopt;
}

TListenCredential CheckListenPassword(const common::THttpRequest& request,
                                      const std::string& password) {
    std::optional<std::string> given;
    if (const auto authorization = request.Header("Authorization")) {
        given = BasicPassword(*authorization);
    }
    // An Authorization header that is not valid Basic credentials falls back to the query rather
    // than counting as wrong.
    if (!given) {
        given = QueryPassword(request.query);
    }
    if (!given) {
        return TListenCredential::kNone;
    }
    return common::SameSecret(*given, password) ? TListenCredential::kRight
                                                : TListenCredential::kWrong;
}

}  // namespace brivanta::server
