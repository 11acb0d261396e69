#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/WaveFormat.h"

namespace soundtouch {
class SoundTouch;
}

namespace brivanta::client {

// Plays audio slower without changing its pitch (SoundTouch's tempo
// control), so that more comes out than goes in: a thin queue grows without a
// gap and without a repeated sound. PCM of 8 (unsigned) or 16 bits, any
// channel count; whole frames in, whole frames out.
//
// Threads: the client's loop thread only, like the feed.
class TTempoStretch {
  public:
    TTempoStretch();
    ~TTempoStretch();
    TTempoStretch(const TTempoStretch&) = delete;
    TTempoStretch& operator=(const TTempoStretch&) = delete;

    // From now on every second of input gives 1 + stretch seconds of output.
    void Start(const common::TWaveFormatEx& pcm, double stretch);
    bool Active() const { return active_; }
    // Stretches one block; appends to `out` what is ready (the stretcher
    // holds back a few tens of milliseconds).
    void Process(const uint8_t* block, size_t size, std::vector<uint8_t>& out);
    // Ends the stretch: what it still holds is appended to `out`.
    void Finish(std::vector<uint8_t>& out);
    // Ends the stretch and drops what it still holds.
    void Discard();

  private:
    void Take(std::vector<uint8_t>& out);

    std::unique_ptr<soundtouch::SoundTouch> touch_;
    common::TWaveFormatEx pcm_;
    bool active_ = false;
    std::vector<float> samples_;
};

}  // namespace brivanta::client
