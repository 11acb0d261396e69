#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "audio/Silence.h"

namespace brivanta::server {

// A change the input switch makes, for the engine's log and alarms.
struct TInputChange {
    enum Kind {
        Silent,       // the capture stayed below the level for the silence time
        Sound,        // after Silent: the capture is above the level again
        FallbackOn,   // the stream carries the fallback from now on
        FallbackOff,  // the stream carries the capture again
        // Not the switch's: the running capture has stopped delivering (the
        // send pipeline tells it).
        CaptureStopped,
    };
    Kind kind;
    std::string text;  // why, for the log line and the alarm

    bool operator==(const TInputChange&) const = default;
};

// Decides, block by block, whether the stream carries the capture or the
// fallback. Silence is measured on the captured PCM (audio::TSilence, net
// time: a short burst of sound delays the detection by its own length):
// below the level for the silence time, the switch goes to the fallback; a
// capture that is lost or does not start goes to it at once. It returns to
// the capture after kReturnSeconds above the level. Time is the captured
// audio's own length, so a test drives it with blocks, without a clock.
//
// Without a fallback the switch only watches: silence is still reported
// (Silent, Sound), the stream stays on the capture.
//
// Threads: its owner's (TSendPipeline), under the pipeline's pass lock:
// Captured and CaptureLost from the processing thread, Setup and
// SetFallbackReady from the main thread. The changes are given out on the
// calling thread, in order.
class TInputSwitch {
  public:
    using ChangeFn = std::function<void(const TInputChange&)>;

    explicit TInputSwitch(ChangeFn changed) : changed_(std::move(changed)) {}

    // The silence rule: seconds 0 switches on a lost capture only; no watch
    // at all while `watch` is false (no fallback configured).
    void Setup(bool watch, int32_t seconds, int32_t levelDb, int32_t returnSeconds);
    // A fallback can play (its source is ready) or not any more; without one
    // the switch goes back to the capture.
    void SetFallbackReady(bool ready, const std::string& why = {});

    // A captured block of 16-bit PCM; true when the fallback should replace it.
    bool Captured(const uint8_t* data, int32_t size, int channels, int rate);
    // No capture delivers: the fallback plays at once, when there is one.
    void CaptureLost();
    // The stream stopped: what was told is over (the silence and the
    // fallback end with `why`), the watch starts afresh.
    void Reset(const std::string& why);

    bool OnFallback() const { return onFallback_; }

  private:
    void Detected(audio::TSilenceWatch mode);
    void WatchForSilence();
    void WatchForSound();
    void GoToFallback(const std::string& why);
    void BackToCapture(const std::string& why);
    void Tell(TInputChange::Kind kind, const std::string& text) const;

    const ChangeFn changed_;
    audio::TSilence silence_;
    bool watch_ = false;
    int32_t seconds_ = 0;
    int32_t levelDb_ = 0;
    int32_t returnSeconds_ = 0;
    bool fallbackReady_ = false;
    bool onFallback_ = false;
    bool silent_ = false;  // Silent was told and Sound not yet
    bool lost_ = false;    // the capture was lost and has not delivered sound since
};

}  // namespace brivanta::server
