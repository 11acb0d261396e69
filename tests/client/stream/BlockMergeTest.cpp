// Two connections carrying the same numbered stream, merged block by block.

#include "client/stream/BlockMerge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brivanta::client {
namespace {

using Verdict = TBlockMerge::Verdict;
using Turn = TBlockMerge::Turn;

struct Arrival {
    size_t path;
    uint16_t seq;
    Verdict verdict;
    bool alone = true;          // no other path carries the stream
    bool resumeMissed = false;  // the first block since a login is not the one asked for
    int content = -1;           // the payload's one byte; -1 an empty payload
};

// Arrivals in the order the loop sees them, with what the merge must say;
// the numbers the merged stream took, in order, and how each followed the
// one before (`turns`, when given).
std::vector<uint16_t> Expect(TBlockMerge& merge, const std::vector<Arrival>& arrivals,
                             std::vector<Turn>* turns = nullptr) {
    std::vector<uint16_t> taken;
    const auto sink = [&](const protocol::TBlockHeader& header, const protocol::Bytes&, Turn turn) {
        taken.push_back(header.seq);
        if (turns) {
            turns->push_back(turn);
        }
    };
    for (const Arrival& a : arrivals) {
        protocol::TBlockHeader header;
        header.seq = a.seq;
        const protocol::Bytes payload =
            a.content < 0 ? protocol::Bytes{} : protocol::Bytes{static_cast<uint8_t>(a.content)};
        EXPECT_EQ(merge.Offer({a.path, a.alone, a.resumeMissed}, header, payload, sink), a.verdict)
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
    TBlockMerge merge(2);
    Expect(merge, {{0, 400, Verdict::Take}, {0, 401, Verdict::Take}, {1, 400, Verdict::Copy}});
    merge.Restart();
    EXPECT_EQ(merge.Next(), -1);
    Expect(merge, {{1, 400, Verdict::Take}, {1, 401, Verdict::Take}});
}

struct Renumbering {
    uint16_t last;  // the path's last block in the old numbering
    uint16_t anew;  // its next block
};

class LonePathNumberedAnewTest : public ::testing::TestWithParam<Renumbering> {};

// One connection whose blocks stop following each other (a step back, a
// step to the same number, or a leap further than any skip of a server): the
// stream goes on from the new number, no block dropped, no gap counted.
TEST_P(LonePathNumberedAnewTest, GoesOnFromTheNewNumberWithoutAGap) {
    const Renumbering r = GetParam();
    TBlockMerge merge(1);
    std::vector<Turn> turns;
    const auto taken = Expect(merge,
                              {{0, static_cast<uint16_t>(r.last - 1), Verdict::Take},
                               {0, r.last, Verdict::Take},
                               {0, r.anew, Verdict::Take},
                               {0, protocol::NextSeq(r.anew), Verdict::Take}},
                              &turns);
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_EQ(turns, (std::vector<Turn>{Turn::Continues, Turn::Continues, Turn::Renumbered,
                                        Turn::Continues}));
    EXPECT_EQ(merge.Lost(), 0u);
    EXPECT_EQ(merge.Next(), protocol::NextSeq(protocol::NextSeq(r.anew)));
}

INSTANTIATE_TEST_SUITE_P(
    StepsBackAndLeaps, LonePathNumberedAnewTest,
    ::testing::Values(Renumbering{3000, 100},   // far behind
                      Renumbering{3000, 2990},  // just behind
                      Renumbering{3000, 3000},  // the same number again
                      Renumbering{40000, 5},    // tens of thousands ahead, across the wrap
                      Renumbering{100, 100 + TBlockMerge::kMaxGap + 1}));

// A server that skipped blocks for a connection that fell behind its queue
// is no new numbering: the skip counts as lost.
TEST(BlockMergeTest, ASkipWithinTheGapIsLost) {
    TBlockMerge merge(1);
    std::vector<Turn> turns;
    Expect(merge, {{0, 100, Verdict::Take}, {0, 100 + TBlockMerge::kMaxGap, Verdict::Take}},
           &turns);
    EXPECT_EQ(turns, (std::vector<Turn>{Turn::Continues, Turn::Continues}));
    EXPECT_EQ(merge.Lost(), TBlockMerge::kMaxGap - 1);
}

// Two servers numbering apart, and the cases that tell them: a number taken
// with another payload, a number never taken (far behind), a number too far
// ahead to wait for. The path of the other numbering stands by; once alone
// it carries the stream on from its next block.
struct ApartCase {
    const char* name;
    uint16_t seq;  // path 1's first block beside path 0's 100..102
    int content;
};

class TwoNumberingsTest : public ::testing::TestWithParam<ApartCase> {};

TEST_P(TwoNumberingsTest, TheOtherNumberingStandsByUntilItIsAlone) {
    const ApartCase c = GetParam();
    TBlockMerge merge(2);
    std::vector<Turn> turns;
    const auto next = [](uint16_t seq, uint16_t k) {
        return static_cast<uint16_t>((seq + k) % protocol::kSeqModulus);
    };
    const auto taken = Expect(merge,
                              {
                                  {0, 100, Verdict::Take, true, false, 1},
                                  {0, 101, Verdict::Take, true, false, 1},
                                  {0, 102, Verdict::Take, true, false, 1},
                                  {1, c.seq, Verdict::Standby, false, true, c.content},
                                  {1, next(c.seq, 1), Verdict::Standby, false, false, 2},
                                  {0, 103, Verdict::Take, false, false, 1},
                                  // Path 0 is lost: path 1, alone, carries on.
                                  {1, next(c.seq, 2), Verdict::Take, true, false, 2},
                                  {1, next(c.seq, 3), Verdict::Take, true, false, 2},
                              },
                              &turns);
    EXPECT_EQ(taken, (std::vector<uint16_t>{100, 101, 102, 103, next(c.seq, 2), next(c.seq, 3)}));
    EXPECT_EQ(turns, (std::vector<Turn>{Turn::Continues, Turn::Continues, Turn::Continues,
                                        Turn::Continues, Turn::Switched, Turn::Continues}));
    EXPECT_EQ(merge.Counters(1).standby, 2u);
    EXPECT_EQ(merge.Counters(1).copies, 0u);
    EXPECT_FALSE(merge.Apart(1));
    EXPECT_EQ(merge.Lost(), 0u);
}

INSTANTIATE_TEST_SUITE_P(HowTheyAreTold, TwoNumberingsTest,
                         ::testing::Values(ApartCase{"TakenWithAnotherPayload", 101, 2},
                                           ApartCase{"NeverTaken", 60000, 2},
                                           ApartCase{"TooFarAhead", 103 + TBlockMerge::kMaxHeld + 1,
                                                     2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A path of another numbering whose numbers lie just ahead: its blocks wait
// as early ones, and once their turn comes the stream follows them (a jump
// of two blocks); the other path's blocks of those numbers, with other
// payloads, are then told apart: that path stands by.
TEST(BlockMergeTest, ANumberingJustAheadIsFollowedAndTheOtherOneStandsBy) {
    TBlockMerge merge(2);
    const auto taken = Expect(merge, {
                                         {0, 100, Verdict::Take, true, false, 1},
                                         {1, 102, Verdict::Early, false, true, 2},
                                         {1, 103, Verdict::Early, false, false, 2},
                                         {0, 101, Verdict::Take, false, false, 1},
                                         {0, 102, Verdict::Standby, false, false, 1},
                                         {1, 104, Verdict::Take, false, false, 2},
                                         {0, 103, Verdict::Standby, false, false, 1},
                                     });
    EXPECT_EQ(taken, (std::vector<uint16_t>{100, 101, 102, 103, 104}));
    EXPECT_TRUE(merge.Apart(0));
    EXPECT_FALSE(merge.Apart(1));
    EXPECT_EQ(merge.Lost(), 0u);
}

// Copies a lagging path brings once it is alone are verified by their
// payloads: the same bytes under a number taken are copies.
TEST(BlockMergeTest, ALonePathsCopiesOfTakenBlocksAreDropped) {
    TBlockMerge merge(2);
    const auto taken = Expect(merge, {
                                         {0, 10, Verdict::Take, true, false, 10},
                                         {0, 11, Verdict::Take, false, false, 11},
                                         {1, 10, Verdict::Copy, false, true, 10},
                                         {0, 12, Verdict::Take, false, false, 12},
                                         // Path 0 is lost; path 1 lags behind it.
                                         {1, 11, Verdict::Copy, true, false, 11},
                                         {1, 12, Verdict::Copy, true, false, 12},
                                         {1, 13, Verdict::Take, true, false, 13},
                                     });
    EXPECT_EQ(taken, (std::vector<uint16_t>{10, 11, 12, 13}));
    EXPECT_FALSE(merge.Apart(1));
}

}  // namespace
}  // namespace brivanta::client
