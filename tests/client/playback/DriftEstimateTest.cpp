#include "client/playback/DriftEstimate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brivanta::client {
namespace {

constexpr int kRate = 44100;
constexpr int32_t kChunkFrames = 1024;  // a 4096-byte chunk of 16-bit stereo

// A device playing at its own clock and a controller that steps a chunk by
// 2 frames whenever the queue is off its target, as the slow correction
// does: the estimate is the drift, whatever the single steps are worth,
// also while the controller still drains a queue that started too full.
TEST(DriftEstimateTest, AveragesTheCorrectionStepsToTheDrift) {
    struct Case {
        double ppm;            // the server's clock against the device
        double excessSeconds;  // queued above the target at the start
    };
    for (const Case c : {Case{0, 0}, Case{40, 0}, Case{-120, 0}, Case{600, 0}, Case{600, 0.1},
                         Case{-300, -0.05}}) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, " << c.excessSeconds << " s");
        TDriftEstimate drift;
        const double target = kRate;  // frames
        double queued = target + c.excessSeconds * kRate;
        // The device plays this many frames while the server sends a chunk.
        const double playedPerChunk = kChunkFrames / (1 + c.ppm / 1e6);
        for (int chunk = 0; chunk < 10 * 60 * kRate / kChunkFrames; ++chunk) {
            const int32_t out = queued > target + 2   ? kChunkFrames - 2
                                : queued < target - 2 ? kChunkFrames + 2
                                                      : kChunkFrames;
            queued += out - playedPerChunk;
            drift.Chunk(kChunkFrames, out, std::llround(queued), kRate);
        }
        ASSERT_TRUE(drift.Ppm().has_value());
        EXPECT_NEAR(*drift.Ppm(), c.ppm, 3.0);
    }
}

TEST(DriftEstimateTest, NothingIsClaimedBeforeAMinuteOfAudio) {
    TDriftEstimate drift;
    const int chunks = static_cast<int>(TDriftEstimate::kSettleSeconds * kRate / kChunkFrames);
    for (int chunk = 0; chunk < chunks - 1; ++chunk) {
        drift.Chunk(kChunkFrames, kChunkFrames, kRate, kRate);
    }
    EXPECT_FALSE(drift.Ppm().has_value());
    drift.Chunk(kChunkFrames, kChunkFrames, kRate, 0);  // a format not set yet counts nothing
    drift.Chunk(0, 0, kRate, kRate);
    drift.Skip(kRate);  // a rebuild's chunk
    EXPECT_FALSE(drift.Ppm().has_value());
    drift.Chunk(2 * kChunkFrames, 2 * kChunkFrames, kRate, kRate);
    EXPECT_EQ(drift.Ppm(), 0.0);
}

}  // namespace
}  // namespace brivanta::client
