// Rebuilding a queue far from its target: when the watch calls for it, how
// the stretch keeps the pitch, where the cutter cuts, and the feed that
// combines them on a virtual clock.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/VirtualDevices.h"
#include "client/playback/BlockCutter.h"
#include "client/playback/ClientFeed.h"
#include "client/playback/DeviationWatch.h"
#include "client/playback/TempoStretch.h"
#include "common/Clock.h"

namespace brivanta::client {
namespace {

const TBufferLevels kLevels = BufferLevelsFor(30);  // target 2.96 s

TEST(DeviationWatchTest, TheBandIsFifteenPercentButNeverInsideTheSlowCorrectionsOwn) {
    EXPECT_NEAR(RebuildBand(kLevels).Below, 0.85 * 2.96, 1e-9);
    EXPECT_NEAR(RebuildBand(kLevels).Above, 1.15 * 2.96, 1e-9);
    // Buffer 0.3 s: target 0.26, the slow correction's band up to 0.31.
    const TRebuildBand small = RebuildBand(BufferLevelsFor(3));
    EXPECT_NEAR(small.Below, 0.16, 1e-9);
    EXPECT_NEAR(small.Above, 0.41, 1e-9);
}

// Feeds every 25 ms from `fromMs` on, with `from` seconds queued and the
// level moving by `rate` seconds per second, for `seconds`; the first rebuild
// called for and how long after `fromMs`.
struct Called {
    TRebuild rebuild = TRebuild::None;
    int64_t afterMs = -1;
};
Called Watch(TDeviationWatch& watch, double from, double rate, double seconds,
             int64_t fromMs = 10000) {
    for (int64_t t = 0; t <= static_cast<int64_t>(seconds * 1000); t += 25) {
        const double level = from + rate * static_cast<double>(t) / 1000.0;
        const TRebuild rebuild = watch.Observe(fromMs + t, level, kLevels);
        if (rebuild != TRebuild::None) {
            return {rebuild, t};
        }
    }
    return {};
}

TEST(DeviationWatchTest, ARebuildIsCalledForOnlyWhenTheLevelStaysOutAndDoesNotComeBack) {
    struct Case {
        const char* name;
        double from;
        double rate;  // seconds per second
        TRebuild expected;
    };
    const Case cases[] = {
        {"thin and steady", 0.2, 0.0, TRebuild::Stretch},
        {"thin and draining", 2.0, -0.05, TRebuild::Stretch},
        {"thin, crawling back as drift would", 1.0, 0.03, TRebuild::Stretch},
        {"overfull and steady", 7.3, 0.0, TRebuild::Cut},
        {"overfull and growing (a burst)", 4.0, 1.3, TRebuild::Cut},
        {"a backlog refilling it", 0.3, 0.4, TRebuild::None},
        {"the overflow gate draining it", 8.8, -1.0, TRebuild::None},
        {"inside the band, low", 2.55, 0.0, TRebuild::None},
        {"inside the band, high", 3.38, 0.0, TRebuild::None},
    };
    for (const Case& c : cases) {
        TDeviationWatch watch;
        const Called called = Watch(watch, c.from, c.rate, 6);
        EXPECT_EQ(called.rebuild, c.expected) << c.name;
        if (c.expected != TRebuild::None) {
            EXPECT_EQ(called.afterMs, TDeviationWatch::kWatchMs) << c.name;
        }
    }
}

TEST(DeviationWatchTest, JitterAcrossTheBandOrAPauseInTheFeedStartsTheWatchAgain) {
    TDeviationWatch watch;
    // Out for 1.9 s, one feed inside, out again: 2 s more before a rebuild.
    EXPECT_EQ(Watch(watch, 0.5, 0, 1.9, 10000).rebuild, TRebuild::None);
    EXPECT_EQ(watch.Observe(11925, 2.9, kLevels), TRebuild::None);
    EXPECT_EQ(Watch(watch, 0.5, 0, 3, 11950).afterMs, TDeviationWatch::kWatchMs);

    // An outage of 1.5 s between two feeds: the watch begins after it.
    watch.Reset();
    EXPECT_EQ(Watch(watch, 0.5, 0, 1.5, 20000).rebuild, TRebuild::None);
    EXPECT_EQ(Watch(watch, 0.5, 0, 3, 23000).afterMs, TDeviationWatch::kWatchMs);
}

TEST(DeviationWatchTest, AStretchMakesUpTheDeficitWithinTheTimeAllowed) {
    // Buffer 3 s: 2 x 2.96 + 10 - 4 = 11.92 s for the stretch.
    EXPECT_NEAR(StretchFor(2.8, kLevels), 2.8 / 11.92, 1e-9);
    EXPECT_DOUBLE_EQ(StretchFor(0.1, kLevels), 0.05);  // never slower
    // An empty queue of the longest buffer: still a tempo above two thirds.
    EXPECT_LT(StretchFor(65.46, BufferLevelsFor(655)), 0.5);
    EXPECT_NEAR(StretchFor(0.9, BufferLevelsFor(10)), 0.9 / 7.92, 1e-9);  // Buffer 1 s
}

// Interleaved PCM: a sine of `hz` at `peak` (of full scale) on every channel.
std::vector<uint8_t> Sine(const common::TWaveFormatEx& pcm, size_t frames, double hz, double peak,
                          size_t firstFrame = 0) {
    std::vector<uint8_t> bytes(frames * pcm.nBlockAlign);
    for (size_t i = 0; i < frames; ++i) {
        const double value = peak * std::sin(2 * M_PI * hz * static_cast<double>(firstFrame + i) /
                                             pcm.nSamplesPerSec);
        for (size_t c = 0; c < pcm.nChannels; ++c) {
            const size_t at = i * pcm.nChannels + c;
            if (pcm.wBitsPerSample == 8) {
                bytes[at] = static_cast<uint8_t>(128 + std::lround(value * 127));
            } else {
                const auto sample = static_cast<int16_t>(std::lround(value * 32767));
                std::memcpy(bytes.data() + 2 * at, &sample, 2);
            }
        }
    }
    return bytes;
}

// Channel 0 of frame i on the 16-bit scale.
int Sample(const std::vector<uint8_t>& bytes, const common::TWaveFormatEx& pcm, size_t frame) {
    const size_t at = frame * pcm.nChannels;
    if (pcm.wBitsPerSample == 8) {
        return (bytes[at] - 128) * 256;
    }
    int16_t sample = 0;
    std::memcpy(&sample, bytes.data() + 2 * at, 2);
    return sample;
}

const common::TWaveFormatEx kFormats[] = {
    common::MakePcmFormat(44100, 2, 16),
    common::MakePcmFormat(22050, 1, 16),
    common::MakePcmFormat(8000, 1, 8),
    common::MakePcmFormat(48000, 2, 8),
};

std::string Describe(const common::TWaveFormatEx& pcm) {
    return std::to_string(pcm.nSamplesPerSec) + " Hz, " + std::to_string(pcm.nChannels) + " ch, " +
           std::to_string(pcm.wBitsPerSample) + " bit";
}

TEST(PcmEdgeTest, EdgesAreQuietBelowOnePercentAndFadeToAndFromSilence) {
    for (const auto& pcm : kFormats) {
        SCOPED_TRACE(Describe(pcm));
        const size_t edge = pcm.nSamplesPerSec * kEdgeMs / 1000;
        auto block = Sine(pcm, 4 * edge, 100, 0.5);
        EXPECT_FALSE(EdgeIsQuiet(block.data(), block.size(), pcm, TBlockEdge::Head));
        // Quiet tail: everything within the last 10 ms at 0.5 %.
        const auto hush = Sine(pcm, edge, 100, 0.005);
        std::copy(hush.begin(), hush.end(), block.end() - static_cast<long>(hush.size()));
        EXPECT_TRUE(EdgeIsQuiet(block.data(), block.size(), pcm, TBlockEdge::Tail));

        auto loud = std::vector<uint8_t>(block.size());
        for (size_t i = 0; i < loud.size(); ++i) {
            loud[i] = pcm.wBitsPerSample == 8 ? 255 : (i % 2 == 0 ? 0xFF : 0x7F);  // full scale
        }
        FadeEdge(loud.data(), loud.size(), pcm, TBlockEdge::Head);
        EXPECT_EQ(Sample(loud, pcm, 0), 0);
        EXPECT_NEAR(Sample(loud, pcm, edge / 2), 16384, 400);
        EXPECT_GT(Sample(loud, pcm, edge), 32000);  // past the edge: untouched
        FadeEdge(loud.data(), loud.size(), pcm, TBlockEdge::Tail);
        EXPECT_EQ(Sample(loud, pcm, 4 * edge - 1), 0);
        EXPECT_NEAR(Sample(loud, pcm, 4 * edge - 1 - edge / 2), 16384, 400);
    }
}

struct BlockCutterTest : ::testing::Test {
    const common::TWaveFormatEx pcm = common::MakePcmFormat(44100, 2, 16);
    TBlockCutter cutter;
    // A 1024-frame block of a loud tone, its tail quiet when asked.
    std::vector<uint8_t> Block(bool quietTail = false) {
        auto block = Sine(pcm, 1024, 441, 0.5, 37);
        if (quietTail) {
            std::fill(block.end() - 4 * 441, block.end(), 0);
        }
        return block;
    }
    bool Pass(std::vector<uint8_t>& block, int64_t nowMs) {
        return cutter.Pass(block.data(), block.size(), pcm, nowMs);
    }
};

TEST_F(BlockCutterTest, TheCutStartsAfterABlockThatEndsQuietlyAndTheNextKeptBlockFadesIn) {
    cutter.Start(1000);
    auto loud = Block();
    const auto original = loud;
    EXPECT_TRUE(Pass(loud, 1000));
    EXPECT_EQ(loud, original);  // untouched while a quiet point is sought
    auto quiet = Block(true);
    EXPECT_TRUE(Pass(quiet, 1023));
    EXPECT_EQ(quiet, Block(true));  // ends quietly: needs no fade
    for (int64_t t = 1046; t < 1500; t += 23) {
        auto cut = Block();
        EXPECT_FALSE(Pass(cut, t));
    }
    cutter.Stop();
    EXPECT_FALSE(cutter.Active());
    auto resumed = Block();
    EXPECT_TRUE(Pass(resumed, 1500));
    EXPECT_EQ(Sample(resumed, pcm, 0), 0);
    EXPECT_LT(std::abs(Sample(resumed, pcm, 100)), std::abs(Sample(original, pcm, 100)));
    EXPECT_EQ(Sample(resumed, pcm, 500), Sample(original, pcm, 500));
    auto later = Block();
    EXPECT_TRUE(Pass(later, 1523));
    EXPECT_EQ(later, original);  // one fade only
}

TEST_F(BlockCutterTest, WithoutAQuietPointTheCutComesAfterTheWaitWithAFadeOut) {
    cutter.Start(1000);
    for (int64_t t = 1000; t < 1000 + TBlockCutter::kQuietWaitMs; t += 23) {
        auto block = Block();
        ASSERT_TRUE(Pass(block, t));
        ASSERT_EQ(block, Block());
    }
    auto last = Block();
    EXPECT_TRUE(Pass(last, 1000 + TBlockCutter::kQuietWaitMs));
    EXPECT_EQ(Sample(last, pcm, 1023), 0);  // faded out
    EXPECT_EQ(Sample(last, pcm, 100), Sample(Block(), pcm, 100));
    auto cut = Block();
    EXPECT_FALSE(Pass(cut, 3100));
    // Stopped before another block: the one after the fade-out still fades in.
    cutter.Stop();
    auto resumed = Block();
    EXPECT_TRUE(Pass(resumed, 3123));
    EXPECT_EQ(Sample(resumed, pcm, 0), 0);
}

TEST_F(BlockCutterTest, AQuietStartAfterTheCutIsLeftAsItIsAndANewStreamForgetsTheCut) {
    cutter.Start(0);
    auto quiet = Block(true);
    EXPECT_TRUE(Pass(quiet, 0));
    auto cut = Block();
    EXPECT_FALSE(Pass(cut, 23));
    cutter.Stop();
    auto silentStart = Block();
    std::fill(silentStart.begin(), silentStart.begin() + 4 * 441, 0);
    const auto expected = silentStart;
    EXPECT_TRUE(Pass(silentStart, 46));
    EXPECT_EQ(silentStart, expected);

    cutter.Start(100);
    auto ending = Block(true);
    EXPECT_TRUE(Pass(ending, 100));
    cutter.Reset();
    auto fresh = Block();
    EXPECT_TRUE(Pass(fresh, 123));
    EXPECT_EQ(fresh, Block());
}

// The frequency of channel 0 from its zero crossings upwards.
double Frequency(const std::vector<uint8_t>& bytes, const common::TWaveFormatEx& pcm) {
    const size_t frames = bytes.size() / pcm.nBlockAlign;
    size_t first = 0;
    size_t last = 0;
    int crossings = 0;
    for (size_t i = 1; i < frames; ++i) {
        if (Sample(bytes, pcm, i - 1) < 0 && Sample(bytes, pcm, i) >= 0) {
            first = crossings++ == 0 ? i : first;
            last = i;
        }
    }
    return crossings < 2 ? 0
                         : (crossings - 1) * static_cast<double>(pcm.nSamplesPerSec) /
                               static_cast<double>(last - first);
}

TEST(TempoStretchTest, TheAudioGrowsLongerAtTheSamePitch) {
    for (const auto& pcm : kFormats) {
        SCOPED_TRACE(Describe(pcm));
        TTempoStretch stretch;
        stretch.Start(pcm, 0.25);
        EXPECT_TRUE(stretch.Active());
        std::vector<uint8_t> out;
        const size_t block = pcm.nSamplesPerSec / 40;
        const size_t blocks = 160;  // 4 s
        for (size_t i = 0; i < blocks; ++i) {
            const auto in = Sine(pcm, block, 440, 0.5, i * block);
            stretch.Process(in.data(), in.size(), out);
            ASSERT_EQ(out.size() % pcm.nBlockAlign, 0u);
        }
        stretch.Finish(out);
        EXPECT_FALSE(stretch.Active());
        const double seconds = static_cast<double>(out.size()) / pcm.nAvgBytesPerSec;
        EXPECT_NEAR(seconds, 4.0 * 1.25, 0.05);
        // Repeating frames to make it longer would lower the tone to 352 Hz.
        EXPECT_NEAR(Frequency(out, pcm), 440, 5);
    }
}

TEST(TempoStretchTest, DiscardDropsWhatTheStretcherHolds) {
    const auto pcm = common::MakePcmFormat(44100, 2, 16);
    TTempoStretch stretch;
    stretch.Start(pcm, 0.5);
    std::vector<uint8_t> out;
    const auto in = Sine(pcm, 4410, 440, 0.5);
    stretch.Process(in.data(), in.size(), out);
    stretch.Discard();
    EXPECT_FALSE(stretch.Active());
    stretch.Start(pcm, 0.5);
    std::vector<uint8_t> fresh;
    stretch.Finish(fresh);
    EXPECT_TRUE(fresh.empty());
}

// The feed on the virtual null output, which plays in step with the clock.
struct FeedRebuildTest : ::testing::Test {
    common::TVirtualClock clock{100000};
    audio::TVirtualBackend devices{clock, audio::TVirtualDeviceConfig{}};
    audio::TPluginHost plugins;
    TNullClientLink link;
    TClientFeed feed{clock, plugins, link};
    TWavePlayer player{devices};
    std::vector<std::string> failures;
    uint64_t fedBytes = 0;
    double fedSeconds = 0;  // of audio, since the start of the test

