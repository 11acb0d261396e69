/*
 * Runs a linear fade of a value against the wall clock, with times kept in days as the clock
 * reports them. FadeTo fixes the start and end times and values, raises OnStart and takes a first
 * Tick at once. For a fade with time left, it adds a loop timer that calls Tick every kTickMs.
 * Each Tick interpolates in Step and raises OnChange, then OnFinish once Step has reached the
 * target and removed the timer.
 */
#include "client/playback/Fader.h"

namespace brivanta::client {

namespace {

constexpr double kSecondsPerDay = 86400.0;

}  // namespace

TFader::TFader(common::TEventLoop& loop, common::IClock& clock) : loop_(loop), clock_(clock) {}

TFader::~TFader() {
    StopTimer();
}

void TFader::SetValue(double value) {
    value_ = value;
    startValue_ = value;
}

void TFader::FadeTo(double seconds, double target) {
    if (seconds < 0 || seconds > kSecondsPerDay || value_ == target) {
        seconds = 0;
    }
    const double now = clock_.NowLocalDays();
    startTime_ = lastTick_ = now;
    // The clock counts days, so a 2 s fade ends 2/86400 ≈ 0.0000231 day after now.
    endTime_ = now + seconds / kSecondsPerDay;
    if (seconds == 0) {
        value_ = target;
        running_ = false;
    } else {
        running_ = true;
    }
    target_ = target;
    startValue_ = value_;
    Raise(OnStart, *this, value_);
    Tick();
    // A fade started while another runs keeps the timer it has; the first Tick may already have
    // finished the fade, and then no timer is added.
    if (running_ && timer_ == 0) {
        timer_ = loop_.AddTimer(kTickMs, [this] { Tick(); });
    }
}

void TFader::Stop() {
    running_ = false;
    StopTimer();
}

void TFader::Tick() {
    Step();
    Raise(OnChange, *this, value_);
    if (!running_) {
        Raise(OnFinish, *this, value_);
    }
}

void TFader::Step() {
    const double now = clock_.NowLocalDays();
    if (now < lastTick_) {
        // The clock was set back: the fade keeps the time it had left.
        startTime_ -= lastTick_ - now;
        endTime_ -= lastTick_ - now;
    }
    // The second test keeps a 0-second fade from dividing by zero. Example: from 0 to 100 over 4
    // s, 1 s in gives 25.
    if (now < endTime_ && endTime_ != startTime_) {
        lastTick_ = now;
        value_ =
            startValue_ + (target_ - startValue_) * (now - startTime_) / (endTime_ - startTime_);
        return;
    }
    value_ = target_;
    running_ = false;
    StopTimer();
}

void TFader::StopTimer() {
    if (timer_ != 0) {
        loop_.RemoveTimer(timer_);
        timer_ = 0;
    }
}

// Handlers may set the events anew (a fade-out stop resets its own finish).
void TFader::Raise(const Event& event, TFader& sender, double value) {
    if (event) {
        // The copy keeps the callable alive while a handler assigns the event anew.
        const Event handler = event;
        handler(sender, value);
    }
}

}  // namespace brivanta::client
