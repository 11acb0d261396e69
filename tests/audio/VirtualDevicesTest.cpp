/*
 * Tests TVirtualBackend, whose devices are timed by a virtual clock: a tone input, a silence input
 * and a null output, plus WAV-file input and output when their paths are configured. The fixture's
 * clock starts at 0 and moves only when a test advances it. A stream does its work when Pump is
 * called, so tests alternate Advance and Pump and then check IsFinished, buffer contents and the
 * overrun and underrun counters. Backend messages go to the fixture's log, and files a test makes
 * are deleted with the fixture. A skew in parts per million, read from the environment, speeds the
 * devices' rate up or slows it down.
 */
#include "audio/VirtualDevices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>

#include <unistd.h>

#include "audio/WavReader.h"
#include "audio/WavWriter.h"
#include "common/Clock.h"

namespace brivanta::audio {
namespace {

using ::testing::ElementsAre;

// Named with the process id so that parallel runs do not overwrite each other's files.
std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("brivanta_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

std::vector<std::string> Names(const std::vector<TWaveDeviceInfo>& devices) {
    std::vector<std::string> names;
    for (const TWaveDeviceInfo& device : devices) {
        // Every listed device must claim support for the CD format.
        EXPECT_TRUE(device.supportsCdFormat) << device.name;
        names.push_back(device.name);
    }
    return names;
}

std::vector<int16_t> Samples(const TWaveBuffer& buffer) {
    // Reads the filled part as 16-bit samples; an odd last byte is dropped.
    std::vector<int16_t> samples(buffer.bytesUsed / 2);
    std::memcpy(samples.data(), buffer.data.data(), samples.size() * 2);
    return samples;
}

void WriteWav(const std::string& path, uint32_t rate, int channels,
              const std::vector<int16_t>& samples) {
    TWavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Create(path, rate, channels, error)) << error;
    ASSERT_TRUE(writer.Append(samples.data(), samples.size()));
}

struct VirtualDevicesTest : ::testing::Test {
    // Virtual time in milliseconds, starting at 0; every backend made here reads it.
    common::TVirtualClock clock{0};
    std::vector<std::string> log;
    std::vector<std::string> cleanUp;

    // Removes the test's files even when an assertion ended the test early.
    ~VirtualDevicesTest() override {
        for (const std::string& path : cleanUp) {
            std::filesystem::remove(path);
        }
    }

    // An empty config gives only the fixed devices. Log lines are collected so the tests can check
    // them.
    std::unique_ptr<TVirtualBackend> MakeBackend(TVirtualDeviceConfig config = {}) {
        return std::make_unique<TVirtualBackend>(
            clock, std::move(config), [this](const std::string& line) { log.push_back(line); });
    }

    std::unique_ptr<IWaveStream> OpenStarted(IWaveBackend& backend, TWaveDirection direction,
                                             int32_t id, const common::TWaveFormatEx& format) {
        std::unique_ptr<IWaveStream> stream;
        EXPECT_EQ(backend.Open(direction, id, format, stream), 0);
        EXPECT_EQ(stream->Start(), 0);
        return stream;
    }