    void Open(const common::TWaveFormatEx& pcm) {
        player.SamplesPerSec = static_cast<int32_t>(pcm.nSamplesPerSec);
        player.Channels = static_cast<uint8_t>(pcm.nChannels);
        player.BitsPerSample = static_cast<uint8_t>(pcm.wBitsPerSample);
        feed.SetPlayer(&player);
        feed.SetBufferLevels(30);
        feed.OnFailure = [this](const std::string& text) { failures.push_back(text); };
        ASSERT_EQ(player.Open(), 0);
    }
    // Blocks of 1/40 s of a tone arriving at `speed` times real time for
    // `seconds`; calls `each` after every block.
    void Stream(const common::TWaveFormatEx& pcm, double speed, double seconds,
                const std::function<void()>& each = {}) {
        const size_t frames = pcm.nSamplesPerSec / 40;
        const int64_t end = clock.NowMs() + static_cast<int64_t>(seconds * 1000);
        double due = static_cast<double>(clock.NowMs());
        while (clock.NowMs() < end) {
            due += 25.0 / speed;
            clock.SetMs(static_cast<int64_t>(due));
            player.Poll();
            FeedBlock(pcm, frames);
            if (each) {
                each();
            }
        }
    }
    // `seconds` of the tone in blocks of 1/40 s, all taken at one moment.
    void Burst(const common::TWaveFormatEx& pcm, double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 40); ++i) {
            FeedBlock(pcm, pcm.nSamplesPerSec / 40);
        }
    }
    void FeedBlock(const common::TWaveFormatEx& pcm, size_t frames) {
        const auto block =
            Sine(pcm, frames, 440, 0.5, static_cast<size_t>(fedSeconds * pcm.nSamplesPerSec));
        feed.FeedDecoded(block.data(), static_cast<uint32_t>(block.size()));
        fedBytes += block.size();
        fedSeconds += 0.025;
    }
    bool Near(double buffered) const {
        return std::abs(buffered - feed.Levels().Target) <= 0.15 * feed.Levels().Target;
    }
};

