/*
 * Exercises TWaveCapture against a fake wave backend that logs each call and hands out buffers,
 * and against a virtual backend paced by a virtual clock. The fixture gives the fake two usable
 * devices. MakeCapture wires a log sink and an OnData handler that copies every delivered block
 * into `delivered`. Start queries the format, then opens and starts the device, but queues no
 * buffer. The first Poll queues the buffers. After that, each RecordNext on the fake fills the
 * next held buffer, and the following Poll delivers it, measures its peaks and queues a
 * replacement. Stop resets and closes the device.
 */
#include "server/capture/WaveCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "audio/BufferSignal.h"
#include "audio/DeviceFake.h"
#include "audio/VirtualDevices.h"
#include "common/Clock.h"
#include "server/AllocationCounter.h"

namespace brivanta::server {
namespace {

using audio::testing::FakeWaveBackend;
using audio::testing::UsableDevice;
using ::testing::ElementsAre;

// Packs (left, right) pairs as 16-bit samples in host byte order, four bytes per frame, so two
// frames fill one 8-byte block.
std::vector<uint8_t> Frames16(const std::vector<std::pair<int16_t, int16_t>>& frames) {
    std::vector<uint8_t> bytes(frames.size() * 4);
    for (size_t i = 0; i < frames.size(); ++i) {
        std::memcpy(&bytes[i * 4], &frames[i].first, 2);
        std::memcpy(&bytes[i * 4 + 2], &frames[i].second, 2);
    }
    return bytes;
}

// A copy of one block as OnData saw it, so the bytes survive the capture reusing the buffer.
struct Delivered {
    std::vector<uint8_t> data;
};

struct WaveCaptureTest : ::testing::Test {
    FakeWaveBackend backend;
    std::vector<Delivered> delivered;
    std::vector<std::string> logLines;

    // Device ids 7 and 9 differ from list positions 0 and 1, which lets tests tell an id from an
    // index.
    WaveCaptureTest() { backend.inputs = {UsableDevice(7, "Line in"), UsableDevice(9, "Mic")}; }

