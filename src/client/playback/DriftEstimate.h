#pragma once

#include <cstdint>
#include <optional>

namespace brivanta::client {

// How fast the server's sound clock runs against this client's output
// device, estimated from the rate correction the feed applies: the frames
// the server sent (a chunk's frames before the correction) and the frames
// the device played (the chunk's frames after it, less what the player's
// queue grew by since the previous chunk) stand in the ratio of the two
// clocks. Both are summed with an exponential forgetting of
// kTimeConstantSeconds of audio, so that the controller's steps (each worth
// about 2000 ppm) average out to the drift, and a queue the correction is
// still steering towards its target does not count as drift; the estimate
// is given once kSettleSeconds of audio went through. Chunks written while a
// rebuild steers are left out: they say nothing about the clocks.
//
// Threads: the client's loop thread (inside the feed). Pure: no clock.
class TDriftEstimate {
  public:
    static constexpr double kTimeConstantSeconds = 300;
    static constexpr double kSettleSeconds = 60;

    // A chunk of inFrames written to the player as outFrames, at rate frames
    // per second; queuedFrames: the player's queue after it.
    void Chunk(int64_t inFrames, int64_t outFrames, int64_t queuedFrames, int rate);
    // A chunk left out; queuedFrames: the player's queue after it.
    void Skip(int64_t queuedFrames) { lastQueued_ = queuedFrames; }
    // Audio other than the stream's went to the player (silence, the
    // fallback file): the next chunk's queue is not compared with the last.
    void ForgetQueue() { lastQueued_ = -1; }
    // The stream comes from another server now, whose clock is another:
    // what was summed says nothing about it.
    void Restart() { *this = TDriftEstimate(); }
    // Parts per million the server's clock runs fast (positive) or slow
    // against the output device; nothing until settled.
    std::optional<double> Ppm() const;

  private:
    double in_ = 0;
    double played_ = 0;
    int64_t lastQueued_ = -1;  // -1: no chunk yet
    double seconds_ = 0;       // of audio observed, up to kSettleSeconds
};

}  // namespace brivanta::client