    // Records for the given time with the queue kept full of buffers of
    // frames frames, polling every 10 ms like the capture; the buffers filled.
    size_t RecordFor(IWaveStream& stream, int64_t ms, size_t frameBytes, size_t frames) {
        std::deque<std::unique_ptr<TWaveBuffer>> queue;
        size_t filled = 0;
        // Steps from 0 to ms inclusive in 10 ms steps and pumps at every step, so 10000 ms gives
        // 1001 pumps but only 10000 ms of clock.
        for (int64_t t = 0; t <= ms; t += 10) {
            stream.Pump();
            while (!queue.empty() && queue.front()->IsFinished()) {
                // Every finished buffer must be completely full.
                EXPECT_EQ(queue.front()->bytesUsed, frames * frameBytes);
                queue.pop_front();
                ++filled;
            }
            // Keeps four buffers queued, so the input never runs dry and never counts an overrun.
            while (queue.size() < 4) {
                queue.push_back(std::make_unique<TWaveBuffer>(frames * frameBytes));
                EXPECT_EQ(stream.AddBuffer(*queue.back()), 0);
            }
            if (t < ms) {
                clock.Advance(10);
            }
        }
        // Lets go of the buffers still queued before the deque frees them.
        stream.Reset();
        return filled;
    }
};

TEST_F(VirtualDevicesTest, ListsTheFixedDevicesAndTheFileDevicesWhenConfigured) {
    auto plain = MakeBackend();
    EXPECT_THAT(Names(plain->Devices(TWaveDirection::Input)),
                ElementsAre("Virtual tone", "Virtual silence"));
    EXPECT_THAT(Names(plain->Devices(TWaveDirection::Output)), ElementsAre("Virtual null output"));

    const std::string in = TempPath("list_in.wav");
    cleanUp.push_back(in);
    WriteWav(in, 44100, 2, {1, 2});
    // The fields are the input path, the output path and the skew in ppm. The output file need not
    // exist for its device to be listed.
    auto withFiles = MakeBackend({in, TempPath("list_out.wav"), 0.0});
    EXPECT_THAT(Names(withFiles->Devices(TWaveDirection::Input)),
                ElementsAre("Virtual tone", "Virtual silence", "Virtual WAV input"));
    EXPECT_THAT(Names(withFiles->Devices(TWaveDirection::Output)),
                ElementsAre("Virtual null output", "Virtual WAV output"));
    // A valid input file produces no message.
    EXPECT_TRUE(log.empty());
}

TEST_F(VirtualDevicesTest, WavInputThatIsNotPcmIsNotListedAndLoggedOnce) {
    const std::string bad = TempPath("bad.wav");
    cleanUp.push_back(bad);
    // A floating-point WAV file (format tag 3).
    const uint8_t header[] = {'R', 'I', 'F',  'F',  36,  0,   0,    0,    'W', 'A', 'V',
                              'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   3,   0,
                              1,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1, 2,   0,   4,
                              0,   32,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
    std::FILE* file = std::fopen(bad.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(header, 1, sizeof header, file);
    std::fclose(file);
    auto backend = MakeBackend({bad, "", 0.0});
    // The devices are listed twice, but the file's rejection is logged only the first time.
    EXPECT_EQ(backend->Devices(TWaveDirection::Input).size(), 2u);
    EXPECT_EQ(backend->Devices(TWaveDirection::Input).size(), 2u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], ::testing::EndsWith("not integer PCM audio"));
}

TEST_F(VirtualDevicesTest, FormatQueryAcceptsPcmOfEightOrSixteenBits) {
    auto backend = MakeBackend();
    struct Case {
        common::TWaveFormatEx format;
        int result;
    };
    // The CD format with its format tag changed to a value that is not PCM.
    common::TWaveFormatEx notPcm = kCdFormat;
    notPcm.wFormatTag = 2;
    // Accepted are 8- or 16-bit PCM at the rates and channel counts shown. Refused are 24 bits,
    // 4000 Hz, zero channels and a tag that is not PCM.
    const std::vector<Case> cases = {
        {kCdFormat, 0},
        {common::MakePcmFormat(48000, 1, 16), 0},
        {common::MakePcmFormat(22050, 2, 8), 0},
        {common::MakePcmFormat(44100, 2, 24), wave_error::kBadFormat},
        {common::MakePcmFormat(4000, 2, 16), wave_error::kBadFormat},
        {common::MakePcmFormat(44100, 0, 16), wave_error::kBadFormat},
        {notPcm, wave_error::kBadFormat},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backend->QueryFormat(TWaveDirection::Input, TVirtualBackend::kToneId, c.format),
                  c.result);
    }
    // No input device has id 9.
    EXPECT_EQ(backend->QueryFormat(TWaveDirection::Input, 9, kCdFormat), wave_error::kBadDeviceId);
    EXPECT_EQ(
        backend->QueryFormat(TWaveDirection::Output, TVirtualBackend::kWavOutputId, kCdFormat),
        wave_error::kBadDeviceId);  // no path configured
}

TEST_F(VirtualDevicesTest, InputDeliversTheNominalRateOfTheClock) {
    auto backend = MakeBackend();
    auto stream =
        OpenStarted(*backend, TWaveDirection::Input, TVirtualBackend::kSilenceId, kCdFormat);
    // Buffers of 10 ms: ten seconds of clock fill exactly a thousand.
    EXPECT_EQ(RecordFor(*stream, 10000, 4, 441), 1000u);
    // With four buffers always queued, the input never runs dry.
    EXPECT_EQ(stream->Counters().overruns, 0u);
}

TEST_F(VirtualDevicesTest, SkewFromTheEnvironmentMakesDevicesRunFastOrSlow) {
    ::setenv("BRIVANTA_DEVICE_SKEW_PPM", "1000", 1);
    auto fast = MakeBackend(TVirtualDeviceConfig::FromEnvironment({}));
    ::setenv("BRIVANTA_DEVICE_SKEW_PPM", "-1000", 1);
    auto slow = MakeBackend(TVirtualDeviceConfig::FromEnvironment({}));
    ::unsetenv("BRIVANTA_DEVICE_SKEW_PPM");

    // 0.1 % more (or fewer) samples per second of monotonic time: 441441 or
    // 440559 frames in ten seconds, 1001 or 999 buffers of 441 frames.
    auto fastInput = OpenStarted(*fast, TWaveDirection::Input, TVirtualBackend::kToneId, kCdFormat);
    EXPECT_EQ(RecordFor(*fastInput, 10000, 4, 441), 1001u);
    auto slowInput = OpenStarted(*slow, TWaveDirection::Input, TVirtualBackend::kToneId, kCdFormat);
    EXPECT_EQ(RecordFor(*slowInput, 10000, 4, 441), 999u);

    // The output side plays at the same skewed rate.
    auto output =
        OpenStarted(*fast, TWaveDirection::Output, TVirtualBackend::kNullOutputId, kCdFormat);
    // 1100 blocks of 10 ms are queued, more than ten seconds can play.
    std::vector<std::unique_ptr<TWaveBuffer>> blocks;
    for (int i = 0; i < 1100; ++i) {
        blocks.push_back(std::make_unique<TWaveBuffer>(441 * 4));
        blocks.back()->bytesUsed = 441 * 4;
        ASSERT_EQ(output->AddBuffer(*blocks.back()), 0);
    }
    // A single Pump after the whole ten seconds catches up on every block due in that time: 441441
    // frames, or 1001 blocks.
    clock.Advance(10000);
    output->Pump();
    size_t played = 0;
    for (const auto& block : blocks) {
        played += block->IsFinished() ? 1 : 0;
    }
    EXPECT_EQ(played, 1001u);
    // Lets go of the 99 blocks still queued before they are freed.
    output->Reset();
}

// The input tells when its front buffer falls due, so that its owner can
// sleep exactly until then: one millisecond earlier the buffer is not yet
// finished, at that millisecond it is, and the answer stays the same
// halfway there.
TEST_F(VirtualDevicesTest, InputTellsTheMillisecondItsNextBufferIsFinished) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
        uint16_t bits;
        double skewPpm;
        size_t frames;  // per buffer
    };
    // The cases are: no skew; +1000 ppm; a mono 8-bit stream running 5% slow with 441-frame
    // buffers; and 48 kHz, where 480 frames are exactly 10 ms.
    for (const Case& c : {Case{44100, 2, 16, 0, 1024}, Case{44100, 2, 16, 1000, 1024},
                          Case{32000, 1, 8, -50000, 441}, Case{48000, 2, 16, 0, 480}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
        auto backend = MakeBackend(TVirtualDeviceConfig{"", "", c.skewPpm});
        const common::TWaveFormatEx format = common::MakePcmFormat(c.rate, c.channels, c.bits);
        std::unique_ptr<IWaveStream> stream;
        ASSERT_EQ(backend->Open(TWaveDirection::Input, TVirtualBackend::kToneId, format, stream),
                  0);
        TWaveBuffer first(c.frames * format.nBlockAlign);
        TWaveBuffer second(c.frames * format.nBlockAlign);
        ASSERT_EQ(stream->AddBuffer(first), 0);
        EXPECT_EQ(stream->MsUntilNextBuffer(), IWaveStream::kNotKnown);  // not started
        ASSERT_EQ(stream->Start(), 0);
        ASSERT_EQ(stream->AddBuffer(second), 0);
        // The second buffer follows the first without a gap. In the first case its 2048 frames are
        // done at 47 ms, so its wait after the first buffer is 23 ms.
        for (TWaveBuffer* buffer : {&first, &second}) {
            // For example, 1024 frames at 44100 Hz last about 23.2 ms. Only 1014 frames are done
            // at 23 ms but 1058 at 24, so the answer must be 24, and 12 after advancing 12.
            const int64_t dueMs = stream->MsUntilNextBuffer();
            ASSERT_GT(dueMs, 1);
            // Advances halfway and checks that the answer counts down by exactly the time that has
            // passed.
            clock.Advance(dueMs / 2);
            stream->Pump();
            EXPECT_EQ(stream->MsUntilNextBuffer(), dueMs - dueMs / 2);
            // Then advances to one millisecond before the due time, and after that onto it.
            clock.Advance(dueMs - dueMs / 2 - 1);
            stream->Pump();
            EXPECT_FALSE(buffer->IsFinished());
            clock.Advance(1);
            stream->Pump();
            EXPECT_TRUE(buffer->IsFinished());
        }
        EXPECT_EQ(stream->MsUntilNextBuffer(), IWaveStream::kNotKnown);  // nothing queued
        stream->Reset();
    }
}

TEST_F(VirtualDevicesTest, SkewSettingIsCheckedWhenRead) {
    struct Case {
        const char* text;
        double ppm;
        bool logged;
    };
    for (const Case& c :
         {Case{"-250.5", -250.5, false}, Case{"abc", 0.0, true}, Case{"12x", 0.0, true},
          Case{"200000", 0.0, true}, Case{"", 0.0, false}}) {
        ::setenv("BRIVANTA_DEVICE_SKEW_PPM", c.text, 1);
        std::vector<std::string> lines;
        const TVirtualDeviceConfig config = TVirtualDeviceConfig::FromEnvironment(
            [&](const std::string& line) { lines.push_back(line); });
        EXPECT_DOUBLE_EQ(config.skewPpm, c.ppm) << c.text;
        EXPECT_EQ(lines.size(), c.logged ? 1u : 0u) << c.text;
    }
    ::unsetenv("BRIVANTA_DEVICE_SKEW_PPM");
}

TEST_F(VirtualDevicesTest, InputWithoutBuffersLosesThatTimeAndCountsOneOverrun) {
    auto backend = MakeBackend();
    auto stream = OpenStarted(*backend, TWaveDirection::Input, TVirtualBackend::kToneId,
                              common::MakePcmFormat(8000, 1, 16));
    clock.Advance(50);  // nothing queued yet: lost, but no overrun before the first buffer
    TWaveBuffer first(80 * 2);
    ASSERT_EQ(stream->AddBuffer(first), 0);
    // The buffer, 80 frames or 10 ms at 8000 Hz, finishes 10 ms after it was queued and holds the
    // frames from 50 ms on.
    clock.Advance(10);
    stream->Pump();
    ASSERT_TRUE(first.IsFinished());
    // The tone at 8 kHz repeats every 8 frames; frame 400 (at 50 ms) is phase 0.
    EXPECT_EQ(Samples(first)[0], 0);
    // Index 2 is a quarter of the 8-frame period, where the tone peaks.
    EXPECT_EQ(Samples(first)[2], 8231);
    EXPECT_EQ(stream->Counters().overruns, 0u);

    // Sixty milliseconds with nothing queued make one overrun, counted by the time the next buffer
    // is added; the Pump calls in between add none.
    clock.Advance(30);
    stream->Pump();
    clock.Advance(30);
    stream->Pump();  // still the same dry spell
    TWaveBuffer second(80 * 2);
    ASSERT_EQ(stream->AddBuffer(second), 0);
    EXPECT_EQ(stream->Counters().overruns, 1u);
    // No time has passed since it was queued.
    EXPECT_FALSE(second.IsFinished());
    stream->Reset();
}

TEST_F(VirtualDevicesTest, OutputPlaysBlocksInTimeAndCountsRunningDry) {
    auto backend = MakeBackend();
    const common::TWaveFormatEx format = common::MakePcmFormat(8000, 1, 16);
    auto stream =
        OpenStarted(*backend, TWaveDirection::Output, TVirtualBackend::kNullOutputId, format);
    clock.Advance(100);  // idle before the first block: not an underrun
    TWaveBuffer a(160);  // 10 ms
    TWaveBuffer b(160);
    a.bytesUsed = b.bytesUsed = 160;
    ASSERT_EQ(stream->AddBuffer(a), 0);
    ASSERT_EQ(stream->AddBuffer(b), 0);
    // a is due exactly 10 ms after it was queued: not finished at 9, finished at 10.
    clock.Advance(9);
    stream->Pump();
    EXPECT_FALSE(a.IsFinished());
    clock.Advance(1);
    stream->Pump();
    EXPECT_TRUE(a.IsFinished());
    EXPECT_FALSE(b.IsFinished());
    // b ends at 20 ms. The queue then stands empty for 30 ms, which counts as one underrun.
    clock.Advance(40);
    stream->Pump();
    EXPECT_TRUE(b.IsFinished());
    EXPECT_EQ(stream->Counters().underruns, 1u);

    // A block after the gap starts now, not in the past.
    TWaveBuffer c(160);
    c.bytesUsed = 160;
    ASSERT_EQ(stream->AddBuffer(c), 0);
    // c is due 10 ms after it was queued, not 10 ms after b ended.
    clock.Advance(9);
    stream->Pump();
    EXPECT_FALSE(c.IsFinished());
    clock.Advance(1);
    stream->Pump();
    EXPECT_TRUE(c.IsFinished());

    // Reset lets go of queued blocks without playing them.
    TWaveBuffer d(160);
    d.bytesUsed = 160;
    ASSERT_EQ(stream->AddBuffer(d), 0);
    EXPECT_EQ(stream->Reset(), 0);
    clock.Advance(100);
    stream->Pump();
    EXPECT_FALSE(d.IsFinished());
}

TEST_F(VirtualDevicesTest, WavOutputIsOneAtATimeAndReportsFileErrors) {
    const std::string path = TempPath("busy.wav");
    cleanUp.push_back(path);
    // Only the output path is set, so of the file devices only the WAV output exists.
    auto backend = MakeBackend({"", path, 0.0});
    std::unique_ptr<IWaveStream> first;
    std::unique_ptr<IWaveStream> second;
    ASSERT_EQ(
        backend->Open(TWaveDirection::Output, TVirtualBackend::kWavOutputId, kCdFormat, first), 0);
    // The file device takes one stream at a time: a second open fails with kAllocated until the
    // first stream is destroyed.
    EXPECT_EQ(
        backend->Open(TWaveDirection::Output, TVirtualBackend::kWavOutputId, kCdFormat, second),
        wave_error::kAllocated);
    first.reset();
    EXPECT_EQ(
        backend->Open(TWaveDirection::Output, TVirtualBackend::kWavOutputId, kCdFormat, second), 0);
    second.reset();

    // A path in a missing folder fails at Open with kError and leaves one log line naming the
    // path.
    auto unwritable = MakeBackend({"", "/nonexistent-folder/out.wav", 0.0});
    EXPECT_EQ(
        unwritable->Open(TWaveDirection::Output, TVirtualBackend::kWavOutputId, kCdFormat, first),
        wave_error::kError);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], ::testing::HasSubstr("cannot create /nonexistent-folder/out.wav"));
}

