#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "protocol/AudioProtocol.h"

namespace brivanta::client {

// Several connections carrying the same numbered stream, merged into one:
// each block number is taken once, from whichever connection delivered it
// first, and a later copy of it is dropped before it reaches the decoder.
// Every connection delivers its blocks in order, so a block is a copy when
// its number lies behind the merged stream's next number, and new when it is
// that number. A block further ahead means its server no longer held the
// ones between. A connection alone takes it: no path can bring the ones
// between now. Beside another connection it is early: it is held, in order,
// while the other one fills the gap, and taken when its turn comes; held
// blocks are let through with their gap once their connection is alone or
// more than kMaxHeld wait. Numbers wrap as the stream's do.
//
// Threads: the client's loop thread only.
class TBlockMerge {
  public:
    enum class Verdict { Take, Copy, Early };
    struct PathCounters {
        uint64_t first = 0;   // blocks this path delivered first
        uint64_t copies = 0;  // blocks it delivered after another path had
        uint64_t early = 0;   // blocks it delivered ahead of a gap, held for their turn
                              // (counted as first too once taken)
    };
    // A block the merged stream takes.
    using Sink =
        std::function<void(const protocol::TBlockHeader& header, const protocol::Bytes& payload)>;
    static constexpr size_t kMaxHeld = 512;

    explicit TBlockMerge(size_t paths);

    // Where a block comes from.
    struct From {
        size_t path = 0;
        bool alone = true;  // no other path carries the stream now
        // The first block after the path's login is not the one it asked to
        // resume at: its server went on elsewhere or numbers anew. Alone, the
        // path then starts the merged stream afresh at this block; one that
        // resumed as asked is merged as ever, so what another path brought
        // since its login is not taken twice.
        bool resumeMissed = false;
    };

    // A block of the stream's numbering (music, definitions, external data)
    // as a path delivered it. Every block the merged stream takes by it goes
    // to `take` in order: held blocks whose turn came, and this one when it
    // is new. The sink may throw; the merge has counted the block as taken
    // by then.
    Verdict Offer(const From& from, const protocol::TBlockHeader& header,
                  const protocol::Bytes& payload, const Sink& take);
    // The number a path asks for when it logs in: the merged stream's next
    // block; -1 before the first (the newest is asked for).
    int32_t Next() const { return next_; }
    // A new stream: the next block taken starts it; held blocks are dropped.
    void Restart();
    const PathCounters& Counters(size_t path) const { return counters_.at(path); }
    // Blocks the merged stream went on without: the numbers skipped when a
    // block was taken across a gap no path filled. A new stream (Restart, a
    // path alone that did not resume where it asked) counts none.
    uint64_t Lost() const { return lost_; }
    size_t Held() const { return held_.size(); }

  private:
    struct HeldBlock {
        size_t path;
        protocol::TBlockHeader header;
        protocol::Bytes payload;
    };
    // How far seq lies ahead of the next number; half the circle or more is behind.
    uint32_t Ahead(uint16_t seq) const;
    // Takes held blocks whose turn has come, drops those another path
    // brought meanwhile; `force` takes the first one even across its gap.
    void Release(bool force, const Sink& take);

    int32_t next_ = -1;
    uint64_t lost_ = 0;
    std::vector<PathCounters> counters_;
    std::deque<HeldBlock> held_;  // early blocks, in their path's order
};

}  // namespace brivanta::client
