#include "server/capture/SendPipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "audio/DeviceFake.h"
#include "audio/VirtualDevices.h"
#include "common/Clock.h"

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
    common::VirtualClock clock;
    audio::VirtualBackend backend{clock, {}};
    audio::TPluginHost plugins;
    SinkRecord sink;
    TSendPipeline pipeline{plugins, [this](const uint8_t*, uint32_t size) {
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

}  // namespace
}  // namespace brivanta::server
