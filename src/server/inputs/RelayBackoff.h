#pragma once

#include <cstdint>

namespace brivanta::server {

// The relay's wait before its next attempt to reach the origin. While the
// stream was received less than a buffer ago, the relay's listeners still
// play what it queued, so it retries quickly: a longer wait would turn an
// outage shorter than the buffer into a gap. After that the wait doubles from
// kFirstMs to kMaxMs, so that an origin that is down is not hammered. A block
// received starts the series again.
//
// Threads: the owner's (the engine's loop thread). Pure: times are passed in.
class TRelayBackoff {
  public:
    static constexpr int64_t kQuickMs = 250;
    static constexpr int64_t kFirstMs = 500;
    static constexpr int64_t kMaxMs = 10000;

    // The wait after a failure; withinBuffer: the last block came less than
    // the relay's buffer ago.
    int64_t Next(bool withinBuffer);
    // A block came.
    void Reset() { waitMs_ = 0; }

  private:
    int64_t waitMs_ = 0;  // the last wait of the growing series; 0: none yet
};

}  // namespace brivanta::server
