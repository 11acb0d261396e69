#pragma once

#include <string>
#include <string_view>

// How the settings files keep passwords: exclusive-or with a fixed key, then
// upper-case hexadecimal. This hides a password from a glance, nothing more;
// the file's permissions are what protect it. A library of its own, so that
// brivanta-ctl can print the stored form without the core.
namespace brivanta::common {

// The key the settings files scramble passwords with.
inline constexpr std::string_view kScrambleKey = "Brivanta";

// Data exclusive-or the key repeated along it; an empty key means the single
// byte 0xAA. Applying it twice with the same key restores the data.
std::string XorText(std::string_view data, std::string_view key);

// Each byte as two upper-case hexadecimal digits.
std::string TextToHex(std::string_view data);
// Pairs of hexadecimal digits back to bytes; an odd last digit is ignored and
// a character that is not a digit reads as 0.
std::string HexToText(std::string_view hex);
int HexDigitValue(char c);

// How a password is kept in a settings file, and read back.
std::string ScramblePassword(std::string_view password);
std::string UnscramblePassword(std::string_view stored);

}  // namespace brivanta::common
