#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/WavWriter.h"

namespace brivanta::server::test {

// The fallback's loudness: a square wave of this peak stands apart from the
// virtual tone (-12 dBFS) and from silence.
inline constexpr int16_t kFallbackPeak = 20000;  // -4.3 dBFS

// Writes a 16-bit stereo WAV of `seconds` of a 100 Hz square wave at
// kFallbackPeak, the fallback the tests play.
inline void WriteFallbackWav(const std::string& path, int rate = 44100, double seconds = 1.0) {
    const auto frames = static_cast<size_t>(rate * seconds);
    std::vector<int16_t> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const int16_t value = (i * 200 / rate) % 2 == 0 ? kFallbackPeak : -kFallbackPeak;
        samples[i * 2] = value;
        samples[i * 2 + 1] = value;
    }
    audio::TWavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Create(path, static_cast<uint32_t>(rate), 2, error)) << error;
    ASSERT_TRUE(writer.Append(samples.data(), samples.size()));
}

}  // namespace brivanta::server::test
