/*
 * Accumulates a Prometheus text page in one string. Callers append a family's header with Family,
 * then its sample lines with Sample, and take the page with Text(). Label escapes label values
 * before they go into a series name.
 */
#include "common/PrometheusText.h"

#include <cmath>
#include <cstdio>

namespace brivanta::common {

void TPrometheusText::Family(const std::string& name, const char* type, const char* help) {
    text_ += "# HELP " + name + " " + help + "\n";
    text_ += "# TYPE " + name + " " + type + "\n";
}

void TPrometheusText::Sample(const std::string& series, uint64_t value) {
    text_ += series + " " + std::to_string(value) + "\n";
}

void TPrometheusText::Sample(const std::string& series, double value) {
    char number[32];
    // snprintf would print "nan" or "inf"; the format spells these NaN, +Inf and -Inf.
    if (std::isnan(value)) {
        std::snprintf(number, sizeof number, "NaN");
    } else if (std::isinf(value)) {
        std::snprintf(number, sizeof number, value > 0 ? "+Inf" : "-Inf");
    } else {
        // Nine significant digits, e.g. 0.1 gives "0.1" and 1234567890.0 gives "1.23456789e+09".
        std::snprintf(number, sizeof number, "%.9g", value);
    }
    text_ += series + " " + number + "\n";
}

std::string TPrometheusText::Label(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        // For example, a"b becomes a\"b, and a line feed becomes the two characters \n.
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace brivanta::common
