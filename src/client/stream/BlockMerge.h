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
// Numbers are only comparable within one numbering: a server that restarted,
// a relay whose origin restarted, or a second origin fed the same input
// number their blocks apart. The merge tells them by what it saw:
// - a connection whose blocks stop following each other (a step back, or
//   more than kMaxGap ahead) was numbered anew by its server;
// - a block behind the next number is a copy only when the merge took that
//   number with the same payload (or skipped it) among the last kRecent;
// - beside another connection, a block more than kMaxHeld ahead that does
//   not follow its connection's previous one is of another numbering.
// A numbering just ahead is taken as early blocks are: once its blocks'
// turn comes the stream follows it, and the other connection's blocks of
// those numbers, with other payloads, tell that one apart.
// A connection of another numbering stands by: its blocks are dropped while
// another connection carries the stream, and once it is alone the merged
// stream goes on from its next block in its numbering (a short jump, no gap
// counted).
//
// Threads: the client's loop thread only.
class TBlockMerge {
  public:
    enum class Verdict { Take, Copy, Early, Standby };
    // How a taken block stands to the one taken before it.
    enum class Turn {
        Continues,         // the same numbering goes on (or a fresh stream starts)
        ResumedElsewhere,  // a lone path's login did not resume where it asked
        Renumbered,        // a lone path's server numbered its stream anew
        Switched,          // a path of another numbering carries the stream on
    };
    struct PathCounters {
        uint64_t first = 0;    // blocks this path delivered first
        uint64_t copies = 0;   // blocks it delivered after another path had
        uint64_t early = 0;    // blocks it delivered ahead of a gap, held for their turn
                               // (counted as first too once taken)
        uint64_t standby = 0;  // blocks of another numbering, dropped while it stood by
    };
    // A block the merged stream takes.
    using Sink = std::function<void(const protocol::TBlockHeader& header,
                                    const protocol::Bytes& payload, Turn turn)>;
    static constexpr size_t kMaxHeld = 512;
    // How many taken numbers the merge remembers to tell a copy; more than a
    // server's queue holds, so a copy any server can send is among them.
    static constexpr uint32_t kRecent = 4096;
    // The most blocks a server skips for one connection that fell behind its
    // queue; a step further ahead is a new numbering.
    static constexpr uint32_t kMaxGap = 8192;

    explicit TBlockMerge(size_t paths);

    // Where a block comes from.
    struct From {
        size_t path = 0;
        // No other path carries the merged stream now (none is online, or
        // those online stand by in another numbering).
        bool alone = true;
        // The first block after the path's login is not the one it asked to
        // resume at: its server went on elsewhere or numbers anew. Alone, the
        // path then starts the merged stream afresh at this block; one that
        // resumed as asked is merged as ever, so what another path brought
        // since its login is not taken twice.
        bool resumeMissed = false;
    };

    // A path's login is admitted: its blocks follow each other from its next
    // one on, in a numbering not yet judged.
    void PathStarts(size_t path);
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
    const PathCounters& Counters(size_t path) const { return paths_.at(path).counters; }
    // The path's server numbers its blocks apart from the merged stream: it stands by.
    bool Apart(size_t path) const { return paths_.at(path).apart; }
    // Blocks the merged stream went on without: the numbers skipped when a
    // block was taken across a gap no path filled. A new stream (Restart, a
    // path alone that did not resume where it asked, a new numbering) counts
    // none.
    uint64_t Lost() const { return lost_; }
    size_t Held() const { return held_.size(); }

  private:
    struct HeldBlock {
        size_t path;
        protocol::TBlockHeader header;
        protocol::Bytes payload;
        uint64_t digest;
    };
    struct PathState {
        PathCounters counters;
        int32_t last = -1;   // the number of its previous block since its login
        bool apart = false;  // numbered apart from the merged stream
    };
    // A number the merged stream took (or skipped) and its payload's digest.
    struct Recent {
        int32_t seq = -1;
        bool skipped = false;
        uint64_t digest = 0;
    };
    enum class Known { Same, Different, Unknown };

    // How far seq lies ahead of the next number; half the circle or more is behind.
    uint32_t Ahead(uint16_t seq) const;
    static uint64_t Digest(const protocol::TBlockHeader& header, const protocol::Bytes& payload);
    // Whether the merged stream took seq with this digest.
    Known Check(uint16_t seq, uint64_t digest) const;
    // The block is not of the merged stream's numbering. follows: it is the
    // one after its path's previous block.
    bool OfAnotherNumbering(const From& from, bool follows, uint16_t seq, uint64_t digest) const;
    // Takes one block: the numbers between count as lost (turn Continues).
    void TakeBlock(size_t path, const protocol::TBlockHeader& header,
                   const protocol::Bytes& payload, uint64_t digest, Turn turn, const Sink& take);
    // The path stands by; its held blocks are dropped.
    void MarkApart(size_t path);
    // The next block taken starts the merged stream; the paths' numberings
    // are judged again.
    void StartAnew();
    // Takes held blocks whose turn has come, drops those another path
    // brought meanwhile; `force` takes the first one even across its gap.
    void Release(bool force, const Sink& take);

    int32_t next_ = -1;
    size_t carrier_ = 0;  // the path whose block was taken last
    uint64_t lost_ = 0;
    std::vector<PathState> paths_;
    std::deque<HeldBlock> held_;  // early blocks, in their path's order
    std::vector<Recent> recent_;  // by number modulo kRecent
};

}  // namespace brivanta::client
