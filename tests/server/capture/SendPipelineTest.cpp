#include "server/capture/SendPipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "audio/DeviceFake.h"
#include "audio/FallbackSource.h"
#include "audio/Silence.h"
#include "audio/VirtualDevices.h"
#include "common/Clock.h"
#include "server/FallbackFile.h"

namespace brivanta::server {
namespace {

// The stream blocks the sink receives, counted by the thread that appends
// them (the processing thread, or the main thread when a removed encoder
// gives out what it still held).
struct SinkRecord {
    std::mutex mutex;
    size_t bytes = 0;
    int blocks = 0;
};

struct SendPipelineTest : ::testing::Test {
    common::TVirtualClock clock;
    audio::TVirtualBackend backend{clock, {}};
    audio::TPluginHost plugins;
    SinkRecord sink;
    TSendPipeline pipeline{plugins, clock, [this](const uint8_t*, uint32_t size) {
                               std::lock_guard lock(sink.mutex);
                               sink.bytes += size;
                               ++sink.blocks;
                           }};

    SendPipelineTest() { plugins.InitPlugins(); }

    std::unique_ptr<TWaveCapture> StartedTone() {
        auto capture = std::make_unique<TWaveCapture>(backend);
        for (int32_t i = 0; i < capture->DeviceCount(); ++i) {
            if (capture->DeviceName(i) == "Virtual tone") {
                capture->SelectDevice(i);
            }
        }
        EXPECT_EQ(capture->Start(), 0);
        return capture;
    }

    // A PCM encoder at the capture's format, opened beside the pipeline.
    static std::unique_ptr<audio::TACM> OpenedPcmEncoder() {
        audio::TACM catalogue(audio::TACM::kEncode, 44100, 2, 0, true);
        EXPECT_TRUE(catalogue.SelectDriver("PCM"));
        auto encoder = std::make_unique<audio::TACM>(audio::TACM::kEncode, 44100, 2, 0, false);
        encoder->SetBufferSize(22050);
        encoder->SetThreshold(256);
        EXPECT_EQ(encoder->Open(*catalogue.FormatAt(catalogue.FindFormat(1, 0))), 0);
        return encoder;
    }

    size_t SinkBytes() {
        std::lock_guard lock(sink.mutex);
        return sink.bytes;
    }

