#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brivanta::gui {

// The presentation line at the bottom of the status box: fixed lines shown in
// turn, each for at least five seconds, starting with the first.
class TPresentation {
  public:
    static constexpr int64_t kHoldMs = 5000;

    explicit TPresentation(std::vector<std::string> lines) : lines_(std::move(lines)) {}

    // Every 500 ms: the line to show now.
    const std::string& Tick(int64_t nowMs);

  private:
    const std::vector<std::string> lines_;
    size_t shown_ = 0;
    bool started_ = false;
    int64_t changedAt_ = 0;
};

// The server window's three lines.
std::vector<std::string> ServerPresentationLines();

}  // namespace brivanta::gui
