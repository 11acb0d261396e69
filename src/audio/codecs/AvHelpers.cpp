/*
 * Converts between the converter's interleaved 16-bit PCM and libavcodec's sample formats.
 * WriteSamples fills an encoder's frame, AppendSamples turns a decoder's frame into 16-bit or
 * 8-bit interleaved bytes, and PickEncoderSampleFormat picks an encoder format that WriteSample
 * can write. Both directions address one sample at a time through the planar-or-packed index rule,
 * with a memcpy shortcut when a packed S16 frame needs no conversion. AvErrorText wraps
 * av_strerror into a string.
 */
#include "audio/codecs/AvHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brivanta::audio::codecs {
namespace {

// The order is the preference: exact or lossless formats first, U8 last since it drops the low 8
// bits; DBL is left out because WriteSample cannot write it.
constexpr AVSampleFormat kPreferred[] = {AV_SAMPLE_FMT_S16,  AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLT,
                                         AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S32,  AV_SAMPLE_FMT_S32P,
                                         AV_SAMPLE_FMT_U8};

int16_t FromFloat(double value) {
    // Scales the -1.0 to 1.0 range and rounds to nearest; the clamp turns 1.0, which gives 32768,
    // into 32767.
    const double scaled = std::nearbyint(value * 32768.0);
    return static_cast<int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

uint8_t ToUnsigned8(int16_t value) {
    // Adds half a step before dropping the low 8 bits, so it rounds: 200 gives 1 and then 129;
    // 32767 gives 128, capped to 127, so 255; -32768 gives 0.
    const int rounded = (value + 128) >> 8;
    return static_cast<uint8_t>(std::min(rounded, 127) + 128);
}

// Sample i (interleaved index for packed formats) of channel ch as 16 bits.
int16_t ReadSample(const AVFrame& frame, AVSampleFormat format, int ch, int i, int channels) {
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    // A planar frame keeps each channel in its own plane indexed by frame; a packed one
    // interleaves them in plane 0, so in stereo sample i of channel ch sits at 2i+ch.
    const uint8_t* base = frame.extended_data[planar ? ch : 0];
    const int at = planar ? i : i * channels + ch;
    switch (format) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P:
            // Unsigned 8-bit is centred on 128: 0 gives -32768 and 255 gives 32512.
            return static_cast<int16_t>((base[at] - 128) * 256);
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P:
            return reinterpret_cast<const int16_t*>(base)[at];
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
            return static_cast<int16_t>(reinterpret_cast<const int32_t*>(base)[at] >> 16);
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
            return FromFloat(reinterpret_cast<const float*>(base)[at]);
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
            return FromFloat(reinterpret_cast<const double*>(base)[at]);
        default:
            // Unknown formats read as silence; AppendSamples rules them out first through
            // Convertible.
            return 0;
    }
}

void WriteSample(AVFrame& frame, AVSampleFormat format, int ch, int i, int channels,
                 int16_t value) {
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    uint8_t* base = frame.extended_data[planar ? ch : 0];
    const int at = planar ? i : i * channels + ch;
    switch (format) {
        case AV_SAMPLE_FMT_U8:
            base[at] = ToUnsigned8(value);
            break;
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P:
            reinterpret_cast<int16_t*>(base)[at] = value;
            break;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
            // Puts the 16-bit value in the top bits: 1 becomes 65536.
            reinterpret_cast<int32_t*>(base)[at] = int32_t{value} * 65536;
            break;
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
            // The inverse of FromFloat: -32768 becomes -1.0 and 32767 just under 1.0.
            reinterpret_cast<float*>(base)[at] = static_cast<float>(value) / 32768.0f;
            break;
        default:
            break;
    }
}

bool Convertible(AVSampleFormat format) {
    switch (format) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P:
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P:
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string AvErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

AVSampleFormat PickEncoderSampleFormat(const AVCodec& codec) {
    // A codec that lists no formats gets S16.
    if (codec.sample_fmts == nullptr) {
        return AV_SAMPLE_FMT_S16;
    }
    // Preferences drive the outer loop, so a codec offering FLTP and S16P gets S16P whatever order
    // it lists them in.
    for (AVSampleFormat wanted : kPreferred) {
        for (const AVSampleFormat* offered = codec.sample_fmts; *offered != AV_SAMPLE_FMT_NONE;
             ++offered) {
            if (*offered == wanted) {
                return wanted;
            }
        }
    }
    return AV_SAMPLE_FMT_NONE;
}

void WriteSamples(const int16_t* interleaved, int count, AVFrame& frame) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int channels = frame.ch_layout.nb_channels;
    if (format == AV_SAMPLE_FMT_S16) {
        // Packed S16 already has the input's layout: count times channels times 2 bytes, e.g. 4608
        // for 1152 stereo frames.
        std::memcpy(frame.data[0], interleaved, sizeof(int16_t) * count * channels);
        return;
    }
    for (int i = 0; i < count; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            WriteSample(frame, format, ch, i, channels, interleaved[i * channels + ch]);
        }
    }
}

bool AppendSamples(const AVFrame& frame, int bitsPerSample, std::vector<uint8_t>& out) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    if (!Convertible(format) || (bitsPerSample != 16 && bitsPerSample != 8)) {
        return false;
    }
    const int channels = frame.ch_layout.nb_channels;
    const size_t sampleBytes = static_cast<size_t>(bitsPerSample / 8);
    const size_t start = out.size();
    // Grows out before writing so that dst points into the final storage; earlier content before
    // start stays as it was.
    out.resize(start + sampleBytes * frame.nb_samples * channels);
    uint8_t* dst = out.data() + start;
    if (format == AV_SAMPLE_FMT_S16 && bitsPerSample == 16) {
        std::memcpy(dst, frame.data[0], out.size() - start);
        return true;
    }
    for (int i = 0; i < frame.nb_samples; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            const int16_t value = ReadSample(frame, format, ch, i, channels);
            if (bitsPerSample == 8) {
                *dst = ToUnsigned8(value);
            } else {
                // Copied bytewise because dst is a byte pointer that need not be aligned for
                // int16_t.
                std::memcpy(dst, &value, sizeof value);
            }
            dst += sampleBytes;
        }
    }
    return true;
}

}  // namespace brivanta::audio::codecs
