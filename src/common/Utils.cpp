/*
 * Text helpers for UTF-8 strings, paths, durations, grid widths and JSON. Each function stands
 * alone, takes its input by value or view and returns a new string or vector. The UTF-8 work is
 * byte-level: it checks lead and continuation bit patterns and never decodes whole strings.
 */
#include "common/Utils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brivanta::common {

namespace {

// The UTF-8 encoding of a two-byte code point U+0400..U+047F.
void PutCyrillic(std::string& out, size_t at, unsigned codePoint) {
    out[at] = static_cast<char>(0xC0 | (codePoint >> 6));
    out[at + 1] = static_cast<char>(0x80 | (codePoint & 0x3F));
}

}  // namespace

std::string UpperText(std::string_view text) {
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto lead = static_cast<unsigned char>(out[i]);
        if (lead >= 'a' && lead <= 'z') {
            out[i] = static_cast<char>(lead - 'a' + 'A');
            continue;
        }
        // Only a 0xD0 or 0xD1 lead byte followed by a continuation byte can be a Cyrillic letter
        // here; a lone lead byte at the end is kept.
        if ((lead != 0xD0 && lead != 0xD1) || i + 1 >= out.size()) {
            continue;
        }
        const auto trail = static_cast<unsigned char>(out[i + 1]);
        if ((trail & 0xC0) != 0x80) {
            continue;
        }
        // E.g. D1 80 (р, U+0440) decodes to 0x440; less 0x20 is U+0420, written as D0 A0, so the
        // lead byte may change while the length stays two.
        const unsigned codePoint = ((lead & 0x1Fu) << 6) | (trail & 0x3Fu);
        if (codePoint >= 0x430 && codePoint <= 0x44F) {  // а..я
            PutCyrillic(out, i, codePoint - 0x20);
        } else if (codePoint == 0x451) {  // ё
            PutCyrillic(out, i, 0x401);
        }
        // Steps over the trail byte whether or not the letter changed.
        ++i;
    }
    return out;
}

std::string CutUtf8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    size_t cut = maxBytes;
    // text[cut] exists because text is longer than maxBytes, and backing over continuation bytes
    // stops on a lead byte. E.g. D1 8F D1 8F with maxBytes 3: cut goes to 2, keeping one letter.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut));
}

std::string AddBackslash(std::string_view path) {
    std::string result(path);
    if (!result.empty() && result.back() != kPathSeparator) {
        result.push_back(kPathSeparator);
    }
    return result;
}

std::string FormatDuration(uint32_t layout, double days) {
    constexpr int64_t kMsPerDay = 86400000;
    // Whole days are limited to 65535; longer durations show the last
    // millisecond of that day.
    days = std::clamp(days, 0.0, 65535.0 + (kMsPerDay - 1) / double(kMsPerDay));
    int64_t wholeDays = static_cast<int64_t>(days);
    // E.g. 1.5 gives 1 day and 43200000 ms, which is 12:00:00; 0.9999999999 rounds to 86400000 ms
    // and carries below.
    int64_t msOfDay = std::llround((days - static_cast<double>(wholeDays)) * kMsPerDay);
    if (msOfDay >= kMsPerDay) {  // rounded up to the next midnight
        msOfDay -= kMsPerDay;
        ++wholeDays;
    }
    const int64_t h = msOfDay / 3600000;
    const int64_t m = msOfDay / 60000 % 60;
    const int64_t s = msOfDay / 1000 % 60;
    const int64_t ms = msOfDay % 1000;
    // Truncated, not rounded: 999 ms shows tenth 9.
    const int64_t tenths = ms / 100;
    const int64_t totalHours = wholeDays * 24 + h;
    const int64_t totalMinutes = totalHours * 60 + m;
    using LL = long long;

    char text[64];
    // %2.2lld pads to two digits but prints larger values whole. For 1.5 days, layout 0 gives 1
    // 12:00:00, layout 1 gives 36:00:00 and layout 3 gives 2160:00.
    switch (layout) {
        case 0:
            if (wholeDays == 0) {
                std::snprintf(text, sizeof text, "%2.2lld:%2.2lld:%2.2lld", LL(h), LL(m), LL(s));
            } else {
                std::snprintf(text, sizeof text, "%lld %2.2lld:%2.2lld:%2.2lld", LL(wholeDays),
                              LL(h), LL(m), LL(s));
            }
            break;
        case 1:
            std::snprintf(text, sizeof text, "%2.2lld:%2.2lld:%2.2lld", LL(totalHours), LL(m),
                          LL(s));
            break;
        case 2:
            std::snprintf(text, sizeof text, "%2.2lld:%2.2lld", LL(totalHours), LL(m));
            break;
        case 3:
            std::snprintf(text, sizeof text, "%2.2lld:%2.2lld", LL(totalMinutes), LL(s));
            break;
        case 4:
            std::snprintf(text, sizeof text, "%2.2lld:%2.2lld:%2.2lld.%1.1lld", LL(totalHours),
                          LL(m), LL(s), LL(tenths));
            break;
        case 5:
            std::snprintf(text, sizeof text, "%lld %2.2lld:%2.2lld:%2.2lld", LL(wholeDays), LL(h),
                          LL(m), LL(s));
            break;
        case 6:
            std::snprintf(text, sizeof text, "%2.2lld:%2.2lld.%1.1lld", LL(totalMinutes), LL(s),
                          LL(tenths));
            break;
        case 7:
            // Seconds since the day's midnight, right-aligned in five columns.
            std::snprintf(text, sizeof text, "%5lld", LL((h * 60 + m) * 60 + s));
            break;
        case 11:
            std::snprintf(text, sizeof text, "%2.2lld:%2.2lld:%2.2lld.%3.3lld", LL(totalHours),
                          LL(m), LL(s), LL(ms));
            break;
        default:
            return "!FORMAT!";
    }
    return text;
}

std::vector<int> FitGridColumns(int clientWidth, std::span<const int> columnWidths,
                                std::span<const int16_t> percents) {
    std::vector<int> widths(columnWidths.begin(), columnWidths.end());
    // Columns past the percents keep their widths; extra percents are ignored.
    const size_t fitted = std::min(widths.size(), percents.size());
    int remaining = clientWidth;
    for (size_t i = 0; i < fitted; ++i) {
        if (percents[i] == 0) {
            remaining -= widths[i] + 1;
        }
    }
    // Integer arithmetic truncates. With clientWidth 500, widths {100, 200, 50} and percents {0,
    // 60, 40}, 500 - 101 = 399 is left, then 60*399/100 - 1 = 238 and 40*399/100 - 1 = 158.
    for (size_t i = 0; i < fitted; ++i) {
        if (percents[i] != 0) {
            widths[i] = percents[i] * remaining / 100 - 1;
        }
    }
    return widths;
}

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace brivanta::common
