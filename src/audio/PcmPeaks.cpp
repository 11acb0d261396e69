/*
 * Level metering and volume scaling on raw PCM byte blocks. MeasurePcmPeaks scans interleaved
 * pairs for the largest magnitude on each side. PeakToDb turns such a peak into decibels relative
 * to full scale. ScalePcmVolume rewrites every sample by a percentage. 16-bit samples are read in
 * host byte order through memcpy, so a buffer need not be aligned for int16_t.
 */
#include "audio/PcmPeaks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brivanta::audio {
namespace {

int16_t ReadSample16(const uint8_t* at) {
    int16_t sample = 0;
    // memcpy avoids an unaligned or type-punned read of the byte buffer.
    std::memcpy(&sample, at, sizeof sample);
    return sample;
}

int Magnitude16(int16_t sample) {
    // Mapping -32768 to 32767 keeps every magnitude within the int16_t that TPcmPeaks stores.
    return sample >= 0 ? sample : -sample - 1;
}

int Magnitude8(uint8_t byte) {
    // 128 is the zero line of unsigned 8-bit audio: byte 128 gives 0, 255 gives 127 and 0 gives
    // 127.
    return byte >= 128 ? byte - 128 : 127 - byte;
}

}  // namespace

TPcmPeaks MeasurePcmPeaks(const uint8_t* data, int32_t size, int bitsPerSample, bool mono) {
    int left = 0;
    int right = 0;
    if (data != nullptr && size > 0) {
        if (bitsPerSample == 8) {
            // The loop condition leaves out an unpaired trailing byte: a size of 5 reads the pairs
            // at 0 and 2 only.
            for (int32_t i = 0; i + 1 < size; i += 2) {
                left = std::max(left, Magnitude8(data[i]));
                right = std::max(right, Magnitude8(data[i + 1]));
            }
        } else {
            // A trailing partial frame of fewer than 4 bytes is ignored: a size of 10 reads the
            // frames at 0 and 4.
            for (int32_t i = 0; i + 3 < size; i += 4) {
                left = std::max(left, Magnitude16(ReadSample16(data + i)));
                right = std::max(right, Magnitude16(ReadSample16(data + i + 2)));
            }
        }
    }
    if (mono) {
        left = right = std::max(left, right);
    }
    // Both values are at most 32767, so the casts cannot change them.
    return TPcmPeaks{static_cast<int16_t>(left), static_cast<int16_t>(right)};
}

double PeakToDb(int peak, int bitsPerSample) {
    if (peak <= 0) {
        return kSilenceDb;
    }
    // Example: a peak of 16384 at 16 bits gives 20·log10(0.5), about -6.02 dB.
    const double fullScale = bitsPerSample == 8 ? 128.0 : 32768.0;
    return 20.0 * std::log10(peak / fullScale);
}

void ScalePcmVolume(const uint8_t* source, uint8_t* target, int32_t size, int bitsPerSample,
                    int volume) {
    if (source == nullptr || target == nullptr || size <= 0) {
        return;
    }
    if (bitsPerSample == 8) {
        for (int32_t i = 0; i < size; ++i) {
            // Division truncates toward zero before the clamp: byte 0 (-128) at volume 150 gives
            // -192, which is clamped to -128 and stored as 0.
            const int scaled = std::clamp((source[i] - 128) * volume / 100, -128, 127);
            target[i] = static_cast<uint8_t>(scaled + 128);
        }
        return;
    }
    int32_t i = 0;
    for (; i + 1 < size; i += 2) {
        // Example: 20000 at volume 200 gives 40000, which is clamped to 32767.
        const int scaled = std::clamp(ReadSample16(source + i) * volume / 100, -32768, 32767);
        const auto sample = static_cast<int16_t>(scaled);
        std::memcpy(target + i, &sample, sizeof sample);
    }
    if (i < size) {
        target[i] = source[i];
    }
}

}  // namespace brivanta::audio
