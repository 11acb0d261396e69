/*
 * Stores passwords reversibly. A password is exclusive-ored with a repeating key, then written as
 * upper-case hexadecimal. Reading it back reverses both steps, and the exclusive-or undoes itself.
 * The hex decoder accepts either case and never fails: bad characters read as 0 and a trailing odd
 * digit is dropped.
 */
#include "common/Scramble.h"

namespace brivanta::common {

std::string XorText(std::string_view data, std::string_view key) {
    static constexpr char kEmptyKey[] = {static_cast<char>(0xAA)};
    // Without the one-byte substitute, i % key.size() below would take a remainder by zero.
    if (key.empty()) {
        key = std::string_view(kEmptyKey, 1);
    }
    std::string result(data);
    for (size_t i = 0; i < result.size(); ++i) {
        // The key repeats along the data: with a 3-byte key, byte 4 uses key[1].
        result[i] = static_cast<char>(result[i] ^ key[i % key.size()]);
    }
    return result;
}

std::string TextToHex(std::string_view data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(data.size() * 2);
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        // The high nibble comes first, so byte 0x3C becomes "3C".
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return hex;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return 0;
}

std::string HexToText(std::string_view hex) {
    std::string text;
    text.reserve(hex.size() / 2);
    // i + 1 < size stops before a lone last digit: "ABC" gives one byte, 0xAB.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        text.push_back(static_cast<char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
    }
    return text;
}

std::string ScramblePassword(std::string_view password) {
    return TextToHex(XorText(password, kScrambleKey));
}

// The exact reverse of ScramblePassword: hex back to bytes, then the same exclusive-or.
std::string UnscramblePassword(std::string_view stored) {
    return XorText(HexToText(stored), kScrambleKey);
}

}  // namespace brivanta::common
