/*
 * Cycles each window's fixed presentation lines on a timer and supplies the line sets for the
 * server and client windows.
 */
#include "gui/Presentation.h"

namespace brivanta::gui {

const std::string& TPresentation::Tick(int64_t nowMs) {
    if (!started_) {
        started_ = true;
        changedAt_ = nowMs;
    } else if (nowMs - changedAt_ >= holdMs_) {
        shown_ = (shown_ + 1) % lines_.size();
        changedAt_ = nowMs;
    }
    return lines_[shown_];
}

std::vector<std::string> ServerPresentationLines() {
    return {"Brivanta: live audio over TCP", "Listeners resume without a gap",
            "Double-click the meter to change its range"};
}

std::vector<std::string> ClientPresentationLines() {
    return {"Brivanta Client: live audio over TCP", "Plays on through short breaks",
            "Click the meter to change its range"};
}

}  // namespace brivanta::gui
