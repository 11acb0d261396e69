/*
 * Walks one fade frame by frame: NextGains advances the position by one frame and yields sine and
 * cosine gains, and Mix weights each channel's sample by them and stores the saturated sum. FadeIn
 * and FadeOut are Mix with silence on one side, so the position carries across calls and player
 * blocks.
 */
#include "client/playback/CrossFade.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace brivanta::client {

namespace {

// The index counts samples across channels; memcpy reads native-endian 16-bit samples without
// requiring alignment.
int16_t SampleAt(const uint8_t* pcm, size_t index) {
    int16_t sample = 0;
    std::memcpy(&sample, pcm + 2 * index, sizeof sample);
    return sample;
}

// 0 for an absent side (silence).
double Weighted(const uint8_t* pcm, size_t index, double gain) {
    return pcm == nullptr ? 0.0 : SampleAt(pcm, index) * gain;
}

void PutSaturated(uint8_t* pcm, size_t index, double value) {
    // Rounds, then clamps: two full-scale inputs at the midpoint gains of about 0.7071 would sum
    // to about 46340, which is held at 32767.
    const auto sample = static_cast<int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
    std::memcpy(pcm + 2 * index, &sample, sizeof sample);
}

}  // namespace

size_t CrossFadeFrames(int32_t samplesPerSec) {
    // At 44100 Hz this gives 44100 * 50 / 1000 = 2205 frames; a rate of zero or less gives an
    // empty fade, which is a plain cut.
    return samplesPerSec <= 0 ? 0 : static_cast<size_t>(samplesPerSec) * kCrossFadeMs / 1000;
}

TCrossFade::TCrossFade(size_t frames, int channels)
    : length_(frames), channels_(static_cast<size_t>(std::max(channels, 1))) {}

TCrossFade::Gains TCrossFade::NextGains() {
    if (Done()) {
        // Past the end, incoming passes at full gain and outgoing is silenced.
        return {1.0, 0.0};
    }
    // Each frame takes the ramp at its middle, so the fade is symmetric and
    // neither end repeats the gain of the PCM around it.
    const double along = (static_cast<double>(position_) + 0.5) / static_cast<double>(length_);
    ++position_;
    const double angle = along * std::numbers::pi / 2;
    return {std::sin(angle), std::cos(angle)};
}

void TCrossFade::Mix(const uint8_t* outgoing, const uint8_t* incoming, uint8_t* out,
                     size_t frames) {
    for (size_t frame = 0; frame < frames; ++frame) {
        const Gains gains = NextGains();
        for (size_t i = frame * channels_; i < (frame + 1) * channels_; ++i) {
            PutSaturated(out, i,
                         Weighted(outgoing, i, gains.out) + Weighted(incoming, i, gains.in));
        }
    }
}

void TCrossFade::FadeIn(uint8_t* pcm, size_t frames) {
    Mix(nullptr, pcm, pcm, frames);
}

void TCrossFade::FadeOut(uint8_t* pcm, size_t frames) {
    Mix(pcm, nullptr, pcm, frames);
}

}  // namespace brivanta::client
