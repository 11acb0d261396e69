#include "server/net/UnfinishedHandshakes.h"

#include <gtest/gtest.h>

namespace brivanta::server {
namespace {

const common::TNetAddress kA{10, 0, 0, 1};
const common::TNetAddress kB{10, 0, 0, 2};
constexpr int kStallMs = 1000;

// The handshake that gives way is one that stalled, of the address with the
// most unfinished (so a flood from one address gives way first), the oldest
// of those; one whose peer sent something lately never gives way.
TEST(UnfinishedHandshakesTest, AStalledOneOfTheBusiestAddressGivesWayFirst) {
    TUnfinishedHandshakes handshakes;
    handshakes.Add(1, kB, 0);
    const auto a2 = handshakes.Add(2, kA, 100);
    handshakes.Add(3, kA, 200);
    handshakes.Add(4, kA, 300);
    EXPECT_EQ(handshakes.Count(), 4);
    EXPECT_EQ(handshakes.CountFrom(kA), 3);

    EXPECT_FALSE(handshakes.Stalled(999, kStallMs));
    EXPECT_EQ(handshakes.Stalled(1000, kStallMs), 1u);  // the only one stalled yet
    EXPECT_EQ(handshakes.Stalled(1100, kStallMs), 2u);  // kB's older one is not the busiest's
    EXPECT_EQ(handshakes.Stalled(1100, kStallMs, &kB), 1u);
    handshakes.Progressed(a2, 1100);
    EXPECT_EQ(handshakes.Stalled(1200, kStallMs), 3u);
    EXPECT_EQ(handshakes.Stalled(1200, kStallMs, &kA), 3u);

    handshakes.Remove(a2);
    EXPECT_EQ(handshakes.Count(), 3);
    EXPECT_EQ(handshakes.CountFrom(kA), 2);
    EXPECT_EQ(handshakes.CountFrom(common::TNetAddress{10, 0, 0, 9}), 0);
}

}  // namespace
}  // namespace brivanta::server
