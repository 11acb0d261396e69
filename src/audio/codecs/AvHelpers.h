#pragma once

// Small owners for libavcodec objects, their error texts, and the sample
// conversions between the converter's interleaved PCM (16-bit; 8-bit too on
// the decoding side) and the sample formats codecs use.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace brivanta::audio::codecs {

struct TCodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct TFrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct TPacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct TParserDeleter {
    void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, TFrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, TPacketDeleter>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, TParserDeleter>;

// The text of a libav* error code, as av_strerror gives it.
std::string AvErrorText(int code);

// The input sample format to give an encoder: the first it accepts among the
// ones WriteSamples can produce; AV_SAMPLE_FMT_NONE when there is none.
AVSampleFormat PickEncoderSampleFormat(const AVCodec& codec);

// Fills frame (format, channels and nb_samples already set, buffers allocated)
// from count interleaved 16-bit frames.
void WriteSamples(const int16_t* interleaved, int count, AVFrame& frame);

// Appends the frame's samples to out as interleaved PCM of bitsPerSample bits:
// 16 (signed, little-endian) or 8 (unsigned, rounded to the nearest step).
// False when the frame's sample format or the width is not one this converts.
bool AppendSamples(const AVFrame& frame, int bitsPerSample, std::vector<uint8_t>& out);

}  // namespace brivanta::audio::codecs
