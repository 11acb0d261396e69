#pragma once

#include <cstdint>
#include <optional>

namespace brivanta::client {

// How fast the server's sound clock runs against this client's output
// device, estimated from the rate correction the feed applies: while the
// slow correction holds the buffer at its target, the frames it takes in
// and the frames it plays out stand in the ratio of the two clocks. Each
// chunk's frames in and out are summed with an exponential forgetting of
// kTimeConstantSeconds of audio, so that the controller's steps (each worth
// about 2000 ppm) average out to the drift; the estimate is given once
// kSettleSeconds of audio went through. Chunks written while a rebuild or
// the overflow gate steers are left out: they say nothing about the clocks.
//
// Threads: the client's loop thread (inside the feed). Pure: no clock.
class TDriftEstimate {
  public:
    static constexpr double kTimeConstantSeconds = 300;
    static constexpr double kSettleSeconds = 60;

    // A chunk of inFrames written to the player as outFrames, at rate frames
    // per second.
    void Chunk(int64_t inFrames, int64_t outFrames, int rate);
    // Parts per million the server's clock runs fast (positive) or slow
    // against the output device; nothing until settled.
    std::optional<double> Ppm() const;

  private:
    double in_ = 0;
    double out_ = 0;
    double seconds_ = 0;  // of audio observed, up to kSettleSeconds
};

}  // namespace brivanta::client
