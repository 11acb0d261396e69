/*
 * Measures blocks of PCM and counts how long silence or sound has lasted. SilencePeak finds a
 * block's largest sample magnitude, SilenceLevelDb turns it into dB, and TSilence::Process adds or
 * subtracts the block's duration from a net counter that Setup resets.
 */
#include "audio/Silence.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brivanta::audio {

int SilencePeak(const uint8_t* data, int32_t size, int bits) {
    int peak = 0;
    if (data == nullptr || size <= 0) {
        return 0;
    }
    if (bits == 8) {
        for (int32_t i = 0; i < size; ++i) {
            const int b = data[i];
            // 8-bit samples are unsigned around 128, so 0 and 255 both give 127; times 258 that is
            // 32766.
            peak = std::max(peak, b >= 128 ? b - 128 : 127 - b);
        }
        return peak * 258;
    }
    for (int32_t i = 0; i + 1 < size; i += 2) {
        int16_t sample = 0;
        std::memcpy(&sample, data + i, sizeof sample);
        // The -1 maps -32768 to 32767, keeping the 0..32767 scale; an odd trailing byte is
        // skipped.
        peak = std::max(peak, sample >= 0 ? int{sample} : -int{sample} - 1);
    }
    return peak;
}

double SilenceLevelDb(int peak) {
    return peak >= 1 ? 20.0 * std::log10(peak / 32768.0) : -90.3;
}

void TSilence::Setup(TSilenceWatch mode, double time, double level) {
    accumulated_ = 0;
    if (time > 0) {
        timeLimit_ = time;
        watchMode_ = mode;
    } else {
        timeLimit_ = 0;
        watchMode_ = swOff;
    }
    levelThreshold_ = level;
}

void TSilence::Process(const uint8_t* data, int32_t size, int bits, int channels, int rate) {
    if (timeLimit_ == 0) {
        watchMode_ = swOff;
    }
    if (watchMode_ == swOff) {
        accumulated_ = 0;
        return;
    }
    lastLevel_ = SilenceLevelDb(SilencePeak(data, size, bits));
    // Example: 44100 Hz, 2 channels, 16 bits gives 176400 bytes/s, so a 17640-byte block lasts 0.1
    // s.
    const double bytesPerSecond = static_cast<double>(rate) * channels * bits / 8.0;
    const double duration = bytesPerSecond > 0 ? size / bytesPerSecond : 0.0;
    // At the threshold exactly, a block counts as sound while silence is
    // awaited and as silence while sound is awaited.
    const bool counts =
        watchMode_ == swSilence ? lastLevel_ < levelThreshold_ : lastLevel_ > levelThreshold_;
    // The floor of 0 stops a long stretch of the other kind from banking credit.
    accumulated_ = std::max(0.0, accumulated_ + (counts ? duration : -duration));
    if (accumulated_ >= timeLimit_) {
        accumulated_ = 0;
        if (OnDetect) {
            const DetectEvent handler = OnDetect;  // the handler may set it anew
            handler(*this, watchMode_);
        }
    }
}

}  // namespace brivanta::audio
