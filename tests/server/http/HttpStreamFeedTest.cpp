#include "server/http/HttpStreamFeed.h"

#include <gtest/gtest.h>

#include <string>

#include "PassThroughContainer.h"
#include "common/Clock.h"
#include "protocol/StreamTestKit.h"

namespace brivanta::server {
namespace {

const protocol::TStreamParams kParams{common::TWaveFormatEx{85, 2, 44100, 16000, 1, 0, 12},
                                      "MPEG Layer-3 Codec", "128 kBit/s"};

struct HttpStreamFeedTest : ::testing::Test {
    common::TVirtualClock clock{100000};
    testkit::LogSink log;
    TStreamQueue queue;
    THttpStreamFeed feed{&PassThroughContainer::Create, 1, log.Writer()};

    // Music blocks whose payload is their own number as text.
    void AddNumbered(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string text = std::to_string(protocol::NextSeq(queue.LastSeq()));
            queue.Append(text.data(), text.size(), protocol::btMusic);
        }
    }
    std::string ChunkText(uint64_t index) {
        const auto* chunk = feed.ChunkAt(index);
        return chunk ? std::string((*chunk)->begin(), (*chunk)->end()) : "none";
    }
};

// A feed that starts on a full queue takes every queued block, oldest first,
// and follows on across the wrap of the sequence numbers without a gap.
TEST_F(HttpStreamFeedTest, StartsAtTheOldestBlockAndFollowsAcrossTheWrap) {
    queue.SetStreamParams(kParams);
    AddNumbered(65530);  // the queue holds 63483 .. 65530
    feed.Pull(queue);
    ASSERT_EQ(feed.EndIndex(), TStreamQueue::kMaxBlocks);
    EXPECT_EQ(ChunkText(0), "63483");
    EXPECT_EQ(ChunkText(feed.JoinIndex()), "65530");
    AddNumbered(7);  // 65531 .. 65534, 0, 1, 2
    feed.Pull(queue);
    EXPECT_EQ(feed.EndIndex(), TStreamQueue::kMaxBlocks + 7);
    EXPECT_EQ(ChunkText(feed.EndIndex() - 4), "65534");
    EXPECT_EQ(ChunkText(feed.EndIndex() - 3), "0");
    EXPECT_EQ(ChunkText(feed.EndIndex() - 1), "2");
    EXPECT_EQ(ChunkText(0), "none");  // the oldest left the feed's bound
}

// A feed that fell further behind than the queue holds goes on at the
// newest block instead of waiting for numbers that will not come again.
TEST_F(HttpStreamFeedTest, FeedThatMissedBlocksGoesOnAtTheNewest) {
    queue.SetStreamParams(kParams);
    AddNumbered(1);
    feed.Pull(queue);
    AddNumbered(static_cast<int>(TStreamQueue::kMaxBlocks) + 10);
    feed.Pull(queue);
    EXPECT_EQ(ChunkText(feed.EndIndex() - 1), std::to_string(queue.LastSeq()));
    AddNumbered(1);
    feed.Pull(queue);
    EXPECT_EQ(ChunkText(feed.EndIndex() - 1), std::to_string(queue.LastSeq()));
}

}  // namespace
}  // namespace brivanta::server
