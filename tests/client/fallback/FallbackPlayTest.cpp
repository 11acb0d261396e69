// When the fallback file plays (the decision, case by case), and how it
// reaches the player: after the stream's last audio with a fade in, the
// stream held back meanwhile, and back to the stream with a cross-fade, each
// sample checked on a fake device.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "audio/DeviceFake.h"
#include "audio/WavWriter.h"
#include "client/fallback/FallbackDecision.h"
#include "client/playback/CrossFade.h"
#include "client/playback/PlaybackPath.h"
#include "common/Clock.h"

namespace brivanta::client {
namespace {

using audio::testing::FakeWaveBackend;
using audio::testing::UsableDevice;

// ---- The decision ----

// A stream that went down a while ago and left the player almost dry, with a
// file ready: the case in which the file starts. Each row changes it.
TFallbackView DryAndDown() {
    TFallbackView view;
    view.fileReady = true;
    view.state = csOffline;
    view.now = 100000;
    view.runningSince = 50000;
    view.streamSeconds = 0.05;
    view.targetSeconds = 0.6;
    view.lastStreamBlock = 99000;
    return view;
}

TEST(FallbackDecisionTest, StartsWhenThePlayerRunsDryWhileTheStreamDeliversNothing) {
    struct Case {
        const char* what;
        void (*change)(TFallbackView&);
        TFallbackStep step;
    };
    const Case cases[] = {
        {"dry and offline", [](TFallbackView&) {}, TFallbackStep::Start},
        {"dry while connecting", [](TFallbackView& v) { v.state = csConnect; },
         TFallbackStep::Start},
        {"the buffer still holds 0.1 s", [](TFallbackView& v) { v.streamSeconds = 0.1; },
         TFallbackStep::None},
        {"a healthy buffer", [](TFallbackView& v) { v.streamSeconds = 0.6; }, TFallbackStep::None},
        {"no file", [](TFallbackView& v) { v.fileReady = false; }, TFallbackStep::None},
        {"stopped", [](TFallbackView& v) { v.state = csStop; }, TFallbackStep::None},
        {"online, audio came 99 ms ago",
         [](TFallbackView& v) {
             v.state = csOnline;
             v.lastStreamBlock = v.now - 99;
         },
         TFallbackStep::None},
        {"online, no audio for 100 ms",
         [](TFallbackView& v) {
             v.state = csOnline;
             v.lastStreamBlock = v.now - 100;
         },
         TFallbackStep::Start},
        // A buffer of 0.1 s has a target of 0.06 s: dry is below half of it.
        {"a small buffer at 0.05 s",
         [](TFallbackView& v) {
             v.targetSeconds = 0.06;
             v.streamSeconds = 0.05;
         },
         TFallbackStep::None},
        {"a small buffer at 0.02 s",
         [](TFallbackView& v) {
             v.targetSeconds = 0.06;
             v.streamSeconds = 0.02;
         },
         TFallbackStep::Start},
        // Not heard since the start: the first connect is given its time.
        {"never heard, started 999 ms ago",
         [](TFallbackView& v) {
             v.lastStreamBlock = -1;
             v.runningSince = v.now - 999;
         },
         TFallbackStep::None},
        {"never heard, started 1 s ago",
         [](TFallbackView& v) {
             v.lastStreamBlock = -1;
             v.runningSince = v.now - 1000;
         },
         TFallbackStep::Start},
        {"heard only before the last start",
         [](TFallbackView& v) {
             v.runningSince = v.now - 500;
             v.lastStreamBlock = v.now - 600;
         },
         TFallbackStep::None},
    };
    for (const Case& c : cases) {
        TFallbackView view = DryAndDown();
        c.change(view);
        EXPECT_EQ(NextFallbackStep(view), c.step) << c.what;
    }
}

TEST(FallbackDecisionTest, PlaysOnUntilTheStreamIsOnlineWithItsBufferRebuilt) {
    struct Case {
        const char* what;
        TClientState state;
        bool rebuilt;
        bool fileReady;
        TFallbackStep step;
    };
    const Case cases[] = {
        {"offline", csOffline, false, true, TFallbackStep::Keep},
        {"logging in", csLogin, false, true, TFallbackStep::Keep},
        {"online, rebuilding", csOnline, false, true, TFallbackStep::Keep},
        {"online, rebuilt", csOnline, true, true, TFallbackStep::Return},
        {"rebuilt, then offline again", csOffline, true, true, TFallbackStep::Keep},
        {"stopped", csStop, false, true, TFallbackStep::Stop},
        {"the file gone", csOffline, false, false, TFallbackStep::Stop},
    };
    for (const Case& c : cases) {
        TFallbackView view = DryAndDown();
        view.playing = true;
        view.state = c.state;
        view.streamRebuilt = c.rebuilt;
        view.fileReady = c.fileReady;
        view.streamSeconds = 0;  // what the player holds does not matter any more
        EXPECT_EQ(NextFallbackStep(view), c.step) << c.what;
    }
}

// ---- The path ----

constexpr int kRate = 44100;
constexpr size_t kBlockFrames = 1024;
const common::TWaveFormatEx kPlayerFormat = common::MakePcmFormat(kRate, 2, 16);
const protocol::TStreamParams kPcm{kPlayerFormat, "PCM", "1411 kbit/s, 44100 Hz, Stereo, 16 bit"};

// Frame f of the stream: left 1000 + f mod 30000, right its negative; never
// zero and never like the file's tone, so every stream sample is known.
int16_t StreamSample(size_t frame, int channel) {
    const auto left = static_cast<int16_t>(1000 + frame % 30000);
    return channel == 0 ? left : static_cast<int16_t>(-left);
}

struct FallbackPathTest : ::testing::Test {
    test::TempDir dir;
    common::TVirtualClock clock{5000};
    FakeWaveBackend devices;
    audio::TPluginHost plugins;
    TNullClientLink link;
    TPlaybackPath path{
        clock, plugins, link,
        TPlaybackPath::Events{[] {}, [](const std::string&) {}, [](audio::TSilenceWatch) {},
                              [](const std::string&) {}, [](audio::TSilenceWatch) {}}};
    audio::TFallbackSource file;  // the same file read alongside: what the path must play
    std::vector<int16_t> heard;   // every sample handed to the device, in order
    size_t seen = 0;              // buffers of the device copied into heard
    size_t taken = 0;             // samples of heard that NewlyHeard returned
    size_t streamFrames = 0;      // stream frames taken so far
    uint16_t seq = 1;
    std::string error;

