#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brivanta::client {

// Several connections carrying the same numbered stream, merged into one:
// each block number is taken once, from whichever connection delivered it
// first, and a later copy of it is dropped before it reaches the decoder.
// Every connection delivers its blocks in order, so a block is a copy when
// its number lies behind the merged stream's next number, and new when it is
// that number. A block further ahead means its server no longer held the
// ones between: a connection alone takes it (no path can bring the ones
// between now), while beside another connection it is early and dropped,
// since the other one brings the blocks between and then this one again.
// Numbers wrap as the stream's do.
//
// Threads: the client's loop thread only.
class TBlockMerge {
  public:
    enum class Verdict { Take, Copy, Early };
    struct PathCounters {
        uint64_t first = 0;   // blocks this path delivered first
        uint64_t copies = 0;  // blocks it delivered after another path had
        uint64_t early = 0;   // blocks it delivered ahead of a gap the other path fills
    };

    explicit TBlockMerge(size_t paths);

    // A block of the stream's numbering (music, definitions, external data)
    // as a path delivered it; alone: no other path carries the stream now.
    Verdict Offer(size_t path, uint16_t seq, bool alone = true);
    // The number a path asks for when it logs in: the merged stream's next
    // block; -1 before the first (the newest is asked for).
    int32_t Next() const { return next_; }
    // A new stream: the next block taken starts it.
    void Restart() { next_ = -1; }
    const PathCounters& Counters(size_t path) const { return counters_.at(path); }

  private:
    int32_t next_ = -1;
    std::vector<PathCounters> counters_;
};

}  // namespace brivanta::client