TEST_F(VirtualDevicesTest, WavOutputWritesEightBitAudioAsSixteenBit) {
    const std::string path = TempPath("eight.wav");
    cleanUp.push_back(path);
    auto backend = MakeBackend({"", path, 0.0});
    auto stream = OpenStarted(*backend, TWaveDirection::Output, TVirtualBackend::kWavOutputId,
                              common::MakePcmFormat(8000, 1, 8));
    TWaveBuffer block(4);
    // Each unsigned byte is written as (byte - 128) * 256: 0 gives -32768, 128 gives 0, 255 gives
    // 32512 and 129 gives 256.
    block.data = {0, 128, 255, 129};
    block.bytesUsed = 4;
    ASSERT_EQ(stream->AddBuffer(block), 0);
    // Four frames at 8000 Hz take half a millisecond, so advancing one millisecond is enough.
    clock.Advance(1);
    stream->Pump();
    ASSERT_TRUE(block.IsFinished());
    // Destroying the stream closes the file before it is read back.
    stream.reset();

    TWavReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(path, error)) << error;
    EXPECT_EQ(reader.BitsPerSample(), 16);
    std::vector<int16_t> samples(8);
    // Asks for 8 frames, but the file holds only 4.
    ASSERT_EQ(reader.ReadFrames(samples.data(), 8), 4u);
    EXPECT_THAT(std::vector<int16_t>(samples.begin(), samples.begin() + 4),
                ElementsAre(-32768, 0, 32512, 256));
}

