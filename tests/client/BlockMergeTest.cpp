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
    bool alone = true;  // no other path carries the stream
};

// Arrivals in the order the loop sees them, with what the merge must say.
void Expect(TBlockMerge& merge, const std::vector<Arrival>& arrivals) {
    for (const Arrival& a : arrivals) {
        EXPECT_EQ(merge.Offer(a.path, a.seq, a.alone), a.verdict) << "path " << a.path << " block " << a.seq;
    }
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
}

// A path that joins beside another one at a server that no longer holds the
// next block starts ahead of a gap the other path is still filling: its
// blocks wait their turn instead of cutting the gap out of the audio.
TEST(BlockMergeTest, BesideAnotherPathABlockAheadOfAGapIsEarly) {
    TBlockMerge merge(2);
    Expect(merge, {
                      {0, 10, Verdict::Take},
                      {1, 14, Verdict::Early, false},
                      {0, 11, Verdict::Take},
                      {1, 15, Verdict::Early, false},
                      {0, 12, Verdict::Take},
                      {0, 13, Verdict::Take},
                      {0, 14, Verdict::Take},
                      {1, 16, Verdict::Take, false},  // caught up: the next block
                      {0, 15, Verdict::Copy},
                      {0, 16, Verdict::Copy},
                  });
    EXPECT_EQ(merge.Counters(1).early, 2u);
    EXPECT_EQ(merge.Counters(1).first, 1u);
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
