#pragma once

#include <cstddef>
#include <cstdint>

namespace brivanta::client {

// The usual length of a fade between the stream and the fallback file.
inline constexpr int kCrossFadeMs = 50;

// The frames of kCrossFadeMs at a sample rate.
size_t CrossFadeFrames(int32_t samplesPerSec);

// One fade of a fixed number of frames over interleaved 16-bit PCM (any
// channel count), walked block by block: each call goes on where the last one
// stopped, so a fade may span several player blocks. The ramp is equal-power
// (sine in, cosine out): the stream and the file are unrelated sounds whose
// powers add, so the mix keeps its loudness where a linear ramp dips by 3 dB.
// Every sum saturates at full scale. A fade of 0 frames is a plain cut.
//
// Threads: one owner thread (the client's loop); no allocation.
class TCrossFade {
  public:
    TCrossFade(size_t frames, int channels);

    bool Done() const { return position_ >= length_; }

    // out = outgoing fading out + incoming fading in, for `frames` frames;
    // past the fade's end out is the incoming PCM. out may be either input; a
    // null input is silence.
    void Mix(const uint8_t* outgoing, const uint8_t* incoming, uint8_t* out, size_t frames);
    // Fades in place from silence; past the fade's end the PCM is untouched.
    void FadeIn(uint8_t* pcm, size_t frames);
    // Fades in place to silence; past the fade's end the PCM is silence.
    void FadeOut(uint8_t* pcm, size_t frames);

  private:
    struct Gains {
        double in;
        double out;
    };
    // The gains at the next frame, then one frame on.
    Gains NextGains();

    size_t length_;
    size_t channels_;
    size_t position_ = 0;
};

}  // namespace brivanta::client