    std::unique_ptr<TWaveCapture> MakeCapture() {
        auto capture = std::make_unique<TWaveCapture>(
            backend, [this](const std::string& line) { logLines.push_back(line); });
        // The handler receives the size by reference; later tests replace OnData to shrink or grow
        // it.
        capture->OnData = [this](TWaveCapture&, uint8_t* data, int32_t& size) {
            delivered.push_back({std::vector<uint8_t>(data, data + size)});
        };
        return capture;
    }
};

TEST_F(WaveCaptureTest, ListsOnlyCdCapableDevicesWithTrimmedWholeNames) {
    // The third field false marks a device that lacks the capability and must be dropped; names
    // are trimmed but never cut short.
    backend.inputs = {
        UsableDevice(3, "  Line in  "),
        {4, "Mono only", false},
        UsableDevice(8, "A device name that is much longer than thirty-two"),
    };
    TWaveCapture capture(backend);
    ASSERT_EQ(capture.DeviceCount(), 2);
    EXPECT_EQ(capture.DeviceName(0), "Line in");
    EXPECT_EQ(capture.DeviceName(1), "A device name that is much longer than thirty-two");
    // Indexes outside 0..DeviceCount()-1 yield an empty name rather than failing.
    EXPECT_EQ(capture.DeviceName(2), "");
    EXPECT_EQ(capture.DeviceName(-1), "");
    EXPECT_EQ(capture.DeviceIndex(), 0);

    // Out-of-range selections leave the previous choice (1) in place.
    capture.SelectDevice(1);
    capture.SelectDevice(2);  // outside: ignored
    capture.SelectDevice(-1);
    EXPECT_EQ(capture.DeviceIndex(), 1);
    ASSERT_EQ(capture.Start(), 0);
    // List position 1 holds the device whose id is 8, and Start opens it by that id.
    EXPECT_EQ(backend.lastDeviceId, 8);  // the device number, not the list position
}

TEST_F(WaveCaptureTest, WithoutDevicesThereIsNoSelectionAndStartRefuses) {
    // With only an incapable device the list is empty, the index is -1, and Start refuses before
    // any backend call.
    backend.inputs = {{1, "Mono only", false}};
    TWaveCapture capture(backend);
    EXPECT_EQ(capture.DeviceCount(), 0);
    EXPECT_EQ(capture.DeviceIndex(), -1);
    EXPECT_EQ(capture.Start(), -1);
    EXPECT_TRUE(backend.calls.empty());
}

// The queue holds bytes / BlockSize + 1 buffers. For example, 44100 / 4096 = 10 gives 11, 176400 /
// 2048 = 86 gives 87, and 0 bytes still gives 1.
TEST_F(WaveCaptureTest, QueueLengthIsBytesDivBlockSizePlusOne) {
    TWaveCapture capture(backend);
    EXPECT_EQ(capture.BlockSize, 4096);
    EXPECT_EQ(capture.BlockCount(), 11);  // Create uses 44100 bytes
    struct Case {
        int32_t blockSize;
        int32_t bytes;
        int32_t count;
    };
    for (const Case& c : {Case{4096, 44100, 11}, Case{2048, 176400, 87}, Case{4096, 352800, 87},
                          Case{8192, 0, 1}, Case{1024, 1024, 2}}) {
        capture.BlockSize = c.blockSize;
        capture.SetQueueLength(c.bytes);
        EXPECT_EQ(capture.BlockCount(), c.count) << c.blockSize << " " << c.bytes;
    }
    // The previous case left 1024 / 1024 + 1 = 2, and a zero block size keeps that count.
    capture.BlockSize = 0;  // no division by zero: the count stays
    capture.SetQueueLength(1000);
    EXPECT_EQ(capture.BlockCount(), 2);
}

TEST_F(WaveCaptureTest, StartQueriesTheFormatFirstThenOpensAndStartsWithNoBufferQueued) {
    auto capture = MakeCapture();
    capture->SamplesPerSec = 32000;
    capture->Mono = 1;
    ASSERT_EQ(capture->Start(), 0);
    EXPECT_THAT(backend.calls, ElementsAre("query", "open", "start"));
    // At 32000 Hz, mono and 16 bits, one frame is 2 bytes, so the byte rate is 32000 * 2 = 64000.
    EXPECT_EQ(backend.lastFormat, common::MakePcmFormat(32000, 1, 16));
    EXPECT_EQ(backend.lastFormat.nBlockAlign, 2);
    EXPECT_EQ(backend.lastFormat.nAvgBytesPerSec, 64000u);
    EXPECT_TRUE(capture->Active());
    // Buffers are queued by the first Poll, not by Start.
    EXPECT_TRUE(backend.held.empty());
    EXPECT_EQ(capture->Start(), -1);  // already active
}

TEST_F(WaveCaptureTest, StartFailuresReturnTheDeviceCodeAndLeaveTheDeviceClosed) {
    struct Case {
        int query, open, start;
        int result;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {32, 0, 0, 32, {"query"}},
        {0, 4, 0, 4, {"query", "open"}},
        {0, 0, -9999, -9999, {"query", "open", "start", "close"}},
    };
    for (const Case& c : cases) {
        backend.calls.clear();
        backend.queryResult = c.query;
        backend.openResult = c.open;
        backend.startResult = c.start;
        auto capture = MakeCapture();
        EXPECT_EQ(capture->Start(), c.result);
        EXPECT_FALSE(capture->Active());
        EXPECT_FALSE(backend.open);
        EXPECT_EQ(backend.calls, c.calls);
        capture->Poll();  // inactive: nothing happens
        EXPECT_TRUE(delivered.empty());
    }
    backend.calls.clear();
    backend.startResult = 0;
    auto capture = MakeCapture();
    // A zero block size makes Start return -1 before the backend is touched.
    capture->BlockSize = 0;
    EXPECT_EQ(capture->Start(), -1);
    EXPECT_TRUE(backend.calls.empty());
}

TEST_F(WaveCaptureTest, PollDeliversFilledBuffersInRecordingOrderAndRefills) {
    auto capture = MakeCapture();
    capture->BlockSize = 8;
    // 24 / 8 + 1 = 4 buffers of 8 bytes each.
    capture->SetQueueLength(24);  // 4 buffers
    ASSERT_EQ(capture->Start(), 0);
    capture->Poll();
    ASSERT_EQ(backend.held.size(), 4u);
    for (audio::TWaveBuffer* buffer : backend.held) {
        EXPECT_EQ(buffer->data, std::vector<uint8_t>(8, 0));
    }
    EXPECT_TRUE(delivered.empty());

    backend.RecordNext(1);
    // The short recording is delivered at its recorded length of 4 bytes, not the 8-byte block
    // size.
    backend.RecordNext(std::vector<uint8_t>{2, 2, 2, 2});  // a short recording
    backend.RecordNext(3);
    capture->Poll();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].data, std::vector<uint8_t>(8, 1));
    EXPECT_EQ(delivered[1].data, std::vector<uint8_t>(4, 2));
    EXPECT_EQ(delivered[2].data, std::vector<uint8_t>(8, 3));
    EXPECT_EQ(capture->QueueLength(), 4);
    EXPECT_EQ(backend.held.size(), 4u);
    // 4 buffers queued at first plus 3 replacements give 7 handed over, while 4 are still held.
    EXPECT_EQ(backend.handedOver.size(), 7u);

