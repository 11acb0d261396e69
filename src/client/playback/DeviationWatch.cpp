#include "client/playback/DeviationWatch.h"

#include <algorithm>
#include <cmath>

namespace brivanta::client {

namespace {

constexpr double kTolerance = 0.15;  // of the target
constexpr double kBandMargin = 0.1;  // seconds beyond the slow correction's band
constexpr double kTimeAllowed = 10;  // seconds beyond 2 x target for the whole rebuild
constexpr double kTimeReserved = 4;  // of them for the watch and a margin
constexpr double kLeastStretch = 0.05;

}  // namespace

TRebuildBand RebuildBand(const TBufferLevels& levels) {
    return TRebuildBand{std::min((1 - kTolerance) * levels.Target, levels.Low - kBandMargin),
                        std::max((1 + kTolerance) * levels.Target, levels.High + kBandMargin)};
}

double StretchFor(double deficit, const TBufferLevels& levels) {
    const double seconds = 2 * levels.Target + kTimeAllowed - kTimeReserved;
    return std::max(deficit / seconds, kLeastStretch);
}

TRebuild TDeviationWatch::Observe(int64_t nowMs, double buffered, const TBufferLevels& levels) {
    const TRebuildBand band = RebuildBand(levels);
    const TRebuild side = buffered < band.Below   ? TRebuild::Stretch
                          : buffered > band.Above ? TRebuild::Cut
                                                  : TRebuild::None;
    const bool paused = lastFeed_ >= 0 && nowMs - lastFeed_ > kFeedPauseMs;
    lastFeed_ = nowMs;
    const double distance = std::abs(buffered - levels.Target);
    if (side != side_ || paused) {
        side_ = side;
        since_ = nowMs;
        startDistance_ = distance;
        return TRebuild::None;
    }
    const int64_t watched = nowMs - since_;
    if (side == TRebuild::None || watched < kWatchMs) {
        return TRebuild::None;
    }
    if (startDistance_ - distance >= kRecoveringRate * static_cast<double>(watched) / 1000.0) {
        since_ = nowMs;  // coming back by itself: watched on from here
        startDistance_ = distance;
        return TRebuild::None;
    }
    Reset();
    return side;
}

}  // namespace brivanta::client
