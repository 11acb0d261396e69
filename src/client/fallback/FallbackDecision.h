#pragma once

#include <cstdint>

#include "client/report/ClientStatus.h"

namespace brivanta::client {

// What the fallback decision looks at, once per main cycle.
struct TFallbackView {
    bool playing = false;    // the fallback file plays now
    bool fileReady = false;  // a fallback file is open and can play
    TClientState state = csStop;
    int64_t now = 0;
    int64_t runningSince = -1;     // when the client last left Stop; -1 while stopped
    double streamSeconds = 0;      // the stream's audio the player still holds
    double targetSeconds = 0;      // the feed's target level
    int64_t lastStreamBlock = -1;  // when decoded stream audio last came; -1 never
    bool streamRebuilt = false;    // the stream audio held back has reached the target
};

// What to do with the fallback file in this cycle.
enum class TFallbackStep {
    None,    // not playing, and not to start
    Start,   // the player is about to run dry while the stream delivers nothing
    Keep,    // playing on: the file is kept ahead of the device
    Return,  // back to the stream: it delivers and its buffer is rebuilt
    Stop,    // the client stopped, or the file is gone
};

// When the file plays: it starts once the player holds less than
// kFallbackDrySeconds of the stream (half the target for a buffer too small
// for that) while the stream delivers nothing: the client is not online, or
// no music block has come for kFallbackQuietMs. A client that has not heard
// the stream since it started waits kFallbackStartGraceMs first, the time a
// connect and login usually take. It returns to the stream once the client
// is online and the audio held back meanwhile has reached the target; a stop
// or a file that is gone ends it.
inline constexpr double kFallbackDrySeconds = 0.1;
inline constexpr int64_t kFallbackQuietMs = 100;
inline constexpr int64_t kFallbackStartGraceMs = 1000;

TFallbackStep NextFallbackStep(const TFallbackView& view);

}  // namespace brivanta::client