    capture->Poll();  // nothing new
    EXPECT_EQ(delivered.size(), 3u);
}

// A peak is the largest absolute sample, except that a negative sample counts one less: -200 gives
// 199 and -32768 gives 32767. The level is 20 * log10(peak / 32768), or -90.3 when there is no
// peak.
TEST_F(WaveCaptureTest, PeaksFollowTheBlocksOfTheLatestDeliveringPoll) {
    auto capture = MakeCapture();
    capture->BlockSize = 8;
    ASSERT_EQ(capture->Start(), 0);
    capture->Poll();
    EXPECT_DOUBLE_EQ(capture->LevelLeftDb(), -90.3);  // nothing measured yet

    backend.RecordNext(Frames16({{100, -200}, {-300, 50}}));
    backend.RecordNext(Frames16({{1000, 10}, {0, 0}}));
    // Left: block one reaches 299 (from -300) and block two 1000, so 1000 wins; right stays at 199
    // from -200.
    capture->Poll();  // the second block raises left only
    EXPECT_EQ(capture->PeakLeft(), 1000);
    EXPECT_EQ(capture->PeakRight(), 199);

    capture->Poll();  // no data: unchanged
    EXPECT_EQ(capture->PeakLeft(), 1000);

    backend.RecordNext(Frames16({{-32768, 0}, {0, 0}}));
    // The peaks restart with each poll that delivers data, so the right channel falls to 0 and
    // reads -90.3 dB.
    capture->Poll();  // a new poll starts afresh
    EXPECT_EQ(capture->PeakLeft(), 32767);
    EXPECT_EQ(capture->PeakRight(), 0);
    EXPECT_DOUBLE_EQ(capture->LevelLeftDb(), 20.0 * std::log10(32767.0 / 32768.0));
    EXPECT_DOUBLE_EQ(capture->LevelRightDb(), -90.3);

    EXPECT_EQ(capture->Stop(), 0);
    // Stop clears the peaks as well.
    EXPECT_EQ(capture->PeakLeft(), 0);
}

