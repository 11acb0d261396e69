/*
 * Keeps two decaying sums, frames sent and frames played, whose ratio gives the ppm. Chunk updates
 * both along with the queue baseline.
 */
#include "client/playback/DriftEstimate.h"

#include <algorithm>
#include <cmath>

namespace brivanta::client {

void TDriftEstimate::Chunk(int64_t inFrames, int64_t outFrames, int64_t queuedFrames, int rate) {
    // The first chunk after a start or ForgetQueue counts no growth: no earlier queue to compare.
    const int64_t grown = lastQueued_ < 0 ? 0 : queuedFrames - lastQueued_;
    lastQueued_ = queuedFrames;
    if (inFrames <= 0 || outFrames <= 0 || rate <= 0) {
        return;
    }
    const double seconds = static_cast<double>(inFrames) / rate;
    // A 0.1 s chunk keeps exp(-0.1/300), about 0.99967, of each sum.
    const double keep = std::exp(-seconds / kTimeConstantSeconds);
    in_ = in_ * keep + static_cast<double>(inFrames);
    played_ = played_ * keep + static_cast<double>(outFrames - grown);
    seconds_ = std::min(seconds_ + seconds, kSettleSeconds);
}

std::optional<double> TDriftEstimate::Ppm() const {
    if (seconds_ < kSettleSeconds || played_ <= 0) {
        return std::nullopt;
    }
    // The server's frames arrive at in/played times the rate the device plays.
    return (in_ / played_ - 1.0) * 1e6;
}

}  // namespace brivanta::client
