#pragma once

#include <functional>

#include "common/Clock.h"
#include "common/EventLoop.h"

namespace brivanta::client {

// A linear fade of a value (the volume, 0..100) over a number of seconds,
// stepped by a 10 ms timer of the owner's loop. The fade follows the
// wall clock; when the clock is set back, the fade keeps the time it had
// left.
//
// Threads: the owner's loop thread.
class TFader {
  public:
    using Event = std::function<void(TFader& sender, double value)>;
    static constexpr int64_t kTickMs = 10;

    TFader(common::TEventLoop& loop, common::IClock& clock);
    // Stops the timer.
    ~TFader();
    TFader(const TFader&) = delete;
    TFader& operator=(const TFader&) = delete;

    // Sets the value without a fade and without events.
    void SetValue(double value);
    // Fades from the current value to target; at once (OnStart, OnChange and
    // OnFinish before it returns) for 0 seconds, a duration outside
    // 0..86400 s, or a value already at target.
    void FadeTo(double seconds, double target);
    // Ends a running fade where it is, without events.
    void Stop();

    bool Running() const { return running_; }
    double Value() const { return value_; }
    double Target() const { return target_; }

    Event OnChange;
    Event OnFinish;
    Event OnStart;

  private:
    void Tick();
    void Step();
    void StopTimer();
    static void Raise(const Event& event, TFader& sender, double value);

    common::TEventLoop& loop_;
    common::IClock& clock_;
    common::TEventLoop::TimerId timer_ = 0;  // 0 while not running
    bool running_ = false;
    double value_ = 0;
    double target_ = 0;
    double startValue_ = 0;
    double lastTick_ = 0;  // wall-clock days
    double startTime_ = 0;
    double endTime_ = 0;
};

}  // namespace brivanta::client
