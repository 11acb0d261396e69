#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/Clock.h"
#include "common/RepeatedLog.h"
#include "server/net/LogFunction.h"

namespace brivanta::server {

// The server's start-up, one step per work tick: ReadSettings, then the
// start-up delay (when the settings ask for one), then Init, retried every
// tick until the send chain is ready, then Work. The engine supplies what
// each step does; this unit keeps the phase, the delay's deadline and the
// retry log, which shows a failure that repeats every tick once and then as
// a reminder with its count at most once a minute.
//
// Threads: the engine's loop thread only. The steps run inside Tick.
class TStartupSequence {
  public:
    enum class Phase { Idle, ReadSettings, Delay, Init, Work };

    struct Steps {
        // Reads the settings; the delay they ask for in ms, or -1 when the
        // start-up goes no further (the log says why).
        std::function<int64_t()> readSettings;
        std::function<void(int64_t leftMs)> delayLeft;
        std::function<void()> delayOver;
        // One attempt to make the chain ready; false tries again next tick.
        std::function<bool()> init;
        // Every tick from then on.
        std::function<void()> work;
    };

    TStartupSequence(common::IClock& clock, LogFn log, Steps steps);

    void Begin() { phase_ = Phase::ReadSettings; }
    void Tick();
    // A click on the status label: the delay ends at the next tick.
    void EndDelay();
    void Halt() { phase_ = Phase::Idle; }
    // From inside init: the chain is ready, the phase is Work from now on.
    void Ready() {
        phase_ = Phase::Work;
        retryLog_.Reset();
    }
    Phase Current() const { return phase_; }

    // A failure of a step the start-up retries every tick.
    void LogRetryFailure(const std::string& text);
    // Failures from now on are news (e.g. of new settings).
    void ResetRetries() { retryLog_.Reset(); }

  private:
    void ReadSettings();
    void Delay();
    void Init();

    common::IClock& clock_;
    const LogFn log_;
    const Steps steps_;
    Phase phase_ = Phase::Idle;
    int64_t delayUntil_ = 0;
    common::TRepeatedLog retryLog_;
};

}  // namespace brivanta::server
