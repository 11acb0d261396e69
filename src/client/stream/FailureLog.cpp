/*
 * Turns a path's failures into log lines through a repeat filter, emptying its held-back counts
 * when the failure text changes or a run ends.
 */
#include "client/stream/FailureLog.h"

namespace brivanta::client {

std::vector<std::string> TFailureLog::Failure(const std::string& text, int64_t now) {
    std::vector<std::string> lines;
    // Only a text the filter does not know yet empties the held-back counts; a repeat goes
    // straight to Filter, which may return no line.
    if (!repeats_.Knows(text)) {
        lines = repeats_.TakeHeldBack(now);  // the failure changed: what came before is told first
    }
    if (auto line = repeats_.Filter(text, now)) {
        lines.push_back(std::move(*line));
    }
    return lines;
}

std::vector<std::string> TFailureLog::EndRun(int64_t now) {
    std::vector<std::string> lines = repeats_.TakeHeldBack(now);
    repeats_.Reset();
    return lines;
}

}  // namespace brivanta::client
