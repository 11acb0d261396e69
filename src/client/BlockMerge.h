#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brivanta::client {

// Several connections carrying the same numbered stream, merged into one:
// each block number is taken once, from whichever connection delivered it
// first, and a later copy of it is dropped before it reaches the decoder.
// Every connection delivers its blocks in order, so a block is new when its
// number lies at or ahead of the merged stream's next number (ahead: its
// server no longer held the ones between, which no path can bring now) and
// a copy when it lies behind it; numbers wrap as the stream's do.
//
// Threads: the client's loop thread only.
class TBlockMerge {
  public:
    enum class Verdict { Take, Copy };
    struct PathCounters {
        uint64_t first = 0;   // blocks this path delivered first
        uint64_t copies = 0;  // blocks it delivered after another path had
    };

    explicit TBlockMerge(size_t paths);

    // A block of the stream's numbering (music, definitions, external data)
    // as a path delivered it.
    Verdict Offer(size_t path, uint16_t seq);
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