TEST_F(VirtualDevicesTest, WavInputPlaysTheFileOnceConvertedThenSilence) {
    const std::string path = TempPath("in.wav");
    cleanUp.push_back(path);
    WriteWav(path, 4000, 1, {0, 100, 200, 300});  // mono at half the stream's rate
    auto backend = MakeBackend({path, "", 0.0});
    auto stream = OpenStarted(*backend, TWaveDirection::Input, TVirtualBackend::kWavInputId,
                              common::MakePcmFormat(8000, 2, 16));
    // Twelve stereo 16-bit frames make 48 bytes and last 1.5 ms at 8000 Hz, so advancing 2 ms
    // finishes the buffer.
    TWaveBuffer buffer(12 * 4);
    ASSERT_EQ(stream->AddBuffer(buffer), 0);
    clock.Advance(2);
    stream->Pump();
    // Between two file frames the value is their mean, such as 50 between 0 and 100. After the
    // last sample, the step toward silence gives 150 before the zeros.
    ASSERT_TRUE(buffer.IsFinished());
    // Each channel gets the file, the frames between interpolated; then silence.
    EXPECT_THAT(Samples(buffer), ElementsAre(0, 0, 50, 50, 100, 100, 150, 150, 200, 200, 250, 250,
                                             300, 300, 150, 150, 0, 0, 0, 0, 0, 0, 0, 0));
    stream->Reset();
}

