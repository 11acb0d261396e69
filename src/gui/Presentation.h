#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brivanta::gui {

// The presentation line of a window: fixed lines shown in turn, each for at
// least holdMs (five seconds unless told), starting with the first.
class TPresentation {
  public:
    static constexpr int64_t kHoldMs = 5000;

    explicit TPresentation(std::vector<std::string> lines, int64_t holdMs = kHoldMs)
        : lines_(std::move(lines)), holdMs_(holdMs) {}

    // Every 500 ms: the line to show now.
    const std::string& Tick(int64_t nowMs);

  private:
    const std::vector<std::string> lines_;
    const int64_t holdMs_;
    size_t shown_ = 0;
    bool started_ = false;
    int64_t changedAt_ = 0;
};

// The server window's three lines.
std::vector<std::string> ServerPresentationLines();
// The client window's three lines, each shown for eight seconds.
inline constexpr int64_t kClientPresentationHoldMs = 8000;
std::vector<std::string> ClientPresentationLines();

}  // namespace brivanta::gui