    // One second of the tone through the pipeline, a pass every 10 ms.
    void RunOneSecond() {
        for (int i = 0; i < 100; ++i) {
            clock.Advance(10);
            pipeline.Pass();
        }
    }
};

TEST_F(SendPipelineTest, CapturedAudioReachesTheSinkOnlyThroughAnInstalledEncoder) {
    pipeline.InstallCapture(StartedTone());
    RunOneSecond();
    EXPECT_EQ(SinkBytes(), 0u);  // no encoder: the audio goes nowhere

    pipeline.InstallEncoder(OpenedPcmEncoder());
    RunOneSecond();
    const size_t encoded = SinkBytes();
    // PCM at 44.1 kHz stereo: about a second's 176,400 bytes, less what the
    // capture and the encoder still hold.
    EXPECT_GT(encoded, 100000u);
    EXPECT_LE(encoded, 176400u);

    // The removed encoder is no longer fed; closing it gives out what it
    // still held, to the same sink.
    auto removed = pipeline.InstallEncoder(nullptr);
    ASSERT_NE(removed, nullptr);
    RunOneSecond();
    EXPECT_EQ(SinkBytes(), encoded);
    removed->Close();
    EXPECT_GE(SinkBytes(), encoded);

    auto capture = pipeline.InstallCapture(nullptr);
    ASSERT_NE(capture, nullptr);
    EXPECT_TRUE(capture->Active());  // the taker stops it
    EXPECT_EQ(pipeline.Capture(), nullptr);
}

// Counts the blocks and bytes that reach it, on the processing thread.
struct CountingStage : audio::IAudioStage {
    std::atomic<int> blocks{0};
    std::atomic<size_t> bytes{0};
    void Process(uint8_t* data, uint32_t& size, const Next& next) override {
        ++blocks;
        bytes += size;
        next(data, size);
    }
};

// A stage added to the row sees every block on its way to the encoder, and
// the encoder still gets them all.
TEST_F(SendPipelineTest, AnAddedStageSeesEveryBlockTheEncoderIsGiven) {
    CountingStage counting;
    pipeline.AddStageBeforeEncoder(counting);
    pipeline.InstallCapture(StartedTone());
    pipeline.InstallEncoder(OpenedPcmEncoder());
    RunOneSecond();
    pipeline.InstallEncoder(nullptr)->Close();  // gives out what it still held

    EXPECT_GE(counting.blocks.load(), 10);
    EXPECT_EQ(SinkBytes(), counting.bytes.load());  // PCM: what goes in comes out
}

TEST_F(SendPipelineTest, StagesSwapWhileTheProcessingThreadRunsPasses) {
    std::atomic<bool> stop{false};
    std::thread processing([&] {
        while (!stop) {
            pipeline.Pass();
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 20; ++round) {
        pipeline.InstallCapture(StartedTone());
        pipeline.InstallEncoder(OpenedPcmEncoder());
        pipeline.SetCaptureBlockSize(2048 * (1 + round % 2));
        // The new stages are run: encoded audio arrives.
        const size_t before = SinkBytes();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (SinkBytes() == before && std::chrono::steady_clock::now() < deadline) {
            clock.Advance(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GT(SinkBytes(), before) << "round " << round;
        if (auto encoder = pipeline.InstallEncoder(nullptr)) {
            encoder->Close();
        }
        if (auto capture = pipeline.InstallCapture(nullptr)) {
            capture->Stop();
        }
    }
    stop = true;
    processing.join();
}

// The virtual tone's buffers of 4096 bytes (1024 frames) fall due 23.2 ms
// apart: the thread sleeps to the millisecond each is finished, never longer
// than the bound.
TEST_F(SendPipelineTest, TheProcessingThreadWaitsUntilTheCapturesNextBufferIsDue) {
    EXPECT_EQ(pipeline.NextWaitMs(100), 100);  // no capture
    pipeline.InstallCapture(StartedTone());
    pipeline.Pass();  // queues the buffers
    EXPECT_EQ(pipeline.NextWaitMs(100), 24);
    EXPECT_EQ(pipeline.NextWaitMs(10), 10);
    clock.Advance(24);
    EXPECT_EQ(pipeline.NextWaitMs(100), 0);
    pipeline.Pass();
    EXPECT_EQ(pipeline.NextWaitMs(100), 47 - 24);  // 2048 frames are due at 47 ms
}

TEST_F(SendPipelineTest, TheInstalledCapturesDeviceWakesTheProcessingThread) {
    audio::testing::FakeWaveBackend device;
    device.inputs = {audio::testing::UsableDevice(1, "Line in")};
    auto capture = std::make_unique<TWaveCapture>(device);
    ASSERT_EQ(capture->Start(), 0);
    pipeline.InstallCapture(std::move(capture));
    EXPECT_TRUE(pipeline.WaitForWork(0));  // a new capture ends the wait under way
    ASSERT_NE(device.signal, nullptr);
    EXPECT_FALSE(pipeline.WaitForWork(1));
    device.signal->Raise();  // as from the device's audio thread
    EXPECT_TRUE(pipeline.WaitForWork(600000));
    device.msUntilNextBuffer = 7;
    EXPECT_EQ(pipeline.NextWaitMs(100), 7);

    auto removed = pipeline.InstallCapture(nullptr);
    EXPECT_EQ(device.signal, nullptr);  // the removed capture no longer wakes it
    removed->Stop();
}

// The fallback in the pipeline: the stream's PCM (a PCM encoder passes it
// through) is kept and judged in tenths of a second by its peak.
struct SendPipelineFallbackTest : ::testing::Test {
    enum Heard { Quiet, Tone, Fallback };

    common::TVirtualClock clock;
    audio::TVirtualBackend backend{clock, {}};
    audio::testing::FakeWaveBackend device;  // a capture the test records for
    audio::TPluginHost plugins;
    brivanta::test::TempDir dir;
    std::vector<uint8_t> pcm;  // the processing thread's: these tests run passes themselves
    std::vector<TInputChange> changes;
    TSendPipeline pipeline{
        plugins, clock,
        [this](const uint8_t* data, uint32_t size) { pcm.insert(pcm.end(), data, data + size); },
        [this](const TInputChange& change) { changes.push_back(change); }};

    SendPipelineFallbackTest() {
        plugins.InitPlugins();
        pipeline.InstallEncoder(SendPipelineTest::OpenedPcmEncoder());
    }

    std::unique_ptr<TWaveCapture> Started(const std::string& device) {
        auto capture = std::make_unique<TWaveCapture>(backend);
        capture->SelectDevice(capture->IndexOfDevice(device));
        EXPECT_EQ(capture->Start(), 0);
        return capture;
    }
    void SwapCapture(const std::string& device) {
        if (auto old = pipeline.InstallCapture(Started(device))) {
            old->Stop();
        }
    }
    void InstallFallback() {
        const std::string path = dir.Path("fallback.wav");
        test::WriteFallbackWav(path);
        auto source = std::make_unique<audio::TFallbackSource>();
        std::string error;
        ASSERT_TRUE(source->Open(path, common::MakePcmFormat(44100, 2, 16), error)) << error;
        pipeline.InstallFallback(std::move(source));
    }
    void RunMs(int ms) {
        for (int i = 0; i < ms / 10; ++i) {
            clock.Advance(10);
            pipeline.Pass();
        }
    }
    // The stream's tenths of a second, each judged by its peak.
    std::vector<Heard> Tenths() const {
        constexpr size_t kTenth = 17640;
        std::vector<Heard> heard;
        for (size_t at = 0; at + kTenth <= pcm.size(); at += kTenth) {
            const double db = audio::SilenceLevelDb(
                audio::SilencePeak(pcm.data() + at, static_cast<int32_t>(kTenth), 16));
            heard.push_back(db < -50 ? Quiet : db < -8 ? Tone : Fallback);
        }
        return heard;
    }
    // The runs of what was heard, as (what, tenths); a single tenth between
    // two runs holds a switch's cross-fade and counts to neither.
    std::vector<std::pair<Heard, int>> Runs() const {
        std::vector<std::pair<Heard, int>> runs;
        for (Heard h : Tenths()) {
            if (runs.empty() || runs.back().first != h) {
                runs.emplace_back(h, 0);
            }
            ++runs.back().second;
        }
        for (size_t i = 1; i + 1 < runs.size(); ++i) {
            if (runs[i].second == 1) {
                runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
                if (runs[i - 1].first == runs[i].first) {
                    runs[i - 1].second += runs[i].second;
                    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
                }
                --i;
            }
        }
        return runs;
    }
    // The sample at a byte offset of the stream (its left channel).
    int Sample(size_t at) const {
        int16_t value = 0;
        std::memcpy(&value, pcm.data() + at, 2);
        return value;
    }
};

// Silence for the silence time brings the fallback within a capture block;
// the tone takes the stream back after the return time; the stream's PCM
// runs on without a gap across both switches.
TEST_F(SendPipelineFallbackTest, SilenceBringsTheFallbackAndSoundForTheReturnTimeEndsIt) {
    pipeline.SetupSwitch(true, 2, -50, 3);
    InstallFallback();
    pipeline.InstallCapture(Started("Virtual silence"));
    RunMs(1900);
    EXPECT_TRUE(changes.empty());
    RunMs(200);
    const std::vector<TInputChange> on = {
        {TInputChange::Silent, "input below -50 dB for 2 s"},
        {TInputChange::FallbackOn, "input silent for 2 s (below -50 dB)"}};
    EXPECT_EQ(changes, on);

    SwapCapture("Virtual tone");
    RunMs(2900);
    EXPECT_EQ(changes, on);  // not back before the return time
    RunMs(200);
    std::vector<TInputChange> off = on;
    off.push_back({TInputChange::Sound, "input above -50 dB for 3 s"});
    off.push_back({TInputChange::FallbackOff, "input back (input above -50 dB for 3 s)"});
    EXPECT_EQ(changes, off);
    RunMs(1000);

    const std::vector<std::pair<Heard, int>> runs = Runs();
    ASSERT_EQ(runs.size(), 3u) << ::testing::PrintToString(Tenths());
    EXPECT_EQ(runs[0].first, Quiet);
    EXPECT_EQ(runs[1].first, Fallback);
    EXPECT_EQ(runs[2].first, Tone);
    EXPECT_NEAR(runs[0].second, 20, 1);
    EXPECT_NEAR(runs[1].second, 31, 2);  // 2.0 s to 3 s after the tone began at 2.1 s
    // The fallback fades in over its first block (1024 frames), no click.
    size_t first = 0;
    while (first < pcm.size() && Sample(first) == 0) {
        first += 4;
    }
    ASSERT_LT(first + 4096, pcm.size());
    EXPECT_LT(std::abs(Sample(first)), 200);
    EXPECT_LT(std::abs(Sample(first + 2048)), test::kFallbackPeak * 0.6);
    EXPECT_EQ(std::abs(Sample(first + 4096 + 400)), test::kFallbackPeak);
    // No gap and nothing twice: the stream is as long as the capture ran.
    EXPECT_NEAR(static_cast<double>(pcm.size()), 6.2 * 176400, 0.1 * 176400);
}

// Without a capture the fallback plays at once, made at the clock's pace
// (the last second made up first); a capture that comes takes the stream
// back once it has been above the level for the return time.
TEST_F(SendPipelineFallbackTest, WithoutACaptureTheFallbackPlaysAtTheClocksPace) {
    pipeline.SetupSwitch(true, 10, -50, 3);
    InstallFallback();
    RunMs(10);
    ASSERT_EQ(changes,
              (std::vector<TInputChange>{{TInputChange::FallbackOn, "input device lost"}}));
    RunMs(1990);
    // One second made up, two at the pace; what the encoder holds is less than a block.
    EXPECT_NEAR(static_cast<double>(pcm.size()), 3 * 176400, 8192);

    SwapCapture("Virtual tone");
    RunMs(2900);
    EXPECT_EQ(changes.size(), 1u);
    RunMs(200);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1],
              (TInputChange{TInputChange::FallbackOff, "input back (input above -50 dB for 3 s)"}));
    RunMs(1000);
    const std::vector<std::pair<Heard, int>> runs = Runs();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0].first, Fallback);
    EXPECT_EQ(runs.back().first, Tone);
}

// A capture that stops delivering is told once; with a fallback ready the
// stream goes on with it at once, paced by the clock.
TEST_F(SendPipelineFallbackTest, ACaptureThatStopsDeliveringIsToldOnceAndTheFallbackFillsIn) {
    device.inputs = {audio::testing::UsableDevice(1, "Line in")};
    auto capture = std::make_unique<TWaveCapture>(device);
    capture->BlockSize = 4096;
    ASSERT_EQ(capture->Start(), 0);
    pipeline.InstallCapture(std::move(capture));
    pipeline.SetupSwitch(true, 10, -50, 3);
    InstallFallback();
    pipeline.Pass();  // queues the buffers
    for (int i = 0; i < 5; ++i) {
        device.RecordNext(std::vector<uint8_t>(4096, 0x10));
        RunMs(20);
    }
    RunMs(980);  // the last block came at 90 ms
    EXPECT_TRUE(changes.empty());
    const size_t beforeStall = pcm.size();
    RunMs(30);
    const std::vector<TInputChange> stopped = {
        {TInputChange::CaptureStopped, "the input device stopped delivering for 1 s"},
        {TInputChange::FallbackOn, "input device lost"}};
    EXPECT_EQ(changes, stopped);
    RunMs(1000);
    EXPECT_EQ(changes, stopped);  // told once
    // The stall's second made up, and one more at the pace.
    EXPECT_NEAR(static_cast<double>(pcm.size() - beforeStall), 2 * 176400, 8192);

    device.RecordNext(std::vector<uint8_t>(4096, 0x10));
    RunMs(20);
    EXPECT_EQ(changes, stopped);  // the fallback plays on until sound has lasted
    RunMs(1100);
    EXPECT_EQ(changes.size(), 3u);  // stopped again: told again
    EXPECT_EQ(changes.back().kind, TInputChange::CaptureStopped);
}

// Without a fallback set nothing is watched or replaced, and the switch
// tells nothing; a stopped capture is still told.
TEST_F(SendPipelineFallbackTest, WithoutAFallbackSetTheCaptureIsOnlyWatchedForStopping) {
    InstallFallback();  // a source without the switch's watch is never played
    pipeline.InstallCapture(Started("Virtual silence"));
    RunMs(15000);
    EXPECT_TRUE(changes.empty());
    for (Heard h : Tenths()) {
        ASSERT_EQ(h, Quiet);
    }
}

// The input is watched while a stream runs: a stop ends the silence and the
// fallback told, and a new stream starts the watch afresh.
TEST_F(SendPipelineFallbackTest, StoppingTheStreamEndsWhatTheSwitchTold) {
    pipeline.SetupSwitch(true, 1, -50, 3);
    InstallFallback();
    pipeline.InstallCapture(Started("Virtual silence"));
    RunMs(1100);
    ASSERT_EQ(changes.size(), 2u);
    pipeline.InstallEncoder(nullptr)->Close();
    EXPECT_EQ(changes, (std::vector<TInputChange>{
                           {TInputChange::Silent, "input below -50 dB for 1 s"},
                           {TInputChange::FallbackOn, "input silent for 1 s (below -50 dB)"},
                           {TInputChange::Sound, "the stream was stopped"},
                           {TInputChange::FallbackOff, "the stream was stopped"}}));
    RunMs(3000);
    EXPECT_EQ(changes.size(), 4u);  // nothing is watched without a stream
    pipeline.InstallEncoder(SendPipelineTest::OpenedPcmEncoder());
    RunMs(900);
    EXPECT_EQ(changes.size(), 4u);
    RunMs(200);
    EXPECT_EQ(changes.size(), 6u);
}

// A fallback that fails while it plays is dropped: the stream goes back to
// the capture, told with the reason.
TEST_F(SendPipelineFallbackTest, RemovingTheFallbackTakesTheStreamBackToTheCapture) {
    pipeline.SetupSwitch(true, 1, -50, 3);
    InstallFallback();
    pipeline.InstallCapture(Started("Virtual silence"));
    RunMs(1100);
    ASSERT_EQ(changes.size(), 2u);
    pipeline.InstallFallback(nullptr);
    EXPECT_FALSE(pipeline.FallbackReady());
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2], (TInputChange{TInputChange::FallbackOff, "the fallback was removed"}));
    const size_t before = pcm.size();
    RunMs(1000);
    EXPECT_GT(pcm.size(), before);
    EXPECT_EQ(Tenths().back(), Quiet);
}

}  // namespace
}  // namespace brivanta::server