    void SetUp() override {
        const std::string wav = dir.Path("station-id.wav");
        WriteFileTone(wav);
        devices.outputs = {UsableDevice(0, "Speakers")};
        path.SetDevice("Speakers");
        ASSERT_TRUE(path.SearchDevice(devices, 100));
        path.CreateDecoder(audio::msacm::CreateCodecLayer());
        path.SetBufferTenths(10);  // Buffer 1 s: target 0.96 s
        ASSERT_TRUE(path.StartStream(kPcm, false, 10).decoderFound);
        ASSERT_TRUE(path.OpenPlayer());
        auto source = std::make_unique<audio::TFallbackSource>();
        ASSERT_TRUE(source->Open(wav, kPlayerFormat, error)) << error;
        path.SetFallbackSource(std::move(source));
        ASSERT_TRUE(file.Open(wav, kPlayerFormat, error)) << error;
    }

    // 0.3 s of a 441 Hz tone at half of full scale, stereo.
    static void WriteFileTone(const std::string& wav) {
        std::vector<int16_t> samples;
        for (int i = 0; i < kRate * 3 / 10; ++i) {
            const auto sample = static_cast<int16_t>(16384 * std::sin(2 * M_PI * 441 * i / kRate));
            samples.insert(samples.end(), {sample, sample});
        }
        audio::TWavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Create(wav, kRate, 2, error)) << error;
        ASSERT_TRUE(writer.Append(samples.data(), samples.size()));
    }

    // Frames first .. first + frames of the stream, as samples.
    std::vector<int16_t> StreamAudio(size_t first, size_t frames) const {
        std::vector<int16_t> samples;
        for (size_t f = first; f < first + frames; ++f) {
            samples.insert(samples.end(), {StreamSample(f, 0), StreamSample(f, 1)});
        }
        return samples;
    }

    // The file's next `frames` frames, as the path must have read them.
    std::vector<int16_t> FileAudio(size_t frames) {
        std::vector<int16_t> samples(frames * 2);
        EXPECT_TRUE(
            file.Read(reinterpret_cast<uint8_t*>(samples.data()), samples.size() * 2, error))
            << error;
        return samples;
    }