TEST_F(WaveCaptureTest, PeaksUseTheSizeTheHandlerLeftAndMonoUsesTheLargerSide) {
    auto capture = MakeCapture();
    capture->BlockSize = 8;
    capture->Mono = 1;
    // Cutting 4 bytes leaves only the first frame {10, -5000} to be measured, so the louder 32000
    // frame is ignored.
    capture->OnData = [](TWaveCapture&, uint8_t*, int32_t& size) { size -= 4; };
    ASSERT_EQ(capture->Start(), 0);
    capture->Poll();
    // Mono samples alternate: the loud one sits in the second position; the
    // last frame, cut off by the handler, is louder still.
    backend.RecordNext(Frames16({{10, -5000}, {32000, 32000}}));
    capture->Poll();
    // In mono both peaks take the larger of the measured samples: -5000 counts as 4999.
    EXPECT_EQ(capture->PeakLeft(), 4999);
    EXPECT_EQ(capture->PeakRight(), 4999);

    capture->OnData = [](TWaveCapture&, uint8_t*, int32_t& size) { size = 1000; };
    backend.RecordNext(Frames16({{7, 8}, {9, 6}}));
    // The size of 1000 is clamped to the 8 recorded bytes, whose mono samples 7, 8, 9 and 6 peak
    // at 9.
    capture->Poll();  // a handler cannot make the block longer than recorded
    EXPECT_EQ(capture->PeakLeft(), 9);
}

// 8-bit samples are unsigned and centred on 128. Left: 128 gives 0 and 200 gives 72. Right: 0
// becomes -128, which counts as 127, and 127 becomes -1, which counts as 0.
TEST_F(WaveCaptureTest, EightBitPeaksAndLevels) {
    auto capture = MakeCapture();
    capture->BitsPerSample = 8;
    capture->BlockSize = 4;
    ASSERT_EQ(capture->Start(), 0);
    EXPECT_EQ(backend.lastFormat, common::MakePcmFormat(44100, 2, 8));
    capture->Poll();
    backend.RecordNext(std::vector<uint8_t>{128, 0, 200, 127});
    capture->Poll();
    EXPECT_EQ(capture->PeakLeft(), 72);
    EXPECT_EQ(capture->PeakRight(), 127);
    EXPECT_DOUBLE_EQ(capture->LevelLeftDb(), 20.0 * std::log10(72.0 / 128.0));
}

TEST_F(WaveCaptureTest, StopDiscardsUndeliveredDataAndClosesTheDevice) {
    auto capture = MakeCapture();
    EXPECT_EQ(capture->Stop(), 0);  // inactive: nothing happens
    EXPECT_TRUE(backend.calls.empty());

    ASSERT_EQ(capture->Start(), 0);
    capture->Poll();
    backend.RecordNext(5);
    // The block recorded with 5 is never handed to OnData; Stop resets and closes the device, and
    // the queue drops to 0.
    EXPECT_EQ(capture->Stop(), 0);
    EXPECT_THAT(backend.calls, ElementsAre("query", "open", "start", "reset", "close"));
    EXPECT_FALSE(capture->Active());
    EXPECT_EQ(capture->QueueLength(), 0);
    capture->Poll();
    EXPECT_TRUE(delivered.empty());
}

