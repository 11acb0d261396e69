// The fades between the stream and the fallback file, on mono and stereo PCM:
// the level of the mix, saturation at full scale, block-by-block walking and
// the zero-length fade.

#include "client/playback/CrossFade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace brivanta::client {
namespace {

constexpr int kRate = 44100;

std::vector<uint8_t> ToBytes(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<int16_t> ToSamples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    return samples;
}

// A sine of `hz` on every channel, each channel a quarter turn further on.
std::vector<uint8_t> Tone(double hz, double amplitude, size_t frames, int channels) {
    std::vector<int16_t> samples(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
            samples[i * channels + ch] =
                static_cast<int16_t>(std::lround(amplitude * std::sin(phase + ch * 1.5)));
        }
    }
    return ToBytes(samples);
}

std::vector<uint8_t> Constant(int16_t value, size_t frames, int channels) {
    return ToBytes(std::vector<int16_t>(frames * channels, value));
}

// The root mean square of channel `channel` over frames [begin, end).
double Rms(const std::vector<int16_t>& samples, int channels, int channel, size_t begin,
           size_t end) {
    double sum = 0;
    for (size_t i = begin; i < end; ++i) {
        const double value = samples[i * channels + channel];
        sum += value * value;
    }
    return std::sqrt(sum / static_cast<double>(end - begin));
}

TEST(CrossFade, LastsFiftyMillisecondsAtTheStreamsRate) {
    EXPECT_EQ(CrossFadeFrames(44100), 2205u);
    EXPECT_EQ(CrossFadeFrames(48000), 2400u);
    EXPECT_EQ(CrossFadeFrames(0), 0u);
}

// Two unrelated sounds of one level: their mix keeps that level all through
// the fade (a linear ramp would dip by 3 dB in the middle).
TEST(CrossFade, UnrelatedSoundsOfEqualLevelKeepTheirLevelThroughTheFade) {
    const size_t frames = CrossFadeFrames(kRate);
    for (int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        const auto outgoing = Tone(440, 10000, frames, channels);
        const auto incoming = Tone(1250, 10000, frames, channels);
        std::vector<uint8_t> out(outgoing.size());
        TCrossFade(frames, channels).Mix(outgoing.data(), incoming.data(), out.data(), frames);
        const auto mixed = ToSamples(out);
        const double level = 10000 / std::sqrt(2.0);
        const size_t window = kRate / 100;
        for (int ch = 0; ch < channels; ++ch) {
            for (size_t at = 0; at + window <= frames; at += window) {
                const double db =
                    20 * std::log10(Rms(mixed, channels, ch, at, at + window) / level);
                EXPECT_NEAR(db, 0.0, 0.5) << "channel " << ch << " at frame " << at;
            }
        }
    }
}

// Full-scale inputs whose weighted sum passes full scale: the mix stops at
// the limit instead of wrapping round to the other sign.
TEST(CrossFade, FullScaleSumsSaturate) {
    constexpr size_t kFrames = 500;
    struct Case {
        int16_t outgoing;
        int16_t incoming;
    };
    for (const Case& full : {Case{32767, 32767}, Case{-32768, -32768}, Case{32767, -32768}}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << full.outgoing << " to " << full.incoming << ", "
                                            << channels << " channels");
            auto pcm = Constant(full.outgoing, kFrames, channels);
            const auto incoming = Constant(full.incoming, kFrames, channels);
            TCrossFade(kFrames, channels).Mix(pcm.data(), incoming.data(), pcm.data(), kFrames);
            const auto mixed = ToSamples(pcm);
            // The first and last frames sit half a frame into the ramp.
            EXPECT_NEAR(mixed.front(), full.outgoing, 100);
            EXPECT_NEAR(mixed.back(), full.incoming, 100);
            if (full.incoming == full.outgoing) {
                // sin + cos >= 1 all along: held at the limit throughout.
                EXPECT_EQ(pcm, incoming);
                continue;
            }
            for (size_t i = 1; i < mixed.size(); ++i) {
                ASSERT_LE(mixed[i], mixed[i - 1]) << "sample " << i;
            }
        }
    }
}

