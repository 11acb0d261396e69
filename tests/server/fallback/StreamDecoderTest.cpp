// Another server's blocks decoded to this stream's PCM: the codec found by
// the announcement, the PCM resampled to another rate and channel count.

#include "server/fallback/StreamDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

namespace brivanta::server {
namespace {

// 3 s of 22050 Hz mono PCM blocks of a 441 Hz sine decoded to 44100 Hz
// stereo: twice the frames, both channels alike, the level kept.
TEST(StreamDecoderTest, DecodesPcmBlocksAndResamplesMonoToStereoAtAnotherRate) {
    std::vector<int16_t> out;
    TStreamDecoder decoder([&](const uint8_t* data, size_t bytes) {
        const size_t at = out.size();
        out.resize(at + bytes / 2);
        std::memcpy(out.data() + at, data, bytes);
    });
    protocol::TStreamParams params{common::MakePcmFormat(22050, 1, 16), "PCM", "PCM"};
    std::string error;
    ASSERT_TRUE(decoder.Start(params, common::MakePcmFormat(44100, 2, 16), error)) << error;

    constexpr int kFrames = 22050 * 3;  // in blocks of 100 ms
    std::vector<int16_t> sine(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        sine[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 441 * i / 22050.0));
    }
    for (int at = 0; at < kFrames; at += 2205) {
        ASSERT_TRUE(
            decoder.Decode(reinterpret_cast<const uint8_t*>(sine.data() + at), 2205 * 2, error))
            << error;
    }
    const size_t frames = out.size() / 2;
    // All of it but what the codec's stream and the resampler hold for the
    // next block (under 50 ms).
    EXPECT_LE(frames, 44100u * 3);
    EXPECT_GT(frames, 44100u * 3 - 2205);
    int peak = 0;
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        ASSERT_EQ(out[i], out[i + 1]) << "frame " << i / 2;
        peak = std::max(peak, std::abs(static_cast<int>(out[i])));
    }
    EXPECT_NEAR(peak, 8000, 400);
}

// A stream no codec here decodes is refused with the reason.
TEST(StreamDecoderTest, AStreamNoCodecDecodesIsRefused) {
    TStreamDecoder decoder([](const uint8_t*, size_t) {});
    common::TWaveFormatEx unknown = common::MakePcmFormat(44100, 2, 16);
    unknown.wFormatTag = 0x7A7A;
    std::string error;
    EXPECT_FALSE(
        decoder.Start({unknown, "Nowhere", "Z"}, common::MakePcmFormat(44100, 2, 16), error));
    EXPECT_EQ(error, "no codec here decodes its stream (Nowhere, Z)");
    EXPECT_FALSE(decoder.Decoding());
    EXPECT_FALSE(decoder.Decode(nullptr, 0, error));
}

}  // namespace
}  // namespace brivanta::server
