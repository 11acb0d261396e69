#pragma once

#include <cstdint>

namespace brivanta::common {

// The 18-byte wave format description shared by capture, player, codecs and
// the wire: little-endian u16 tag, u16 channels, u32 samples per second, u32
// average bytes per second, u16 block alignment, u16 bits per sample, u16 size
// of the codec-specific bytes that follow (never sent on the wire).
struct TWaveFormatEx {
    uint16_t wFormatTag = 0;
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 0;
    uint16_t cbSize = 0;

    bool operator==(const TWaveFormatEx&) const = default;
};

inline constexpr uint16_t kWaveFormatPcm = 1;
inline constexpr uint16_t kWaveFormatALaw = 6;
inline constexpr uint16_t kWaveFormatMuLaw = 7;
inline constexpr uint16_t kWaveFormatImaAdpcm = 0x11;
inline constexpr int kWaveFormatExSize = 18;

// The bytes of the smallest whole piece of a stream in this format: a frame
// of PCM or G.711, a block of IMA ADPCM. Bytes that are not a whole number of
// these shift everything after them. 1 where the format has no fixed size.
constexpr uint32_t WholeBlockBytes(const TWaveFormatEx& format) {
    switch (format.wFormatTag) {
        case kWaveFormatPcm:
        case kWaveFormatALaw:
        case kWaveFormatMuLaw:
        case kWaveFormatImaAdpcm:
            return format.nBlockAlign > 0 ? format.nBlockAlign : 1u;
        default:
            return 1;
    }
}

// A PCM description with block alignment and byte rate derived from the rest.
constexpr TWaveFormatEx MakePcmFormat(uint32_t samplesPerSec, uint16_t channels,
                                      uint16_t bitsPerSample) {
    const auto blockAlign = static_cast<uint16_t>(channels * bitsPerSample / 8);
    return TWaveFormatEx{
        kWaveFormatPcm, channels, samplesPerSec, samplesPerSec * blockAlign, blockAlign,
        bitsPerSample,  0};
}

}  // namespace brivanta::common
