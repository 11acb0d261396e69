#pragma once

#include <cstdint>

namespace brivanta::client {

// When the next connection attempt may start: a wait that grows by one 100 ms
// step after every failure (at most 50 steps), or an explicit wait that a
// failure asks for. While the player still plays the stream, no wait after a
// connection failure is longer than kResumeRetryMs: waiting longer would turn
// an outage shorter than the buffer into a gap. A refusal by the server is
// waited in full: retrying sooner would only be refused again.
//
// Threads: the client's loop thread only.
class TRetryDelay {
  public:
    static constexpr int64_t kStepMs = 100;
    static constexpr int32_t kMaxSteps = 50;
    static constexpr int64_t kResumeRetryMs = 200;

    // steps > 0: wait that many steps, and go on growing from there; 0: wait
    // the current steps, then grow them by one. quick: cut the wait to
    // kResumeRetryMs (a connection failure while the player still plays).
    void Delay(int32_t steps, int64_t now, bool quick);
    // The next attempt may start at `at`, and the wait starts small again.
    void Restart(int64_t at);
    // A block came: the next failure starts with no wait.
    void ClearSteps() { steps_ = 0; }

    bool Due(int64_t now) const { return now >= at_; }
    int64_t At() const { return at_; }
    int32_t Steps() const { return steps_; }

  private:
    int64_t at_ = 0;
    int32_t steps_ = 0;
};

// The time-out of an attempt (connect, each read of the greeting) while the
// player still holds heldSeconds of the stream: at most half of that, at
// least kResumeRetryMs, so that several attempts fit before it runs dry;
// never longer than normalMs.
int ResumingAttemptTimeoutMs(int normalMs, double heldSeconds);

}  // namespace brivanta::client