// 2 x Buffer + 10 s for Buffer 3.
constexpr double kAllowed = 16;

TEST_F(FeedRebuildTest, AThinQueueIsStretchedUpToTheTargetInTimeForEveryFormat) {
    for (const auto& pcm : kFormats) {
        SCOPED_TRACE(Describe(pcm));
        player.Close();
        Open(pcm);
        feed.ResetRateControl();
        feed.PutInList(0.2);
        int64_t stretchFrom = -1;
        int64_t nearFrom = -1;
        const int64_t start = clock.NowMs();
        Stream(pcm, 1.0, kAllowed + 4, [&] {
            if (stretchFrom < 0 && feed.Steering() > 0) {
                stretchFrom = clock.NowMs() - start;
            }
            const bool near = Near(player.Buffered());
            nearFrom = near ? (nearFrom < 0 ? clock.NowMs() - start : nearFrom) : -1;
        });
        EXPECT_NEAR(stretchFrom, TDeviationWatch::kWatchMs, 50);
        ASSERT_GE(nearFrom, 0) << player.Buffered();
        EXPECT_LE(nearFrom, kAllowed * 1000);
        EXPECT_EQ(feed.Steering(), 0);  // the stretch has ended at the target
        EXPECT_EQ(feed.DroppedBytes(), 0u);
        EXPECT_TRUE(failures.empty());
    }
}