TEST_F(WaveCaptureTest, NewBlockSizeAppliesToTheBuffersQueuedFromThenOn) {
    auto capture = MakeCapture();
    capture->BlockSize = 8;
    capture->SetQueueLength(8);  // 2 buffers
    ASSERT_EQ(capture->Start(), 0);
    capture->Poll();
    // The new size only affects buffers queued from now on: the buffer still held keeps 8 bytes
    // and its replacement gets 16. BlockCount stays 2 because it changes only through
    // SetQueueLength.
    capture->BlockSize = 16;
    backend.RecordNext(1);
    capture->Poll();
    ASSERT_EQ(backend.held.size(), 2u);
    EXPECT_EQ(backend.held[0]->data.size(), 8u);
    EXPECT_EQ(backend.held[1]->data.size(), 16u);
    EXPECT_EQ(capture->BlockCount(), 2);

    // With a zero block size the delivered buffer is not replaced, so the queue shrinks from 2 to
    // 1.
    capture->BlockSize = 0;  // nonsense: nothing is queued, nothing breaks
    backend.RecordNext(2);
    capture->Poll();
    EXPECT_EQ(capture->QueueLength(), 1);
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(WaveCaptureTest, RefusedBufferStopsTheRefillUntilTheNextPoll) {
    auto capture = MakeCapture();
    ASSERT_EQ(capture->Start(), 0);
    // The fake accepts three buffers and then refuses with code 7, so the refill stops at 3 and
    // the next Poll tops the queue up.
    backend.acceptsLeft = 3;
    backend.addResult = 7;
    capture->Poll();
    EXPECT_EQ(capture->QueueLength(), 3);
    backend.acceptsLeft = 100;
    capture->Poll();
    EXPECT_EQ(capture->QueueLength(), capture->BlockCount());
}

TEST_F(WaveCaptureTest, HandlerFailureEndsThePollAndLaterBuffersStayQueued) {
    auto capture = MakeCapture();
    capture->BlockSize = 4;
    int calls = 0;
    // Inside the handler Busy() is true and a nested Poll does nothing; the exception ends the
    // poll and is logged with its message.
    capture->OnData = [&](TWaveCapture& sender, uint8_t*, int32_t&) {
        ++calls;
        sender.Poll();  // re-entry is refused
        EXPECT_TRUE(sender.Busy());
        throw std::runtime_error("plug-in crashed");
    };
    ASSERT_EQ(capture->Start(), 0);
    capture->Poll();
    backend.RecordNext(1);
    backend.RecordNext(2);
    capture->Poll();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(capture->Busy());
    EXPECT_THAT(logLines, ElementsAre("Capture poll failed: plug-in crashed"));
    // After the failure no refill happens, and the second recorded block is not delivered in this
    // poll.
    EXPECT_EQ(capture->QueueLength(), capture->BlockCount() - 2);  // no refill after the failure

    // With no handler the next Poll completes and refills the queue to BlockCount().
    capture->OnData = nullptr;
    capture->Poll();
    EXPECT_EQ(capture->QueueLength(), capture->BlockCount());
}

TEST_F(WaveCaptureTest, HandlerMayStopTheCapture) {
    auto capture = MakeCapture();
    capture->BlockSize = 4;
    int calls = 0;
    // Stopping from inside the handler ends the poll, so the second recorded block is never
    // delivered.
    capture->OnData = [&](TWaveCapture& sender, uint8_t*, int32_t&) {
        ++calls;
        sender.Stop();
    };
    ASSERT_EQ(capture->Start(), 0);
    capture->Poll();
    backend.RecordNext(1);
    backend.RecordNext(2);
    capture->Poll();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(capture->Active());
    EXPECT_FALSE(backend.open);
}

TEST_F(WaveCaptureTest, TheDeviceGetsTheBufferSignalAndTellsWhenItsNextBufferIsDue) {
    auto capture = MakeCapture();
    backend.msUntilNextBuffer = 17;
    // Without an active stream the wait is kNotKnown even though the fake would answer 17.
    EXPECT_EQ(capture->MsUntilNextBuffer(), TWaveCapture::kNotKnown);  // inactive
    audio::TBufferSignal first;
    // A signal set before Start reaches the stream when it opens; one set later is passed on at
    // once.
    capture->SetBufferSignal(&first);
    ASSERT_EQ(capture->Start(), 0);
    EXPECT_EQ(backend.signal, &first);  // handed to the stream at the start
    EXPECT_EQ(capture->MsUntilNextBuffer(), 17);
    audio::TBufferSignal second;
    capture->SetBufferSignal(&second);
    EXPECT_EQ(backend.signal, &second);  // and to the stream already running
    capture->Stop();
    EXPECT_EQ(capture->MsUntilNextBuffer(), TWaveCapture::kNotKnown);
}

// The real path: the virtual tone through the capture, on a virtual clock.
TEST(WCaptureVirtualTest, CapturesTheVirtualToneAtOneKilohertzAndMinusTwelveDbfs) {
    // The virtual backend offers a single device, "Virtual tone", and produces sound as the clock
    // advances.
    common::TVirtualClock clock;
    audio::TVirtualBackend backend(clock, audio::TVirtualDeviceConfig{});
    TWaveCapture capture(backend);
    ASSERT_EQ(capture.DeviceName(0), "Virtual tone");
    std::vector<int16_t> samples;
    capture.OnData = [&](TWaveCapture&, uint8_t* data, int32_t& size) {
        const size_t first = samples.size();
        // Each delivered block holds size / 2 16-bit samples, which are appended in order.
        samples.resize(first + size / 2);
        std::memcpy(&samples[first], data, size);
    };
    ASSERT_EQ(capture.Start(), 0);
    double lowestLeft = 0;
    double highestLeft = -100;
    for (int ms = 0; ms < 2000; ms += 10) {
        capture.Poll();
        clock.Advance(10);
        // A zero peak means this poll delivered nothing, so only polls with data count toward the
        // level range.
        if (capture.PeakLeft() > 0) {
            lowestLeft = std::min(lowestLeft, capture.LevelLeftDb());
            highestLeft = std::max(highestLeft, capture.LevelLeftDb());
            EXPECT_EQ(capture.PeakLeft(), capture.PeakRight());
        }
    }
    capture.Poll();
    // Two seconds of stereo, less the block still being recorded.
    ASSERT_GE(samples.size(), 2u * (88200 - 1024));
    EXPECT_NEAR(highestLeft, -12.0, 0.05);
    EXPECT_NEAR(lowestLeft, -12.0, 0.05);

    // One second of the left channel: 2000 zero crossings make 1 kHz.
    int crossings = 0;
    for (size_t frame = 1; frame < 44100; ++frame) {
        const int16_t before = samples[2 * (frame - 1)];
        const int16_t now = samples[2 * frame];
        // Samples sit at even indexes for left and odd for right. Each sign change counts once,
        // and a 1 kHz tone crosses zero twice per cycle.
        crossings += (before < 0) != (now < 0) ? 1 : 0;
        // The right sample must equal the left one in every frame.
        EXPECT_EQ(samples[2 * frame], samples[2 * frame + 1]);
    }
    EXPECT_NEAR(crossings, 2000, 2);
    EXPECT_EQ(capture.DeviceCounters().overruns, 0u);
    EXPECT_EQ(capture.Stop(), 0);
}

// Once its buffers exist, the capture and the virtual device use them again:
// a poll allocates nothing per block.
TEST(WCaptureVirtualTest, SteadyCaptureAllocatesNothingPerBlock) {
    common::TVirtualClock clock;
    audio::TVirtualBackend backend(clock, audio::TVirtualDeviceConfig{});
    TWaveCapture capture(backend);
    int64_t captured = 0;
    capture.OnData = [&](TWaveCapture&, uint8_t*, int32_t& size) { captured += size; };
    ASSERT_EQ(capture.Start(), 0);
    const auto runFor = [&](int ms) {
        for (int t = 0; t < ms; t += 10) {
            capture.Poll();
            clock.Advance(10);
        }
    };
    // The first second lets the capture and the device create their buffers before allocations are
    // counted.
    runFor(1000);
    const int64_t before = captured;
    const uint64_t allocations = test::AllocationCount();
    runFor(5000);
    EXPECT_EQ(test::AllocationCount() - allocations, 0u);
    // 176400 bytes is one second of 44100 Hz 16-bit stereo, so five seconds must deliver more than
    // four seconds' worth.
    EXPECT_GT(captured - before, 4 * 176400);  // the blocks flowed meanwhile
}

}  // namespace
}  // namespace brivanta::server
