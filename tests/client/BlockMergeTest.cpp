// Two connections carrying the same numbered stream, merged block by block.

#include "client/BlockMerge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brivanta::client {
namespace {

using Verdict = TBlockMerge::Verdict;

struct Arrival {
    size_t path;
    uint16_t seq;
    Verdict verdict;
    bool alone = true;          // no other path carries the stream
    bool resumeMissed = false;  // the first block since a login is not the one asked for
};

// Arrivals in the order the loop sees them, with what the merge must say;
// the numbers the merged stream took, in order.
std::vector<uint16_t> Expect(TBlockMerge& merge, const std::vector<Arrival>& arrivals) {
    std::vector<uint16_t> taken;
    const auto sink = [&](const protocol::TBlockHeader& header, const protocol::Bytes&) {
        taken.push_back(header.seq);
    };
    for (const Arrival& a : arrivals) {
        protocol::TBlockHeader header;
        header.seq = a.seq;
        EXPECT_EQ(merge.Offer({a.path, a.alone, a.resumeMissed}, header, {}, sink), a.verdict)
            << "path " << a.path << " block " << a.seq;
    }
    return taken;
}

TEST(BlockMergeTest, EachNumberIsTakenOnceFromWhicheverPathBroughtItFirst) {
    TBlockMerge merge(2);
    EXPECT_EQ(merge.Next(), -1);
    Expect(merge, {
                      {0, 100, Verdict::Take},
                      {1, 100, Verdict::Copy},
                      {1, 101, Verdict::Take},  // path 1 ahead for a while
                      {1, 102, Verdict::Take},
                      {0, 101, Verdict::Copy},
                      {0, 102, Verdict::Copy},
                      {0, 103, Verdict::Take},
                      // Path 1 was cut and resumes at the merged stream's next number.
                      {0, 104, Verdict::Take},
                      {1, 105, Verdict::Take},
                      {0, 105, Verdict::Copy},
                  });
    EXPECT_EQ(merge.Next(), 106);
    EXPECT_EQ(merge.Counters(0).first, 3u);
    EXPECT_EQ(merge.Counters(0).copies, 3u);
    EXPECT_EQ(merge.Counters(1).first, 3u);
    EXPECT_EQ(merge.Counters(1).copies, 1u);
    EXPECT_EQ(merge.Lost(), 0u);
}

TEST(BlockMergeTest, NumbersWrapAndAGapIsTakenAsTheServerSentIt) {
    TBlockMerge merge(2);
    Expect(merge, {
                      {0, 65533, Verdict::Take},
                      {0, 65534, Verdict::Take},
                      {1, 65534, Verdict::Copy},
                      {1, 0, Verdict::Take},  // 65534 is followed by 0
                      {0, 0, Verdict::Copy},
                      {0, 1, Verdict::Take},
                      // A server that no longer held 2..9: nothing can bring them now.
                      {1, 10, Verdict::Take},
                      {0, 2, Verdict::Copy},
                      {0, 11, Verdict::Take},
                  });
    EXPECT_EQ(merge.Next(), 12);
    EXPECT_EQ(merge.Lost(), 8u);  // 2..9
}

// A path that joins beside another one at a server that no longer holds the
// next block starts ahead of a gap the other path is still filling: its
// blocks wait their turn instead of cutting the gap out of the audio, and
// once its partner is gone they go on from where the partner stopped.
TEST(BlockMergeTest, BesideAnotherPathBlocksAheadOfAGapWaitTheirTurn) {
    TBlockMerge merge(2);
    const auto taken = Expect(merge, {
                                         {0, 10, Verdict::Take},
                                         {1, 13, Verdict::Early, false},
                                         {1, 14, Verdict::Early, false},
                                         {0, 11, Verdict::Take, false},
                                         {1, 15, Verdict::Early, false},
                                         {0, 12, Verdict::Take, false},  // lets 13..15 on
                                         {0, 13, Verdict::Copy, false},
                                         {1, 16, Verdict::Take, false},
                                         {1, 19, Verdict::Early, false},
                                         {1, 20, Verdict::Early, false},
                                         // Path 0 is lost before 17 and 18: path 1,
                                         // alone, goes on across the gap.
                                         {1, 21, Verdict::Take, true},
                                     });
    EXPECT_EQ(taken, (std::vector<uint16_t>{10, 11, 12, 13, 14, 15, 16, 19, 20, 21}));
    EXPECT_EQ(merge.Counters(1).early, 5u);
    EXPECT_EQ(merge.Counters(1).first, 7u);
    EXPECT_EQ(merge.Held(), 0u);
    EXPECT_EQ(merge.Lost(), 2u);  // 17 and 18; 13..15 waited and were not lost
}

TEST(BlockMergeTest, AGapNoPathFillsIsGivenUpOnceTooManyBlocksWait) {
    TBlockMerge merge(2);
    std::vector<Arrival> arrivals{{0, 0, Verdict::Take}};
    for (uint16_t seq = 2; seq < 2 + TBlockMerge::kMaxHeld + 1; ++seq) {
        arrivals.push_back({1, seq, Verdict::Early, false});
    }
    const auto taken = Expect(merge, arrivals);
    // 1 never came: once one block too many waited, the gap was given up.
    EXPECT_EQ(merge.Held(), 0u);
    ASSERT_EQ(taken.size(), TBlockMerge::kMaxHeld + 2);
    EXPECT_EQ(taken[1], 2);
    EXPECT_EQ(taken.back(), TBlockMerge::kMaxHeld + 2);
    EXPECT_EQ(merge.Lost(), 1u);
}

// Path 0 logs in asking for 11; path 1 brings 11 and 12 meanwhile and is
// lost. Path 0, alone now, resumed as asked: its 11 and 12 are copies. A path
// whose server resumed elsewhere (numbering anew) starts afresh instead.
TEST(BlockMergeTest, APathThatResumedAsAskedIsMergedAndOneThatDidNotStartsAfresh) {
    TBlockMerge merge(2);
    const auto taken = Expect(merge, {
                                         {0, 10, Verdict::Take, false},
                                         {1, 10, Verdict::Copy, false},
                                         {1, 11, Verdict::Take, false},
                                         {1, 12, Verdict::Take, false},
                                         {0, 11, Verdict::Copy, true, false},
                                         {0, 12, Verdict::Copy},
                                         {0, 13, Verdict::Take},
                                         {1, 3, Verdict::Take, true, true},
                                         {1, 4, Verdict::Take},
                                     });
    EXPECT_EQ(taken, (std::vector<uint16_t>{10, 11, 12, 13, 3, 4}));
    EXPECT_EQ(merge.Lost(), 0u);  // a new numbering loses nothing it can count
}

TEST(BlockMergeTest, ARestartTakesTheNextBlockWhateverItsNumber) {
    TBlockMerge merge(1);
    Expect(merge, {{0, 500, Verdict::Take}, {0, 400, Verdict::Copy}});
    merge.Restart();
    EXPECT_EQ(merge.Next(), -1);
    Expect(merge, {{0, 400, Verdict::Take}, {0, 401, Verdict::Take}});
}

}  // namespace
}  // namespace brivanta::client
