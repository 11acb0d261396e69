/*
 * Decides when a path's next connection attempt is due, and how long an attempt may take while
 * buffered audio still plays.
 */
#include "client/stream/RetryDelay.h"

#include <algorithm>

namespace brivanta::client {

void TRetryDelay::Delay(int32_t steps, int64_t now, const Situation& situation, bool refusal) {
    if (steps > 0) {
        steps_ = steps;
        at_ = now + steps * kStepMs;
    } else {
        // E.g. with steps_ at 3 this failure waits 300 ms and the next one 400 ms.
        at_ = now + steps_ * kStepMs;
        steps_ += 1;
    }
    // The wait was taken before the cap: an explicit delay is waited in full once.
    steps_ = std::min(steps_, kMaxSteps);
    refused_ = refusal;
    if (situation.playing && !situation.otherOnline) {
        Hurry(now);
    }
}

void TRetryDelay::Hurry(int64_t now) {
    if (!refused_) {
        at_ = std::min(at_, now + kResumeRetryMs);
    }
}

void TRetryDelay::Restart(int64_t at) {
    at_ = at;
    steps_ = 0;
    refused_ = false;
}

int ResumingAttemptTimeoutMs(int normalMs, double heldSeconds) {
    // Half the held time in milliseconds: 1.2 s held gives 600, then it is kept between 200 and
    // normalMs.
    const auto halfHeld = static_cast<int>(heldSeconds * 500.0);
    return std::min(normalMs, std::max(static_cast<int>(TRetryDelay::kResumeRetryMs), halfHeld));
}

}  // namespace brivanta::client
