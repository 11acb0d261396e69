#include "server/stream/BlockQueue.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/AllocationCounter.h"

namespace brivanta::server {
namespace {

// The bytes of the i-th block appended: its number, then filler, 2 to 8 bytes
// long, so that a reused payload of another length shows.
protocol::Bytes BlockBytes(uint32_t i) {
    protocol::Bytes bytes(2 + i % 7, static_cast<uint8_t>(i * 31));
    bytes[0] = static_cast<uint8_t>(i);
    bytes[1] = static_cast<uint8_t>(i >> 8);
    return bytes;
}

void AppendBlocks(TBlockQueue& queue, uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) {
        const protocol::Bytes bytes = BlockBytes(i);
        queue.Append(bytes.data(), bytes.size(), protocol::btMusic);
    }
}

// Blocks are numbered from 1, so the i-th block (from 0) has number i + 1.
TEST(BlockQueueTest, TheRingKeepsTheNewestBlocksWithTheirOwnBytesAcrossWrapAround) {
    TBlockQueue queue;
    const uint32_t total = 3 * TBlockQueue::kMaxBlocks + 5;
    AppendBlocks(queue, 0, total);
    ASSERT_EQ(queue.Size(), TBlockQueue::kMaxBlocks);
    ASSERT_EQ(queue.LastSeq(), total);
    for (uint32_t i = total - TBlockQueue::kMaxBlocks; i < total; ++i) {
        TStreamBlock block;
        ASSERT_TRUE(queue.Find(static_cast<uint16_t>(i + 1), block)) << i;
        EXPECT_EQ(block.seq, i + 1);
        ASSERT_NE(block.payload, nullptr);
        EXPECT_EQ(*block.payload, BlockBytes(i)) << i;
        EXPECT_EQ(block.length, BlockBytes(i).size());
    }
    TStreamBlock block;
    EXPECT_FALSE(queue.Find(static_cast<uint16_t>(total - TBlockQueue::kMaxBlocks), block));
    ASSERT_TRUE(queue.Find(protocol::kSeqNewest, block));
    EXPECT_EQ(*block.payload, BlockBytes(total - 1));

    queue.Clear();
    EXPECT_EQ(queue.Size(), 0u);
    AppendBlocks(queue, total, 3);  // payloads of the cleared blocks are used again
    ASSERT_TRUE(queue.Find(static_cast<uint16_t>(total + 1), block));
    EXPECT_EQ(*block.payload, BlockBytes(total));
    EXPECT_EQ(queue.Size(), 3u);
}

// A reader holding a block keeps its bytes however long the queue runs on.
TEST(BlockQueueTest, APayloadAReaderHoldsIsNeverReused) {
    TBlockQueue queue;
    AppendBlocks(queue, 0, TBlockQueue::kMaxBlocks);
    TStreamBlock held;
    ASSERT_TRUE(queue.Find(1, held));
    AppendBlocks(queue, TBlockQueue::kMaxBlocks, 3 * TBlockQueue::kMaxBlocks);
    queue.Clear();
    AppendBlocks(queue, 4 * TBlockQueue::kMaxBlocks, TBlockQueue::kMaxBlocks);
    EXPECT_EQ(*held.payload, BlockBytes(0));
    EXPECT_EQ(held.length, BlockBytes(0).size());
}

TEST(BlockQueueTest, AFullQueueAppendsWithoutAllocating) {
    TBlockQueue queue;
    int wakes = 0;
    queue.SetWakeHook([&] { ++wakes; });
    // Encoded blocks of a constant bit rate differ by a byte or so.
    const protocol::Bytes frame(418, 0x55);
    for (size_t i = 0; i < TBlockQueue::kMaxBlocks + 2; ++i) {
        queue.Append(frame.data(), frame.size() - i % 2, protocol::btMusic);
    }
    const uint64_t before = test::AllocationCount();
    for (size_t i = 0; i < 4 * TBlockQueue::kMaxBlocks; ++i) {
        queue.Append(frame.data(), frame.size() - i % 2, protocol::btMusic);
    }
    EXPECT_EQ(test::AllocationCount() - before, 0u);
    EXPECT_EQ(wakes, static_cast<int>(5 * TBlockQueue::kMaxBlocks + 2));
}

// A relay queues its origin's numbers: the next number goes on, any other
// starts the queue again there (its numbers must follow one another), across
// the wrap of the counter too; 0xFFFF is no block's number.
TEST(BlockQueueTest, AppendAsKeepsGivenNumbersAndStartsAgainAtAJump) {
    struct Case {
        const char* name;
        std::vector<uint16_t> appended;
        uint16_t oldest, last;
        size_t size;
    } cases[] = {
        {"in order", {300, 301, 302}, 300, 302, 3},
        {"over the wrap", {65533, 65534, 0, 1}, 65533, 1, 4},
        {"a jump ahead", {300, 301, 305, 306}, 305, 306, 2},
        {"a jump back", {300, 301, 7}, 7, 7, 1},
        {"a repeat", {300, 301, 301}, 301, 301, 1},
        {"0xFFFF", {300, protocol::kSeqNewest, 301}, 300, 301, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TBlockQueue queue;
        AppendBlocks(queue, 0, 5);  // the queue's own numbers 1..5 come first
        for (const uint16_t seq : c.appended) {
            const protocol::Bytes bytes = BlockBytes(seq);
            queue.AppendAs(seq, bytes.data(), bytes.size(), 9);
        }
        EXPECT_EQ(queue.OldestSeq(), c.oldest);
        EXPECT_EQ(queue.LastSeq(), c.last);
        EXPECT_EQ(queue.Size(), c.size);
        TStreamBlock block;
        ASSERT_TRUE(queue.Find(c.last, block));
        EXPECT_EQ(*block.payload, BlockBytes(c.last));
        EXPECT_EQ(block.type, 9);
    }
}

}  // namespace
}  // namespace brivanta::server