TEST_F(FeedRebuildTest, AnOverfullQueueIsCutByWholeBlocksDownToTheTarget) {
    const auto pcm = common::MakePcmFormat(44100, 2, 16);
    Open(pcm);
    feed.PutInList(7.3);
    int64_t nearFrom = -1;
    bool overtaking = false;
    const int64_t start = clock.NowMs();
    Stream(pcm, 1.0, kAllowed, [&] {
        overtaking = overtaking || feed.Steering() < 0;
        const bool near = Near(player.Buffered());
        nearFrom = near ? (nearFrom < 0 ? clock.NowMs() - start : nearFrom) : -1;
    });
    EXPECT_TRUE(overtaking);
    ASSERT_GE(nearFrom, 0);
    EXPECT_LE(nearFrom, kAllowed * 1000);
    EXPECT_EQ(feed.Steering(), 0);
    EXPECT_GT(feed.DroppedBytes(), 0u);
    EXPECT_EQ(feed.DroppedBytes() % (pcm.nSamplesPerSec / 40 * pcm.nBlockAlign),
              0u);  // whole blocks
}

// A burst taken in one pass, as after a resume: the gate keeps 3 x target and
// drains it to target + 0.1 s, which can still be above the slow correction's
// band (as it is for these buffers of 0.5 and 1 s); a cut takes it on into
// the band within the time a rebuild is given.
TEST_F(FeedRebuildTest, ABurstTakenAtOnceIsDrainedAndCutIntoTheSlowCorrectionsBand) {
    const auto pcm = common::MakePcmFormat(44100, 2, 16);
    for (const int tenths : {5, 10, 30}) {
        SCOPED_TRACE(tenths);
        player.Close();
        Open(pcm);
        feed.SetBufferLevels(tenths);
        feed.ResetRateControl();
        feed.PutInList(feed.Levels().Target);
        Burst(pcm, 4 * feed.Levels().Target);
        EXPECT_TRUE(feed.Overflow());
        const double allowed = 2 * tenths / 10.0 + 10;
        int64_t inBandFrom = -1;
        const int64_t start = clock.NowMs();
        Stream(pcm, 1.0, allowed + 4, [&] {
            const bool inBand = player.Buffered() < feed.Levels().High;
            inBandFrom = inBand ? (inBandFrom < 0 ? clock.NowMs() - start : inBandFrom) : -1;
        });
        EXPECT_GE(inBandFrom, 0) << player.Buffered();
        EXPECT_LE(inBandFrom, allowed * 1000);
        EXPECT_TRUE(Near(player.Buffered()));
        EXPECT_EQ(feed.Steering(), 0);
    }
}

TEST_F(FeedRebuildTest, ABacklogThatRefillsTheQueueByItselfIsLeftAlone) {
    const auto pcm = common::MakePcmFormat(44100, 2, 16);
    Open(pcm);
    feed.PutInList(0.3);
    bool rebuilt = false;
    const auto watch = [&] { rebuilt = rebuilt || feed.Steering() != 0; };
    Stream(pcm, 2.0, 2.6, watch);  // the backlog, coming in at twice real time
    Stream(pcm, 1.0, 4, watch);
    EXPECT_FALSE(rebuilt);
    EXPECT_TRUE(Near(player.Buffered()));
}

TEST_F(FeedRebuildTest, ANewStreamEndsARebuildAndDropsWhatTheStretcherHeld) {
    const auto pcm = common::MakePcmFormat(44100, 2, 16);
    Open(pcm);
    feed.PutInList(0.5);
    Stream(pcm, 1.0, 3);
    ASSERT_EQ(feed.Steering(), 1);
    feed.ResetRateControl();
    EXPECT_EQ(feed.Steering(), 0);
    EXPECT_EQ(feed.Rate(), TRateState{});
}

}  // namespace
}  // namespace brivanta::client
