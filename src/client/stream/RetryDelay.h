#pragma once

#include <cstdint>

namespace brivanta::client {

// When a path's next connection attempt may start. A run of failures (no
// audio of the path in between) waits 0, 1, 2 ... 100 ms steps, at most 50,
// unless a failure asks for an explicit wait, which is taken in full.
//
// A run that begins while the player plays the stream may hurry: as long as
// the player plays on what it held then (no block of the stream came since,
// from any path) and no other path is online, a failure waits at most
// kResumeRetryMs, so an outage shorter than the buffer is not heard. A path
// whose server stays down while another path delivers therefore backs off in
// full, and keeps doing so when that path fails later. A refusal by the
// server never hurries: a sooner retry would only be refused again.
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
        int64_t lastBlockAt = -1;  // when the stream's last audio block came, from any path
        bool otherOnline = false;  // another path is online
    };

    // A failure at now. steps > 0: wait that many steps, and go on growing
    // from there; 0: wait the current steps, then grow them by one.
    // refusal: the server refused the client.
    void Delay(int32_t steps, int64_t now, const Situation& situation, bool refusal);
    // The next attempt may start at `at`, and a new run begins.
    void Restart(int64_t at);
    // Audio came: the next failure begins a new run, with no wait.
    void ClearSteps() { steps_ = 0; }

    bool Due(int64_t now) const { return now >= at_; }
    int64_t At() const { return at_; }
    int32_t Steps() const { return steps_; }

  private:
    int64_t at_ = 0;
    int32_t steps_ = 0;         // 0 until the first failure of a run
    int64_t runBegan_ = 0;      // when the run's first failure came
    bool runMayHurry_ = false;  // the player played the stream then
};

// The time-out of an attempt (connect, each read of the greeting) while the
// player still holds heldSeconds of the stream: at most half of that, at
// least kResumeRetryMs, so that several attempts fit before it runs dry;
// never longer than normalMs.
int ResumingAttemptTimeoutMs(int normalMs, double heldSeconds);

}  // namespace brivanta::client
