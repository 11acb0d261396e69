#pragma once

#include <cstdint>

namespace brivanta::server {

// When a stream port that did not start is tried again, as a Run would,
// while the stream is meant to run: first after kFirstMs, then at doubling
// intervals up to kMaxMs, so that a lasting failure is not logged every few
// seconds for months.
//
// Threads: the engine's loop thread: every call.
class TOutputRetry {
  public:
    static constexpr int64_t kFirstMs = 2000;
    static constexpr int64_t kMaxMs = 60000;

    // The ports did not start at now (again: the interval doubles).
    void Failed(int64_t now);
    // The stream is on the air or stopped: nothing to retry.
    void Clear() { failed_ = false; }
    // The next try is due at once (new settings).
    void Soon() { nextTryMs_ = 0; }
    // True when a try is due at now; the one after is then scheduled.
    bool Due(int64_t now);

  private:
    bool failed_ = false;
    int64_t nextTryMs_ = 0;
    int64_t intervalMs_ = 0;
};

}  // namespace brivanta::server