// A stereo fade treats each channel as a mono fade of that channel would.
TEST(CrossFade, StereoChannelsFadeAsTheirOwnMonoFade) {
    constexpr size_t kFrames = 300;
    const auto outgoing = Tone(440, 20000, kFrames, 2);
    const auto incoming = Tone(1250, 20000, kFrames, 2);
    std::vector<uint8_t> stereo(outgoing.size());
    TCrossFade(kFrames, 2).Mix(outgoing.data(), incoming.data(), stereo.data(), kFrames);
    const auto mixed = ToSamples(stereo);
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<int16_t> monoOut;
        std::vector<int16_t> monoIn;
        for (size_t i = 0; i < kFrames; ++i) {
            monoOut.push_back(ToSamples(outgoing)[i * 2 + ch]);
            monoIn.push_back(ToSamples(incoming)[i * 2 + ch]);
        }
        auto mono = ToBytes(monoOut);
        TCrossFade(kFrames, 1).Mix(mono.data(), ToBytes(monoIn).data(), mono.data(), kFrames);
        const auto monoMixed = ToSamples(mono);
        for (size_t i = 0; i < kFrames; ++i) {
            ASSERT_EQ(mixed[i * 2 + ch], monoMixed[i]) << "channel " << ch << " frame " << i;
        }
    }
}

// The engine fades block by block: however the fade is cut, the result is
// that of one call, and past its end the incoming PCM passes unchanged.
TEST(CrossFade, AFadeWalkedInBlocksEqualsOneCall) {
    const size_t frames = CrossFadeFrames(kRate);
    const size_t total = frames + 300;
    const auto outgoing = Tone(440, 20000, total, 2);
    const auto incoming = Tone(1250, 20000, total, 2);
    std::vector<uint8_t> whole(outgoing.size());
    TCrossFade(frames, 2).Mix(outgoing.data(), incoming.data(), whole.data(), total);

    TCrossFade fade(frames, 2);
    std::vector<uint8_t> blocks(outgoing.size());
    size_t done = 0;
    for (size_t block : {size_t{1}, size_t{1023}, size_t{1024}, total}) {
        const size_t count = std::min(block, total - done);
        fade.Mix(outgoing.data() + done * 4, incoming.data() + done * 4, blocks.data() + done * 4,
                 count);
        done += count;
    }
    EXPECT_TRUE(fade.Done());
    EXPECT_EQ(blocks, whole);
    EXPECT_TRUE(std::equal(whole.begin() + frames * 4, whole.end(), incoming.begin() + frames * 4));
}

// A fade in rises from silence to the PCM and leaves the rest as it is; a
// fade out falls to silence and silences the rest.
TEST(CrossFade, FadesInFromAndOutToSilence) {
    constexpr size_t kFrames = 400;
    constexpr int16_t kLevel = 20000;
    for (int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        auto in = Constant(kLevel, 2 * kFrames, channels);
        TCrossFade(kFrames, channels).FadeIn(in.data(), 2 * kFrames);
        auto out = Constant(kLevel, 2 * kFrames, channels);
        TCrossFade(kFrames, channels).FadeOut(out.data(), 2 * kFrames);
        const auto rising = ToSamples(in);
        const auto falling = ToSamples(out);
        EXPECT_LT(rising.front(), 100);
        EXPECT_GT(falling.front(), kLevel - 5);
        for (size_t i = channels; i < kFrames * channels; ++i) {
            ASSERT_GE(rising[i], rising[i - channels]) << "sample " << i;
            ASSERT_LE(falling[i], falling[i - channels]) << "sample " << i;
        }
        EXPECT_GT(rising[kFrames * channels - 1], kLevel - 5);
        EXPECT_LT(falling[kFrames * channels - 1], 100);
        for (size_t i = kFrames * channels; i < rising.size(); ++i) {
            ASSERT_EQ(rising[i], kLevel) << "sample " << i;
            ASSERT_EQ(falling[i], 0) << "sample " << i;
        }
    }
}

// A fade of no frames is a cut: the mix is the incoming PCM, a fade in
// changes nothing and a fade out is silence.
TEST(CrossFade, ZeroFramesIsACut) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        const auto outgoing = Tone(440, 20000, 100, channels);
        const auto incoming = Tone(1250, 20000, 100, channels);
        TCrossFade cut(0, channels);
        EXPECT_TRUE(cut.Done());
        std::vector<uint8_t> mixed(outgoing.size());
        cut.Mix(outgoing.data(), incoming.data(), mixed.data(), 100);
        EXPECT_EQ(mixed, incoming);
        auto faded = incoming;
        TCrossFade(0, channels).FadeIn(faded.data(), 100);
        EXPECT_EQ(faded, incoming);
        TCrossFade(0, channels).FadeOut(faded.data(), 100);
        EXPECT_EQ(faded, std::vector<uint8_t>(incoming.size(), 0));
    }
}

}  // namespace
}  // namespace brivanta::client
