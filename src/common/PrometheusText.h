#pragma once

#include <cstdint>
#include <string>

namespace brivanta::common {

// The Content-Type of a page in this format.
inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// Builds a page of the Prometheus text exposition format (version 0.0.4):
// each family with its HELP and TYPE lines, then its samples. Both programs'
// /metrics are written with it.
class TPrometheusText {
  public:
    // Opens a family; type is "gauge" or "counter".
    void Family(const std::string& name, const char* type, const char* help);
    // A sample of the open family: its name, with labels in braces when it
    // has any (values through Label), and the value.
    void Sample(const std::string& series, uint64_t value);
    void Sample(const std::string& series, double value);
    // A label value: backslash, quote and line feed escaped.
    static std::string Label(const std::string& text);

    const std::string& Text() const { return text_; }

  private:
    std::string text_;
};

}  // namespace brivanta::common
