// The input switch driven block by block: its time is the captured audio's.

#include "server/fallback/InputSwitch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace brivanta::server {
namespace {

constexpr int kRate = 44100;

struct InputSwitchTest : ::testing::Test {
    std::vector<TInputChange> changes;
    TInputSwitch input{[this](const TInputChange& change) { changes.push_back(change); }};

    // Tenths of a second of stereo PCM at a peak (0: silence); true when the
    // last block was to be replaced.
    bool Feed(int tenths, int16_t peak) {
        std::vector<int16_t> block(kRate / 10 * 2, peak);
        bool replaced = false;
        for (int i = 0; i < tenths; ++i) {
            replaced = input.Captured(reinterpret_cast<const uint8_t*>(block.data()),
                                      static_cast<int32_t>(block.size() * 2), 2, kRate);
        }
        return replaced;
    }
    std::vector<TInputChange::Kind> Kinds() const {
        std::vector<TInputChange::Kind> kinds;
        for (const TInputChange& change : changes) {
            kinds.push_back(change.kind);
        }
        return kinds;
    }
};

constexpr int16_t kLoud = 8000;  // -12 dBFS
constexpr int16_t kQuiet = 50;   // -56 dBFS: below -50 dB

// Time is counted net: a burst of sound delays the silence by its length
// instead of starting it again.
TEST_F(InputSwitchTest, ABurstOfSoundDelaysTheSilenceByItsOwnLength) {
    input.Setup(true, 2, -50, 3);
    input.SetFallbackReady(true);
    EXPECT_FALSE(Feed(15, kQuiet));
    EXPECT_FALSE(Feed(3, kLoud));
    EXPECT_FALSE(Feed(7, kQuiet));  // 1.5 - 0.3 + 0.7 = 1.9 s
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(Feed(1, kQuiet));
    EXPECT_EQ(Kinds(), (std::vector{TInputChange::Silent, TInputChange::FallbackOn}));
    EXPECT_TRUE(Feed(29, kLoud));
    EXPECT_FALSE(Feed(1, kLoud));
    EXPECT_EQ(Kinds(), (std::vector{TInputChange::Silent, TInputChange::FallbackOn,
                                    TInputChange::Sound, TInputChange::FallbackOff}));
}

// Silence is reported whether or not a fallback can play; the fallback
// starts once it is ready, and a switch turned off clears what it had told.
TEST_F(InputSwitchTest, SilenceIsToldWithoutAFallbackAndTheFallbackFollowsWhenReady) {
    input.Setup(true, 1, -50, 3);
    EXPECT_FALSE(Feed(11, 0));
    EXPECT_EQ(Kinds(), (std::vector{TInputChange::Silent}));
    input.SetFallbackReady(true);
    EXPECT_TRUE(input.OnFallback());
    EXPECT_EQ(changes.back(),
              (TInputChange{TInputChange::FallbackOn, "input silent for 1 s (below -50 dB)"}));
    input.Setup(false, 1, -50, 3);
    EXPECT_FALSE(input.OnFallback());
    EXPECT_EQ(Kinds(), (std::vector{TInputChange::Silent, TInputChange::FallbackOn,
                                    TInputChange::Sound, TInputChange::FallbackOff}));
    EXPECT_FALSE(Feed(50, 0));  // nothing is watched any more
    EXPECT_EQ(changes.size(), 4u);
}

// SilenceSeconds 0: silence never switches; a lost capture still does, and
// the capture is taken back after the return time of sound.
TEST_F(InputSwitchTest, WithoutASilenceTimeOnlyALostCaptureSwitches) {
    input.Setup(true, 0, -50, 3);
    input.SetFallbackReady(true);
    EXPECT_FALSE(Feed(600, 0));
    EXPECT_TRUE(changes.empty());
    input.CaptureLost();
    input.CaptureLost();
    EXPECT_EQ(changes,
              (std::vector<TInputChange>{{TInputChange::FallbackOn, "input device lost"}}));
    EXPECT_TRUE(Feed(100, 0));  // back, but silent: the fallback stays
    EXPECT_TRUE(Feed(29, kLoud));
    EXPECT_FALSE(Feed(1, kLoud));
    EXPECT_EQ(Kinds(), (std::vector{TInputChange::FallbackOn, TInputChange::FallbackOff}));
}

}  // namespace
}  // namespace brivanta::server
