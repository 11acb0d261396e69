/*
 * Converts SHA-256 certificate fingerprints between 32 raw bytes and text, and computes them over
 * a certificate's DER encoding. Parsing is lenient about form but strict about the digit count;
 * printing gives upper-case pairs joined by colons.
 */
#include "common/TlsFingerprint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>

namespace brivanta::common {

namespace {

// The value of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

}  // namespace

std::optional<TlsFingerprint> ParseTlsFingerprint(const std::string& text) {
    // Only the text after the last '=' counts, so a prefix that ends in '=' drops away.
    const size_t equals = text.rfind('=');
    const std::string digits = equals == std::string::npos ? text : text.substr(equals + 1);
    TlsFingerprint fingerprint{};
    size_t nibbles = 0;
    for (const char c : digits) {
        if (c == ':' || std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        const int value = HexDigit(c);
        // A 65th digit fails at once, before it could run past the array; too few digits fail
        // after the loop.
        if (value < 0 || nibbles >= 2 * fingerprint.size()) {
            return std::nullopt;
        }
        auto& byte = fingerprint[nibbles / 2];
        // An even nibble count fills a byte's high half and an odd one its low half: "AB" makes
        // 0xA0, then 0xAB.
        byte = static_cast<uint8_t>(nibbles % 2 == 0 ? value << 4 : byte | value);
        ++nibbles;
    }
    if (nibbles != 2 * fingerprint.size()) {
        return std::nullopt;
    }
    return fingerprint;
}

std::string TlsFingerprintProblem(const std::string& subject, const std::string& text) {
    if (text.empty() || ParseTlsFingerprint(text)) {
        return {};
    }
    return subject +
           " is not a SHA-256 fingerprint: 64 hex digits, as openssl x509 -noout -fingerprint "
           "-sha256 prints them.";
}

std::string TlsFingerprintText(const TlsFingerprint& fingerprint) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    // 32 pairs and 31 colons make 95 characters, within the 96 reserved.
    text.reserve(fingerprint.size() * 3);
    for (const uint8_t byte : fingerprint) {
        if (!text.empty()) {
            text += ':';
        }
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

TlsFingerprint TlsFingerprintOf(std::span<const uint8_t> der) {
    TlsFingerprint fingerprint{};
    unsigned int size = 0;
    EVP_Digest(der.data(), der.size(), fingerprint.data(), &size, EVP_sha256(), nullptr);
    return fingerprint;
}

TlsFingerprint TlsFingerprintOf(const x509_st* certificate) {
    unsigned char* der = nullptr;
    // i2d_X509 allocates der itself, and OPENSSL_free releases it below; a null certificate or a
    // failed encoding gives all zeros.
    const int size = certificate != nullptr ? i2d_X509(certificate, &der) : 0;
    if (size <= 0) {
        return {};
    }
    const TlsFingerprint fingerprint =
        TlsFingerprintOf(std::span<const uint8_t>(der, static_cast<size_t>(size)));
    OPENSSL_free(der);
    return fingerprint;
}

}  // namespace brivanta::common
