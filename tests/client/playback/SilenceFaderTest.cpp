/*
 * Tests the silence detector and the fader of playback. SilenceTest feeds 0.125 s blocks of 16-bit
 * stereo PCM whose one nonzero sample sets the peak, and records each detection with the seconds
 * fed so far, so report times compare exactly. FaderTest runs a fader on an event loop over a
 * virtual clock. It logs start, change and finish callbacks as text and keeps each changed value
 * for the slope checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/Silence.h"
#include "client/playback/Fader.h"
#include "common/Clock.h"
#include "common/EventLoop.h"

namespace brivanta::client {
namespace {

// 0.125 s of 16-bit stereo PCM at 44.1 kHz (a duration exact in binary)
// whose peak is `peak`.
std::vector<uint8_t> Block16(int16_t peak) {
    // 44100 × 4 bytes × 0.125 s = 22050 bytes.
    std::vector<uint8_t> block(22050, 0);
    std::memcpy(block.data() + 6, &peak, sizeof peak);  // one sample of the right channel
    return block;
}

struct SilenceTest : ::testing::Test {
    audio::TSilence silence;
    std::vector<std::pair<double, audio::TSilenceWatch>> detections;  // (seconds fed, mode)
    double fed = 0;

    SilenceTest() {
        silence.OnDetect = [this](audio::TSilence&, audio::TSilenceWatch mode) {
            detections.push_back({fed, mode});
        };
    }
    // Durations are rounded to whole 0.125 s blocks. fed advances before Process, so a detection
    // raised inside Process is stamped with that block included.
    void Feed(int16_t peak, double seconds) {
        const auto block = Block16(peak);
        for (int i = 0; i < static_cast<int>(seconds * 8 + 0.5); ++i) {
            fed += 0.125;
            silence.Process(block.data(), static_cast<int32_t>(block.size()), 16, 2, 44100);
        }
    }
};

// Peak 800 is about −32.25 dB. Setting the threshold to exactly that level shows which side a tie
// falls on in each mode.
TEST_F(SilenceTest, LevelsAtTheThresholdCountAsTheOtherKind) {
    struct Case {
        int peak;
        double db;
    };
    for (const Case& c : {Case{800, -32.25}, Case{900, -31.22}, Case{0, -90.3}, Case{32767, 0.0}}) {
        EXPECT_NEAR(audio::SilenceLevelDb(c.peak), c.db, 0.01) << c.peak;
    }
    // Negative samples: -s - 1; 8-bit bytes: distance from 128, times 258.
    const int16_t negative = -901;
    // −901 maps to 900, so the most negative 16-bit sample reaches 32767 rather than overflowing.
    EXPECT_EQ(audio::SilencePeak(reinterpret_cast<const uint8_t*>(&negative), 2, 16), 900);
    const uint8_t bytes[3] = {128, 0, 200};
    // The 8-bit rule scales into the 16-bit range: byte 0 is the farthest from 128 and gives 127 ×
    // 258, byte 200 gives less, and 128 counts as zero.
    EXPECT_EQ(audio::SilencePeak(bytes, 3, 8), 127 * 258);

    silence.Setup(audio::swSilence, 5, audio::SilenceLevelDb(800));
    Feed(800, 1);  // exactly at the threshold: sound while silence is awaited
    // Accumulated stays 0 because no block counted as the awaited kind.
    EXPECT_EQ(silence.Accumulated(), 0);
    silence.Setup(audio::swSound, 5, audio::SilenceLevelDb(800));
    Feed(800, 1);  // and silence while sound is awaited
    EXPECT_EQ(silence.Accumulated(), 0);
}

TEST_F(SilenceTest, SilenceIsReportedOnceAfterItsNetTimeAndABurstOnlyDelaysIt) {
    // At −32 dB, peak 800 (−32.25) is silence and 900 (−31.22) is sound.
    silence.Setup(audio::swSilence, 5, -32);
    // Net silence is 3 − 0.5 + 2.375 = 4.875 s, one block short of 5. The next block reaches 5 at
    // 6.0 s fed.
    Feed(800, 3);
    Feed(900, 0.5);  // a burst of sound takes back its own length
    Feed(800, 2.375);
    EXPECT_TRUE(detections.empty());
    Feed(800, 0.125);
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_EQ(detections[0].first, 6.0);  // 5 s of silence, delayed by the 0.5 s burst twice
    EXPECT_EQ(detections[0].second, audio::swSilence);
    EXPECT_EQ(silence.WatchMode(), audio::swSilence);  // the handler decides what comes next
    EXPECT_EQ(silence.Accumulated(), 0);
    // After the report the count restarts from 0, and 4.875 s stays below 5, so no second report.
    Feed(800, 4.875);
    EXPECT_EQ(detections.size(), 1u);  // reported once, then counted afresh

    silence.Setup(audio::swSound, 1, -32);
    // Eight blocks of peak 900 make one second of sound.
    Feed(900, 1);
    ASSERT_EQ(detections.size(), 2u);
    EXPECT_EQ(detections[1].second, audio::swSound);

    silence.Setup(audio::swSilence, 0, -32);  // no time: off
    EXPECT_EQ(silence.WatchMode(), audio::swOff);
    Feed(0, 10);
    EXPECT_EQ(detections.size(), 2u);
}

// 4410 mono 8-bit bytes are 4410 frames at 44100 Hz. All bytes at 128 are pure silence, whose
// level is −90.3.
TEST_F(SilenceTest, AnEightBitMonoBlockOf4410BytesIsATenthOfASecond) {
    silence.Setup(audio::swSilence, 1, -32);
    const std::vector<uint8_t> block(4410, 128);
    silence.Process(block.data(), 4410, 8, 1, 44100);
    EXPECT_NEAR(silence.Accumulated(), 0.1, 1e-12);
    EXPECT_EQ(silence.LastLevel(), -90.3);
}

struct FaderTest : ::testing::Test {
    common::TVirtualClock clock;
    // Members are built in declaration order, so clock exists before loop and fader take it by
    // reference.
    common::TEventLoop loop{clock};
    TFader fader{loop, clock};
    std::vector<std::string> events;
    std::vector<double> changes;

    FaderTest() {
        fader.OnStart = [this](TFader&, double v) { events.push_back("start " + Text(v)); };
        fader.OnChange = [this](TFader&, double v) {
            events.push_back("change");
            changes.push_back(v);
        };
        fader.OnFinish = [this](TFader&, double v) { events.push_back("finish " + Text(v)); };
    }
    // Values are cut to whole numbers so the log reads "start 0" rather than a decimal string.
    static std::string Text(double v) { return std::to_string(static_cast<int>(v)); }
};

TEST_F(FaderTest, AFadeRisesLinearlyEveryTickAndEndsExactlyOnTarget) {
    fader.SetValue(0);
    // Two seconds from 0 to 100 with 10 ms ticks gives about 200 changes of 0.5 each.
    fader.FadeTo(2, 100);
    EXPECT_TRUE(fader.Running());
    // 2100 ms leaves a margin past the 2 s fade so the finish is surely reached.
    loop.AdvanceVirtual(clock, 2100);
    EXPECT_FALSE(fader.Running());
    EXPECT_EQ(events.front(), "start 0");
    EXPECT_EQ(events.back(), "finish 100");
    EXPECT_EQ(std::count(events.begin(), events.end(), "finish 100"), 1);
    ASSERT_GE(changes.size(), 200u);
    EXPECT_EQ(changes.back(), 100.0);
    // The last change is left out of the slope check because it is the one that lands exactly on
    // 100.
    for (size_t i = 1; i + 1 < changes.size(); ++i) {
        EXPECT_NEAR(changes[i] - changes[i - 1], 0.5, 1e-3) << i;  // 10 ms of 2 s: 0.5
    }
}

TEST_F(FaderTest, AnImmediateFadeRaisesStartChangeAndFinishBeforeItReturns) {
    struct Case {
        double from, seconds, to;
    };
    // A zero or negative duration, a fade to the value already held, and a 90000 s duration all
    // finish inside FadeTo with one change.
    for (const Case& c :
         {Case{0, 0, 100}, Case{100, 5, 100}, Case{0, -1, 50}, Case{0, 90000, 50}}) {
        events.clear();
        fader.SetValue(c.from);
        fader.FadeTo(c.seconds, c.to);
        EXPECT_FALSE(fader.Running());
        EXPECT_EQ(events, (std::vector<std::string>{"start " + Text(c.to), "change",
                                                    "finish " + Text(c.to)}))
            << c.from << " " << c.seconds;
    }
}

// The fade takes 10 s of virtual time. Moving the wall clock back an hour after 4 s must not push
// its end out: 9990 ms in it still runs, and 10020 ms in it is done at 100.
TEST_F(FaderTest, AClockSetBackDuringAFadeDoesNotLengthenIt) {
    fader.SetValue(0);
    fader.FadeTo(10, 100);
    loop.AdvanceVirtual(clock, 4000);
    clock.ShiftWallClock(-1.0 / 24);  // an hour back
    loop.AdvanceVirtual(clock, 5990);
    EXPECT_TRUE(fader.Running());
    loop.AdvanceVirtual(clock, 30);
    EXPECT_FALSE(fader.Running());
    EXPECT_EQ(fader.Value(), 100.0);
}

}  // namespace
}  // namespace brivanta::client
