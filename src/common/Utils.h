#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brivanta::common {

// Upper-cases the Latin and Cyrillic letters of a UTF-8 text (including ё);
// every other byte is kept, so the result has the same length.
std::string UpperText(std::string_view text);

// The longest start of a UTF-8 text of at most maxBytes bytes that does not
// split a character.
std::string CutUtf8(std::string_view text, size_t maxBytes);

// A folder path with the separator appended unless it ends with one already;
// an empty path stays empty.
std::string AddBackslash(std::string_view path);
inline constexpr char kPathSeparator = '/';

// A duration given as a day count, formatted by one of the layouts 0..7 and
// 11 (hours, minutes, seconds, tenths and milliseconds in various forms);
// any other layout gives "!FORMAT!".
std::string FormatDuration(uint32_t layout, double days);

// Widths for a grid's columns from percentages of its client width: a 0 keeps
// that column's width (less its width and a grid line from what the others
// share); others get percent x remaining width / 100, less one. Columns past
// the percentages keep their width.
std::vector<int> FitGridColumns(int clientWidth, std::span<const int> columnWidths,
                                std::span<const int16_t> percents);

// A text as a JSON string, quotes included (quote, backslash and control
// characters escaped).
std::string JsonText(const std::string& text);

}  // namespace brivanta::common
