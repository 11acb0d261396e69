#pragma once

#include <cstdint>

namespace brivanta::server {

// How far apart a listener's write rounds are. Each write round costs a
// system call and a pass through the kernel's TCP path per listener, whatever
// it carries, so with many listeners fewer, larger writes save most of the
// fan-out's CPU. A listener loses nothing by them as long as the wait is
// small beside its play-out buffer: blocks queued within its spacing of its
// last round wait for its next one.
//
// The automatic rule (sendInterval kAuto):
// - a handful of listeners on a port get every block at once: their writes
//   cost next to nothing;
// - a listener with a buffer under kAtOnceBelowMs gets every block at once:
//   a tenth of it would save little and it has no time to spare;
// - any other gets a tenth of its buffer, rounded down to kQuantumMs and at
//   most kMaxSpacingMs, so that its wait adds at most a tenth of its buffer
//   to its delay and listeners of similar buffers share their rounds.
// An interval of 0 or more is the operator's override for every listener.
// Pure functions; any thread.
class TBatchingRule {
  public:
    static constexpr int kAuto = -1;
    // At most this many listeners on a port: every block at once.
    static constexpr int kHandful = 16;
    static constexpr int kAtOnceBelowMs = 500;
    static constexpr int kMaxSpacingMs = 250;
    static constexpr int kQuantumMs = 50;
    // HTTP players announce no buffer; they start with seconds of burst and
    // buffer at least this much themselves.
    static constexpr int kHttpAssumedBufferMs = 2000;

    // The spacing of a listener's rounds in ms (0: every block at once).
    static int SpacingMs(int sendInterval, int bufferMs, int listeners);
    // The round after one at lastRoundMs: the next multiple of spacingMs,
    // so that listeners of one spacing share their rounds; lastRoundMs
    // itself for spacing 0.
    static int64_t NextRoundMs(int64_t lastRoundMs, int spacingMs);
};

}  // namespace brivanta::server
