#pragma once

#include <cstdint>

namespace brivanta::client {

// When a path's next connection attempt may start. A run of failures (no
// audio of the path in between) waits 0, 1, 2 ... 100 ms steps, at most 50,
// unless a failure asks for an explicit wait, which is taken in full.
//
// While the player plays what it holds and no path is online, the stream
// hangs on the next login of any path: a failure then waits at most
// kResumeRetryMs, and so does a wait already under way once the last online
// path is lost, so an outage shorter than the buffer is not heard. A path
// whose server stays down while another path delivers backs off in full; its
// steps go on growing from where they were once the player runs dry. A
// refusal by the server never hurries: a sooner retry would only be refused
// again.
//
// Threads: the client's loop thread only.
class TRetryDelay {
  public:
    static constexpr int64_t kStepMs = 100;
    static constexpr int32_t kMaxSteps = 50;
    static constexpr int64_t kResumeRetryMs = 200;

    // Where the stream stands when a failure comes.
    struct Situation {
        bool playing = false;      // the player plays audio a login would resume
        bool otherOnline = false;  // another path is online
    };

    // A failure at now. steps > 0: wait that many steps, and go on growing
    // from there; 0: wait the current steps, then grow them by one.
    // refusal: the server refused the client.
    void Delay(int32_t steps, int64_t now, const Situation& situation, bool refusal);
    // No path is online while the player plays what it holds: the wait under
    // way ends by kResumeRetryMs from now at the latest, unless the server
    // refused. Called again as time goes on, it keeps the first bound.
    void Hurry(int64_t now);
    // The next attempt may start at `at`, and a new run begins.
    void Restart(int64_t at);
    // Audio came: the next failure begins a new run, with no wait.
    void ClearSteps() { steps_ = 0; }

    bool Due(int64_t now) const { return now >= at_; }
    int64_t At() const { return at_; }
    int32_t Steps() const { return steps_; }

  private:
    int64_t at_ = 0;
    int32_t steps_ = 0;     // 0 until the first failure of a run
    bool refused_ = false;  // the wait under way is a refusal's
};

// The time-out of an attempt (connect, each read of the greeting) while the
// player still holds heldSeconds of the stream: at most half of that, at
// least kResumeRetryMs, so that several attempts fit before it runs dry;
// never longer than normalMs.
int ResumingAttemptTimeoutMs(int normalMs, double heldSeconds);

}  // namespace brivanta::client
