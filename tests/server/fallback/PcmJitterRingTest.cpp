#include "server/fallback/PcmJitterRing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace brivanta::server {
namespace {

std::vector<uint8_t> Counting(uint8_t from, size_t bytes) {
    std::vector<uint8_t> data(bytes);
    std::iota(data.begin(), data.end(), from);
    return data;
}

std::vector<uint8_t> Pull(TPcmJitterRing& ring, size_t bytes, size_t* silent = nullptr) {
    std::vector<uint8_t> out(bytes, 0xAA);
    const size_t missing = ring.Pull(out.data(), bytes);
    if (silent != nullptr) {
        *silent = missing;
    }
    return out;
}

// In order across the wrap, and the oldest dropped when full.
TEST(PcmJitterRingTest, KeepsOrderAcrossTheWrapAndDropsTheOldestWhenFull) {
    TPcmJitterRing ring(8, 0);
    ring.SetDelivering(true);
    const auto first = Counting(0, 6);
    ring.Push(first.data(), first.size());
    EXPECT_EQ(Pull(ring, 4), Counting(0, 4));
    const auto second = Counting(6, 6);  // wraps round the end
    ring.Push(second.data(), second.size());
    EXPECT_EQ(ring.Buffered(), 8u);
    EXPECT_EQ(Pull(ring, 8), Counting(4, 8));

    const auto tooMuch = Counting(20, 12);  // 4 more than it holds
    ring.Push(tooMuch.data(), tooMuch.size());
    EXPECT_EQ(ring.DroppedBytes(), 4u);
    EXPECT_EQ(Pull(ring, 8), Counting(24, 8));
    const auto part = Counting(40, 6);
    ring.Push(part.data(), part.size());
    ring.Push(part.data(), 4);  // overflows by 2: the oldest 2 go
    EXPECT_EQ(ring.DroppedBytes(), 6u);
    EXPECT_EQ(Pull(ring, 8), (std::vector<uint8_t>{42, 43, 44, 45, 40, 41, 42, 43}));
}

// An underrun gives what is there and silence for the rest; then silence
// until the prime has gathered again, which then plays in order.
TEST(PcmJitterRingTest, AnUnderrunIsSilenceUntilThePrimeHasGathered) {
    TPcmJitterRing ring(16, 6);
    ring.SetDelivering(true);
    size_t silent = 0;
    EXPECT_EQ(Pull(ring, 4, &silent), std::vector<uint8_t>(4, 0));  // nothing yet
    EXPECT_EQ(silent, 4u);
    const auto data = Counting(1, 6);
    ring.Push(data.data(), 4);
    EXPECT_EQ(Pull(ring, 2, &silent), std::vector<uint8_t>(2, 0));  // below the prime
    EXPECT_EQ(silent, 2u);
    ring.Push(data.data() + 4, 2);
    EXPECT_EQ(Pull(ring, 4, &silent), Counting(1, 4));
    EXPECT_EQ(silent, 0u);
    EXPECT_EQ(Pull(ring, 4, &silent), (std::vector<uint8_t>{5, 6, 0, 0}));
    EXPECT_EQ(silent, 2u);
    EXPECT_EQ(ring.SilentBytes(), 8u);

    ring.Push(data.data(), 2);  // dry before: gathers again
    EXPECT_EQ(Pull(ring, 2, &silent), std::vector<uint8_t>(2, 0));
    EXPECT_EQ(ring.Buffered(), 2u);
}

// A source that stops delivering leaves nothing stale behind.
TEST(PcmJitterRingTest, NotDeliveringEmptiesTheRing) {
    TPcmJitterRing ring(8, 0);
    EXPECT_FALSE(ring.Delivering());
    ring.SetDelivering(true);
    const auto data = Counting(1, 6);
    ring.Push(data.data(), data.size());
    ring.SetDelivering(false);
    EXPECT_FALSE(ring.Delivering());
    EXPECT_EQ(ring.Buffered(), 0u);
    EXPECT_EQ(Pull(ring, 4), std::vector<uint8_t>(4, 0));
}

}  // namespace
}  // namespace brivanta::server
