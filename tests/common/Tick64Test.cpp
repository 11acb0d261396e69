/*
 * Checks that TTick64 widens a 32-bit tick into a 64-bit count. Whenever a reading is lower than
 * the previous one, the tick has wrapped and another 2^32 is added; an equal reading is not a
 * wrap. ReplayTicks supplies set readings so every wrap is exact.
 */
#include "common/Tick64.h"

#include <gtest/gtest.h>

#include <vector>

namespace brivanta::common {
namespace {

// A tick source that replays a fixed series of ticks.
TTick64 ReplayTicks(std::vector<uint32_t> ticks) {
    // Each call returns the next listed tick, so a test must call Get no more times than it listed
    // ticks.
    auto index = std::make_shared<size_t>(0);
    return TTick64([ticks = std::move(ticks), index] { return ticks[(*index)++]; });
}

TEST(TTick64, CountsTheWrapOfTheTick) {
    TTick64 tick = ReplayTicks({4294967295u, 5, 5, 7});
    const int64_t beforeWrap = tick.Get();
    const int64_t afterWrap = tick.Get();
    EXPECT_EQ(beforeWrap, 4294967295LL);
    EXPECT_EQ(afterWrap, (1LL << 32) + 5);
    EXPECT_EQ(afterWrap - beforeWrap, 6);
    EXPECT_EQ(tick.Get(), afterWrap);  // the same tick twice is the same time
    EXPECT_EQ(tick.Get(), (1LL << 32) + 7);
}

TEST(TTick64, CountsEveryWrap) {
    TTick64 tick = ReplayTicks({100, 50, 10, 20});
    EXPECT_EQ(tick.Get(), 100);
    // 50 is below 100, so it counts as one wrap, even though a real tick may have moved much
    // further.
    EXPECT_EQ(tick.Get(), (1LL << 32) + 50);
    EXPECT_EQ(tick.Get(), (2LL << 32) + 10);
    EXPECT_EQ(tick.Get(), (2LL << 32) + 20);
}

TEST(TTick64, SystemTickMoves) {
    TTick64 tick(SystemTick32);
    const int64_t first = tick.Get();
    EXPECT_GE(first, 0);
    EXPECT_GE(tick.Get(), first);
}

}  // namespace
}  // namespace brivanta::common
