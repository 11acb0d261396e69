/*
 * Checks the batching rule: how far apart write rounds are spaced for a given listener buffer,
 * listener count and send-interval override, and where the next round falls. The spacing cases
 * form one table, each checked under its own trace name; the rounds are a few direct checks.
 */
#include "server/net/BatchingRule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivanta::server {
namespace {

// kAuto as the send interval asks for a spacing worked out from the buffer and the listeners. Any
// other value is taken as it stands, even 0, or 1000, which is above the automatic cap of 250.
constexpr int kAuto = TBatchingRule::kAuto;
// A listener count with which, as every case using it shows, only the buffer decides the spacing.
constexpr int kMany = 2048;

TEST(BatchingRuleTest, SpacingComesFromTheBufferTheListenersAndTheOverride) {
    struct Case {
        std::string name;
        int sendInterval;
        int bufferMs;
        int listeners;
        int spacingMs;
    };
    // The automatic spacing is a tenth of the buffer, capped at 250 and rounded down to a 50 ms
    // step. So 1490 gives 149, which becomes 100. 500 gives 50, and 499 falls under the first step
    // and is sent at once.
    const std::vector<Case> cases = {
        {"3 s buffer: capped", kAuto, 3000, kMany, 250},
        {"2.5 s buffer: a tenth", kAuto, 2500, kMany, 250},
        {"2 s buffer (HTTP players)", kAuto, TBatchingRule::kHttpAssumedBufferMs, kMany, 200},
        {"1 s buffer", kAuto, 1000, kMany, 100},
        {"1.49 s buffer: rounded down to the quantum", kAuto, 1490, kMany, 100},
        {"0.5 s buffer: the shortest that waits", kAuto, 500, kMany, 50},
        {"0.499 s buffer: at once", kAuto, 499, kMany, 0},
        {"0.2 s buffer: at once", kAuto, 200, kMany, 0},
        {"a handful of listeners: at once", kAuto, 3000, TBatchingRule::kHandful, 0},
        {"one more than a handful", kAuto, 3000, TBatchingRule::kHandful + 1, 250},
        {"override 0: at once for a long buffer", 0, 3000, kMany, 0},
        {"override for a short buffer and few listeners", 250, 200, 1, 250},
        {"override above the automatic cap", 1000, 3000, kMany, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TBatchingRule::SpacingMs(c.sendInterval, c.bufferMs, c.listeners), c.spacingMs);
    }
}

// Rounds fall on multiples of the spacing, so listeners of one spacing that
// logged in at different times are written in the same rounds.
TEST(BatchingRuleTest, NextRoundIsTheNextMultipleOfTheSpacing) {
    // The round is the first multiple strictly after the time, so 1000, 1001 and 1249 all give
    // 1250.
    EXPECT_EQ(TBatchingRule::NextRoundMs(1000, 250), 1250);
    EXPECT_EQ(TBatchingRule::NextRoundMs(1001, 250), 1250);
    EXPECT_EQ(TBatchingRule::NextRoundMs(1249, 250), 1250);
    EXPECT_EQ(TBatchingRule::NextRoundMs(1250, 250), 1500);
    // A spacing of 0 returns the time unchanged: write at once.
    EXPECT_EQ(TBatchingRule::NextRoundMs(1234, 0), 1234);
}

}  // namespace
}  // namespace brivanta::server
