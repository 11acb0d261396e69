#pragma once

#include <cstdint>

#include "client/playback/RateControl.h"

// When the queued audio is too far from its target for the slow correction:
// a reconnect or a burst can leave it seconds away, which the correction
// (at most 3 %) would take minutes to make up. Pure state, no clock of its own.
namespace brivanta::client {

// How a buffer far from its target is brought back: the audio stretched
// without a change of pitch (too little queued) or whole blocks cut out
// before they reach the player (too much).
enum class TRebuild { None, Stretch, Cut };

// The queued seconds outside which a rebuild is considered: 15 % of the
// target either side, and never inside the slow correction's own band or
// within 0.1 s of it (jitter of a block or two).
struct TRebuildBand {
    double Below = 0;
    double Above = 0;

    bool operator==(const TRebuildBand&) const = default;
};
TRebuildBand RebuildBand(const TBufferLevels& levels);

// How much longer than its input a stretch makes the audio (0.25: 1.25 s out
// for each second in), so that `deficit` seconds are made up within the time
// a rebuild is given: 2 x target + 10 s after the deviation, less the watch
// and a margin. At least 5 %; below 50 % (a tempo of two thirds), since the
// deficit never exceeds the target.
double StretchFor(double deficit, const TBufferLevels& levels);

// Watches the queued seconds at every feed. A rebuild is due once they have
// stayed outside the band on one side for kWatchMs without coming back by
// themselves: a backlog that arrives, or the overflow gate's draining, moves
// them towards the target far faster than kRecoveringRate, drift and the slow
// correction far slower.
class TDeviationWatch {
  public:
    static constexpr int64_t kWatchMs = 2000;
    static constexpr double kRecoveringRate = 0.1;  // seconds per second
    // A longer pause between two feeds (an outage) starts the watch afresh.
    static constexpr int64_t kFeedPauseMs = 500;

    // One feed at nowMs with `buffered` seconds queued: the rebuild that is
    // due, if any. After a rebuild is returned the watch starts afresh.
    TRebuild Observe(int64_t nowMs, double buffered, const TBufferLevels& levels);
    void Reset() { *this = TDeviationWatch{}; }

  private:
    TRebuild side_ = TRebuild::None;  // the side the level is watched on
    int64_t since_ = 0;               // when the watch on that side began
    double startDistance_ = 0;        // seconds from the target then
    int64_t lastFeed_ = -1;
};

}  // namespace brivanta::client
