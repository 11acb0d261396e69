#include "client/DriftEstimate.h"

#include <gtest/gtest.h>

namespace brivanta::client {
namespace {

constexpr int kRate = 44100;
constexpr int32_t kChunkFrames = 1024;  // a 4096-byte chunk of 16-bit stereo

// A controller that steps between 0 and one step either way, as the slow
// correction does around a small drift: the estimate is the ratio of frames
// in to frames out, whatever the single steps are worth.
TEST(DriftEstimateTest, AveragesTheCorrectionStepsToTheDrift) {
    struct Case {
        double ppm;  // the server's clock against the device
    };
    for (const Case c : {Case{0}, Case{40}, Case{-120}, Case{500}}) {
        SCOPED_TRACE(c.ppm);
        TDriftEstimate drift;
        // Each chunk is played as in x (1 - ppm): a shrink (negative step) of
        // 2 frames every so many chunks keeps a fast server's buffer level.
        const double perChunk = kChunkFrames * c.ppm / 1e6;
        double owed = 0;
        for (int chunk = 0; chunk < 20 * 60 * kRate / kChunkFrames; ++chunk) {
            owed += perChunk;
            int32_t out = kChunkFrames;
            if (owed >= 2) {
                out -= 2;
                owed -= 2;
            } else if (owed <= -2) {
                out += 2;
                owed += 2;
            }
            drift.Chunk(kChunkFrames, out, kRate);
        }
        ASSERT_TRUE(drift.Ppm().has_value());
        EXPECT_NEAR(*drift.Ppm(), c.ppm, 3.0);
    }
}

TEST(DriftEstimateTest, NothingIsClaimedBeforeAMinuteOfAudio) {
    TDriftEstimate drift;
    const int chunks = static_cast<int>(TDriftEstimate::kSettleSeconds * kRate / kChunkFrames);
    for (int chunk = 0; chunk < chunks - 1; ++chunk) {
        drift.Chunk(kChunkFrames, kChunkFrames, kRate);
    }
    EXPECT_FALSE(drift.Ppm().has_value());
    drift.Chunk(kChunkFrames, kChunkFrames, 0);  // a format not set yet counts nothing
    drift.Chunk(0, 0, kRate);
    EXPECT_FALSE(drift.Ppm().has_value());
    drift.Chunk(2 * kChunkFrames, 2 * kChunkFrames, kRate);
    EXPECT_EQ(drift.Ppm(), 0.0);
}

}  // namespace
}  // namespace brivanta::client
