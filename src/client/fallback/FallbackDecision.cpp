/*
 * Turns one snapshot of client and playback state into a fallback step, with no side effects.
 * While the file plays, only Stop, Return or Keep are possible. Otherwise a start needs all of
 * these: a ready file, a running client, a near-empty player, the grace elapsed or the stream
 * heard, and no stream delivering.
 */
#include "client/fallback/FallbackDecision.h"

#include <algorithm>

namespace brivanta::client {

namespace {

bool StreamDelivers(const TFallbackView& view, bool heard) {
    return view.state == csOnline && heard && view.now - view.lastStreamBlock < kFallbackQuietMs;
}

}  // namespace

TFallbackStep NextFallbackStep(const TFallbackView& view) {
    if (view.playing) {
        if (view.state == csStop || !view.fileReady) {
            return TFallbackStep::Stop;
        }
        return view.state == csOnline && view.streamRebuilt ? TFallbackStep::Return
                                                            : TFallbackStep::Keep;
    }
    if (!view.fileReady || view.state == csStop || view.runningSince < 0) {
        return TFallbackStep::None;
    }
    // Example: a target of 0.15 s gives min(0.1, 0.075) = 0.075 s as the dry mark.
    const bool dry = view.streamSeconds < std::min(kFallbackDrySeconds, view.targetSeconds / 2.0);
    const bool heard = view.lastStreamBlock >= 0 && view.lastStreamBlock >= view.runningSince;
    const bool waited = heard || view.now - view.runningSince >= kFallbackStartGraceMs;
    return dry && waited && !StreamDelivers(view, heard) ? TFallbackStep::Start
                                                         : TFallbackStep::None;
}

}  // namespace brivanta::client
