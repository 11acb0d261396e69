/*
 * Converts integer PCM blocks to floats, runs them through SoundTouch at a changed tempo, and
 * converts the output back to the same integer format. Start configures the stretcher and stores
 * the format that every later call uses. Process and Finish both pass their output to Take, which
 * drains every frame that is ready. Finish flushes what the stretcher holds back before Discard
 * clears it. samples_ is scratch space reused for both input and output.
 */
#include "client/playback/TempoStretch.h"

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brivanta::client {

namespace {

constexpr size_t kTakeFrames = 4096;

float ToFloat(const uint8_t* block, size_t index, int bits) {
    if (bits == 8) {
        // 8-bit PCM is unsigned with 128 as silence: 0 maps to -1.0 and 255 to 127/128.
        return static_cast<float>(block[index] - 128) / 128.0f;
    }
    int16_t sample = 0;
    std::memcpy(&sample, block + 2 * index, sizeof sample);
    return static_cast<float>(sample) / 32768.0f;
}

void PutPcm(float value, int bits, std::vector<uint8_t>& out) {
    if (bits == 8) {
        // Rounded and clamped so that a value at or above 1.0 does not wrap: 1.0 gives 256, which
        // is clamped to 255.
        out.push_back(
            static_cast<uint8_t>(std::clamp(std::lround(value * 128.0f) + 128, 0L, 255L)));
        return;
    }
    const auto sample =
        static_cast<int16_t>(std::clamp(std::lround(value * 32768.0f), -32768L, 32767L));
    uint8_t bytes[2];
    std::memcpy(bytes, &sample, sizeof bytes);
    out.insert(out.end(), bytes, bytes + 2);
}

}  // namespace

TTempoStretch::TTempoStretch() : touch_(std::make_unique<soundtouch::SoundTouch>()) {}

TTempoStretch::~TTempoStretch() = default;

void TTempoStretch::Start(const common::TWaveFormatEx& pcm, double stretch) {
    touch_->clear();
    touch_->setSampleRate(pcm.nSamplesPerSec);
    touch_->setChannels(pcm.nChannels);
    // Tempo is the inverse of the length factor: a stretch of 0.25 gives a tempo of 0.8, so 1 s of
    // input plays for 1.25 s.
    touch_->setTempo(1.0 / (1.0 + stretch));
    pcm_ = pcm;
    active_ = true;
}

void TTempoStretch::Process(const uint8_t* block, size_t size, std::vector<uint8_t>& out) {
    const size_t frames = size / pcm_.nBlockAlign;
    samples_.resize(frames * pcm_.nChannels);
    for (size_t i = 0; i < samples_.size(); ++i) {
        samples_[i] = ToFloat(block, i, pcm_.wBitsPerSample);
    }
    touch_->putSamples(samples_.data(), static_cast<unsigned>(frames));
    Take(out);
}

void TTempoStretch::Finish(std::vector<uint8_t>& out) {
    touch_->flush();
    Take(out);
    Discard();
}

void TTempoStretch::Discard() {
    touch_->clear();
    active_ = false;
}

void TTempoStretch::Take(std::vector<uint8_t>& out) {
    samples_.resize(kTakeFrames * pcm_.nChannels);
    // Stops only when SoundTouch returns no frames, so one call drains everything it will release
    // now.
    while (const unsigned frames =
               touch_->receiveSamples(samples_.data(), static_cast<unsigned>(kTakeFrames))) {
        for (size_t i = 0; i < frames * pcm_.nChannels; ++i) {
            PutPcm(samples_[i], pcm_.wBitsPerSample, out);
        }
    }
}

}  // namespace brivanta::client