    // Music blocks of the stream through the decoder.
    void TakeStream(int blocks) {
        for (int b = 0; b < blocks; ++b) {
            const std::vector<int16_t> samples = StreamAudio(streamFrames, kBlockFrames);
            protocol::Bytes payload(samples.size() * 2);
            std::memcpy(payload.data(), samples.data(), payload.size());
            path.Take({static_cast<uint16_t>(payload.size()), seq++, protocol::btMusic}, payload,
                      false);
            streamFrames += kBlockFrames;
            Collect();
        }
    }

    // Copies what the device was handed, before a played block is let go.
    void Collect() {
        for (; seen < devices.handedOver.size(); ++seen) {
            const audio::TWaveBuffer& buffer = *devices.handedOver[seen];
            const auto* samples = reinterpret_cast<const int16_t*>(buffer.data.data());
            heard.insert(heard.end(), samples, samples + buffer.bytesUsed / 2);
        }
    }

    // What was handed to the device since the last call.
    std::vector<int16_t> NewlyHeard() {
        Collect();
        std::vector<int16_t> fresh(heard.begin() + static_cast<std::ptrdiff_t>(taken), heard.end());
        taken = heard.size();
        return fresh;
    }

    // The device plays its oldest block; the cycle that follows serves the
    // player and keeps the file going.
    void PlayOneBlock() {
        Collect();
        devices.PlayNext();
        double left = 0;
        double right = 0;
        path.ShowLevels(left, right);
        if (path.FallbackPlaying()) {
            ASSERT_TRUE(path.KeepFallback(error)) << error;
        }
        Collect();
    }
};

// The whole way: the stream runs low, the file follows it with a fade in and
// is kept ahead of the device while the stream, back, is held back until it
// holds the target; then the newest target's worth of it follows the file,
// cross-faded, and the stream goes on as before. The policy sees the target
// plus the held audio meanwhile, while the stream's last block is recent; the
// rate control and the silence watch see nothing of the file.
TEST_F(FallbackPathTest, TheFileFillsTheGapAndTheStreamReturnsCrossFaded) {
    path.WatchSilence(audio::swSound, 5, -32);  // a silence was reported: waits for 5 s of sound
    TakeStream(10);
    ASSERT_EQ(NewlyHeard(), StreamAudio(0, 10 * kBlockFrames));
    while (path.Buffered() >= 0.05) {
        PlayOneBlock();
    }

    ASSERT_TRUE(path.StartFallback(error)) << error;
    ASSERT_TRUE(path.FallbackPlaying());
    std::vector<int16_t> fileSoFar = NewlyHeard();
    ASSERT_GT(fileSoFar.size(), 0u);
    std::vector<int16_t> expected = FileAudio(fileSoFar.size() / 2);
    TCrossFade(CrossFadeFrames(kRate), 2)
        .FadeIn(reinterpret_cast<uint8_t*>(expected.data()), expected.size() / 2);
    EXPECT_EQ(fileSoFar, expected) << "the file fades in behind the stream";
    // To the policy the file stands in for the target, for a minute after
    // the stream's last block.
    const double target = path.TargetSeconds();  // 0.96 s for a Buffer of 1 s
    EXPECT_DOUBLE_EQ(path.Buffered(), target);
    EXPECT_EQ(path.StreamSeconds(), 0.0);
    clock.Advance(TPlaybackPath::kFallbackStandInMs - 1);
    EXPECT_DOUBLE_EQ(path.Buffered(), target);
    clock.Advance(1);
    EXPECT_EQ(path.Buffered(), 0.0);

    // The stream is back: held back, the player goes on with the file.
    TakeStream(20);
    path.PadToTarget();  // a fresh start's padding: the file stands in for it
    for (int i = 0; i < 30; ++i) {
        PlayOneBlock();
    }
    const std::vector<int16_t> fileOn = NewlyHeard();
    EXPECT_EQ(fileOn, FileAudio(fileOn.size() / 2)) << "only the file is heard meanwhile";
    EXPECT_NEAR(path.StreamSeconds(), 20.0 * kBlockFrames / kRate, 1e-9);
    EXPECT_NEAR(path.Buffered(), target + 20.0 * kBlockFrames / kRate, 1e-9);
    EXPECT_FALSE(path.StreamRebuilt());

    // More than the target comes: the oldest of it goes.
    TakeStream(30);
    ASSERT_TRUE(path.StreamRebuilt());
    const auto targetFrames = static_cast<size_t>(std::llround(target * kRate));
    EXPECT_NEAR(path.StreamSeconds(), target, 1e-9);

    ASSERT_TRUE(path.ReturnToStream(error)) << error;
    EXPECT_FALSE(path.FallbackPlaying());
    const size_t fadeFrames = CrossFadeFrames(kRate);
    std::vector<int16_t> stream = StreamAudio(streamFrames - targetFrames, targetFrames);
    const std::vector<int16_t> outgoing = FileAudio(fadeFrames);
    TCrossFade(fadeFrames, 2)
        .Mix(reinterpret_cast<const uint8_t*>(outgoing.data()),
             reinterpret_cast<const uint8_t*>(stream.data()),
             reinterpret_cast<uint8_t*>(stream.data()), fadeFrames);
    EXPECT_EQ(NewlyHeard(), stream) << "the newest target's worth, cross-faded from the file";

    TakeStream(1);
    EXPECT_EQ(NewlyHeard(), StreamAudio(streamFrames - kBlockFrames, kBlockFrames));
    TClientStatus status;
    path.Describe(status);
    EXPECT_EQ(status.correction, 0);
    EXPECT_EQ(status.rebuild, 0);
    EXPECT_EQ(status.droppedBytes, (50 * kBlockFrames - targetFrames) * 4);
    EXPECT_NEAR(path.Silence().accumulated, static_cast<double>(streamFrames) / kRate, 1e-9)
        << "the sound counted is the stream's alone";
}

// A stop: the file fades out, and what the stream had sent meanwhile plays
// out after it, faded in, as a stopped client plays out its buffer.
TEST_F(FallbackPathTest, AStopFadesTheFileOutAndLetsTheHeldAudioGo) {
    ASSERT_TRUE(path.StartFallback(error)) << error;
    const std::vector<int16_t> fileSoFar = NewlyHeard();
    FileAudio(fileSoFar.size() / 2);
    TakeStream(4);
    ASSERT_TRUE(path.StopFallback(error)) << error;
    EXPECT_FALSE(path.FallbackPlaying());

    const size_t fadeFrames = CrossFadeFrames(kRate);
    std::vector<int16_t> expected = FileAudio(fadeFrames);
    TCrossFade(fadeFrames, 2).FadeOut(reinterpret_cast<uint8_t*>(expected.data()), fadeFrames);
    std::vector<int16_t> stream = StreamAudio(0, 4 * kBlockFrames);
    TCrossFade(fadeFrames, 2).FadeIn(reinterpret_cast<uint8_t*>(stream.data()), fadeFrames);
    expected.insert(expected.end(), stream.begin(), stream.end());
    EXPECT_EQ(NewlyHeard(), expected);
    EXPECT_DOUBLE_EQ(path.Buffered(), path.StreamSeconds());
}

// The file plays only as 16-bit PCM: for an 8-bit stream it is let go with
// the reason, and the stream's audio is not held back.
TEST_F(FallbackPathTest, AStreamTheFileCannotPlayInLetsTheFileGo) {
    const protocol::TStreamParams eightBit{common::MakePcmFormat(kRate, 2, 8), "PCM",
                                           "705 kbit/s, 44100 Hz, Stereo, 8 bit"};
    ASSERT_TRUE(path.StartStream(eightBit, false, 10).decoderFound);
    ASSERT_TRUE(path.OpenPlayer());
    EXPECT_FALSE(path.StartFallback(error));
    EXPECT_NE(error.find("station-id.wav: the output must be 16-bit PCM"), std::string::npos)
        << error;
    EXPECT_FALSE(path.FallbackPlaying());
    EXPECT_FALSE(path.HasFallbackSource());
    const protocol::Bytes payload(4096, 0x90);
    path.Take({4096, seq, protocol::btMusic}, payload, false);
    EXPECT_GT(path.StreamSeconds(), 0.0) << "the stream's audio reached the player";
}

}  // namespace
}  // namespace brivanta::client
