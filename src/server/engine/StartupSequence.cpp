/*
 * Runs the start-up one phase per Tick, calling the engine's step functions and choosing the next
 * phase from their results. Nothing happens until Begin sets ReadSettings, and Halt returns to
 * Idle, where ticks do nothing.
 */
#include "server/engine/StartupSequence.h"

namespace brivanta::server {

TStartupSequence::TStartupSequence(common::IClock& clock, LogFn log, Steps steps)
    : clock_(clock), log_(std::move(log)), steps_(std::move(steps)) {}

void TStartupSequence::Tick() {
    switch (phase_) {
        case Phase::ReadSettings:
            ReadSettings();
            break;
        case Phase::Delay:
            Delay();
            break;
        case Phase::Init:
            Init();
            break;
        case Phase::Work:
            steps_.work();
            break;
        case Phase::Idle:
            break;
    }
}

void TStartupSequence::ReadSettings() {
    // The phase is Idle while the step runs. The result then picks the next phase: a negative
    // value goes to Work, zero goes to Init, and 3000 ms read at NowMs 10000 sets delayUntil_ to
    // 13000.
    phase_ = Phase::Idle;
    const int64_t delayMs = steps_.readSettings();
    if (delayMs < 0) {
        phase_ = Phase::Work;  // the start-up goes no further
    } else if (delayMs > 0) {
        delayUntil_ = clock_.NowMs() + delayMs;
        phase_ = Phase::Delay;
    } else {
        phase_ = Phase::Init;
    }
}

void TStartupSequence::Delay() {
    // Every tick before the deadline reports the time left. The first tick at or after it calls
    // delayOver and sets Init, which runs on the following tick.
    if (const int64_t now = clock_.NowMs(); now < delayUntil_) {
        steps_.delayLeft(delayUntil_ - now);
        return;
    }
    steps_.delayOver();
    phase_ = Phase::Init;
}

void TStartupSequence::EndDelay() {
    if (phase_ == Phase::Delay) {
        // Moving the deadline to now lets the next Delay tick find now >= delayUntil_ and finish;
        // in any other phase the call does nothing.
        delayUntil_ = clock_.NowMs();
    }
}

void TStartupSequence::Init() {
    if (steps_.init()) {
        Ready();
    }  // else the next tick tries again
}

void TStartupSequence::LogRetryFailure(const std::string& text) {
    // Filter decides from the text and the time whether the line is logged now; when it returns
    // nothing, nothing is logged.
    if (auto line = retryLog_.Filter(text, clock_.NowMs())) {
        log_(*line);
    }
}

}  // namespace brivanta::server
