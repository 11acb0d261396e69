/*
 * Tests a ring of buffer pointers passed from one owner thread to one audio thread, and the state
 * each buffer carries between its owner and the device. The ring is a fixed-capacity FIFO: Front
 * gives null when it is empty and Push refuses when it is full. A buffer goes from rewritable, to
 * claimed by the device, to finished. While a rewrite is in progress, the device cannot claim the
 * buffer.
 */
#include "audio/WaveBufferRing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brivanta::audio {
namespace {

TEST(DeviceBufferRingTest, KeepsOrderAndRefusesWhenFull) {
    auto ring = std::make_unique<TWaveBufferRing>();
    TWaveBuffer buffers[2] = {TWaveBuffer(1), TWaveBuffer(1)};
    EXPECT_EQ(ring->Front(), nullptr);
    ASSERT_TRUE(ring->Push(&buffers[0]));
    ASSERT_TRUE(ring->Push(&buffers[1]));
    EXPECT_EQ(ring->Front(), &buffers[0]);
    ring->Pop();
    EXPECT_EQ(ring->Front(), &buffers[1]);
    ring->Pop();
    EXPECT_EQ(ring->Front(), nullptr);

    // The same buffer may be pushed again and again. The ring takes exactly kCapacity pointers,
    // refuses the next one, and takes one more after a single Pop.
    for (size_t i = 0; i < TWaveBufferRing::kCapacity; ++i) {
        ASSERT_TRUE(ring->Push(&buffers[0]));
    }
    EXPECT_FALSE(ring->Push(&buffers[1]));
    ring->Pop();
    EXPECT_TRUE(ring->Push(&buffers[1]));
}

// An owner thread hands buffers over while an audio thread works them off:
// every buffer arrives once, in order, with its data visible.
TEST(DeviceBufferRingTest, PassesBuffersBetweenTwoThreadsInOrder) {
    constexpr size_t kCount = 50000;
    auto ring = std::make_unique<TWaveBufferRing>();
    std::vector<std::unique_ptr<TWaveBuffer>> buffers;
    for (size_t i = 0; i < kCount; ++i) {
        // Each buffer holds its own index. The consumer compares it with the count it has seen,
        // which shows both the order and that data written before Push is visible on the other
        // thread.
        buffers.push_back(std::make_unique<TWaveBuffer>(sizeof(size_t)));
        *reinterpret_cast<size_t*>(buffers.back()->data.data()) = i;
    }
    std::thread consumer([&] {
        for (size_t expected = 0; expected < kCount;) {
            TWaveBuffer* buffer = ring->Front();
            if (buffer == nullptr) {
                std::this_thread::yield();
                continue;
            }
            EXPECT_TRUE(buffer->TryClaim());
            EXPECT_EQ(*reinterpret_cast<const size_t*>(buffer->data.data()), expected);
            buffer->MarkFinished();
            ring->Pop();
            ++expected;
        }
    });
    // The producer yields and retries the same buffer while the ring is full, so no index is
    // skipped.
    for (size_t i = 0; i < kCount;) {
        if (ring->Push(buffers[i].get())) {
            ++i;
        } else {
            std::this_thread::yield();
        }
    }
    consumer.join();
    for (const auto& buffer : buffers) {
        EXPECT_TRUE(buffer->IsFinished());
    }
}

TEST(DeviceBufferRingTest, OwnerRewritesOnlyBuffersTheDeviceHasNotBegun) {
    TWaveBuffer buffer(4);
    ASSERT_TRUE(buffer.TryBeginRewrite());
    EXPECT_FALSE(buffer.TryClaim());  // the device comes back later
    buffer.EndRewrite();
    EXPECT_TRUE(buffer.TryClaim());
    // A second claim by the device still succeeds. Once claimed, the buffer can no longer be
    // rewritten by its owner, and finishing it does not reopen it.
    EXPECT_TRUE(buffer.TryClaim());  // still its own
    EXPECT_FALSE(buffer.TryBeginRewrite());
    EXPECT_FALSE(buffer.IsFinished());
    buffer.MarkFinished();
    EXPECT_TRUE(buffer.IsFinished());
    EXPECT_FALSE(buffer.TryBeginRewrite());
}

}  // namespace
}  // namespace brivanta::audio