TEST_F(VirtualDevicesTest, WavInputMovesOnWhileNoBufferIsQueued) {
    const std::string path = TempPath("skip.wav");
    cleanUp.push_back(path);
    // Values 1 to 100, so value n marks frame n-1.
    std::vector<int16_t> ramp(100);
    for (int i = 0; i < 100; ++i) {
        ramp[i] = static_cast<int16_t>(i + 1);
    }
    WriteWav(path, 8000, 1, ramp);
    auto backend = MakeBackend({path, "", 0.0});
    const common::TWaveFormatEx format = common::MakePcmFormat(8000, 1, 16);
    auto stream =
        OpenStarted(*backend, TWaveDirection::Input, TVirtualBackend::kWavInputId, format);
    clock.Advance(5);  // 40 frames go by unrecorded
    TWaveBuffer buffer(4 * 2);
    ASSERT_EQ(stream->AddBuffer(buffer), 0);
    clock.Advance(1);
    stream->Pump();
    ASSERT_TRUE(buffer.IsFinished());
    // The skipped frames are gone: the buffer holds frames 40 to 43, which carry the values 41 to
    // 44.
    EXPECT_THAT(Samples(buffer), ElementsAre(41, 42, 43, 44));

    clock.Advance(3600 * 1000);  // an hour: past the end of the file
    TWaveBuffer later(4 * 2);
    ASSERT_EQ(stream->AddBuffer(later), 0);
    clock.Advance(1);
    stream->Pump();
    ASSERT_TRUE(later.IsFinished());
    EXPECT_THAT(Samples(later), ElementsAre(0, 0, 0, 0));
    stream->Reset();
}

TEST_F(VirtualDevicesTest, EightBitInputIsCentredOnOneHundredTwentyEight) {
    auto backend = MakeBackend();
    auto stream = OpenStarted(*backend, TWaveDirection::Input, TVirtualBackend::kToneId,
                              common::MakePcmFormat(8000, 1, 8));
    // Eight frames, one full period of the tone at 8000 Hz.
    TWaveBuffer buffer(8);
    ASSERT_EQ(stream->AddBuffer(buffer), 0);
    clock.Advance(1);
    stream->Pump();
    // The negative side sits one further from 128 than the positive side, 33 against 32 and 23
    // against 22, as shifting -8231 right by 8 gives -33.
    ASSERT_TRUE(buffer.IsFinished());
    // 8231 >> 8 = 32: -12 dBFS of 128.
    EXPECT_THAT(buffer.data,
                ElementsAre(128, 128 + 22, 128 + 32, 128 + 22, 128, 128 - 23, 128 - 33, 128 - 23));
    stream->Reset();
}

}  // namespace
}  // namespace brivanta::audio
