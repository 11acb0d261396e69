/*
 * Merges the numbered blocks that one or more connections deliver into one stream in number order,
 * handing each accepted block once to a Sink together with a Turn chosen from how it joins the
 * blocks before it. Offer is the entry point: it tracks each path's last number, decides whether a
 * block belongs to the numbering being played, drops numbers already passed, and holds blocks that
 * run ahead until the gap fills or more than kMaxHeld wait. A ring of kRecent numbers with payload
 * digests tells a late copy from a block of another numbering. Restart, StartAnew, PathStarts and
 * MarkApart reset parts of this shared state as connections start or diverge.
 */
#include "client/stream/BlockMerge.h"

#include <algorithm>

namespace brivanta::client {

namespace {

// Numbers wrap at kSeqModulus; a distance from next_ of half the circle or more counts as behind,
// anything less as ahead.
constexpr uint32_t kHalfCircle = protocol::kSeqModulus / 2;

// One block after another on a connection steps by one, or by the blocks its
// server skipped; a step back, or one further than any skip, is a new numbering.
bool NumberingBreaks(int32_t last, uint16_t seq, uint32_t maxGap) {
    // The forward distance around the circle: last 10 and seq 12 give step 2; seq 10 gives 0, a
    // repeat; seq 9 gives kSeqModulus - 1, past any skip.
    const uint32_t step =
        (seq + protocol::kSeqModulus - static_cast<uint32_t>(last)) % protocol::kSeqModulus;
    return step == 0 || step > maxGap;
}

}  // namespace

// One PathState per path; every path index given later must be below paths, as at() throws
// otherwise.
TBlockMerge::TBlockMerge(size_t paths) : paths_(paths), recent_(kRecent) {}

uint32_t TBlockMerge::Ahead(uint16_t seq) const {
    // Before any block is taken (next_ -1) every number counts as the next one, distance 0.
    if (next_ < 0) {
        return 0;
    }
    // next_ 100 and seq 103 give 3 ahead; seq 99 gives kSeqModulus - 1, at or past kHalfCircle,
    // meaning already passed.
    return (seq + protocol::kSeqModulus - static_cast<uint32_t>(next_)) % protocol::kSeqModulus;
}

// FNV-1a over the type and the payload: two servers of one numbering send
// the same bytes under a number, two numberings almost never do.
uint64_t TBlockMerge::Digest(const protocol::TBlockHeader& header, const protocol::Bytes& payload) {
    uint64_t digest = 14695981039346656037ull;
    const auto mix = [&digest](uint8_t byte) {
        digest ^= byte;
        digest *= 1099511628211ull;
    };
    mix(header.type);
    for (const uint8_t byte : payload) {
        mix(byte);
    }
    return digest;
}

TBlockMerge::Known TBlockMerge::Check(uint16_t seq, uint64_t digest) const {
    // A slot answers only for the exact number stored in it; numbers kRecent apart share a slot,
    // so an overwritten one yields Unknown.
    const Recent& recent = recent_[seq % kRecent];
    if (recent.seq != seq) {
        return Known::Unknown;
    }
    // A skipped number has no digest, so any late block under it counts as Same, a copy.
    return recent.skipped || recent.digest == digest ? Known::Same : Known::Different;
}

bool TBlockMerge::OfAnotherNumbering(const From& from, bool follows, uint16_t seq,
                                     uint64_t digest) const {
    if (next_ < 0) {
        return false;
    }
    const uint32_t ahead = Ahead(seq);
    // A block behind next_ is of another numbering unless the ring confirms it as the block
    // already passed; Unknown counts as another too.
    if (ahead >= kHalfCircle) {
        return Check(seq, digest) != Known::Same;
    }
    // Blocks that follow their path's held ones wait until the gap is given up.
    return !from.alone && !follows && ahead > kMaxHeld;
}

void TBlockMerge::Restart() {
    StartAnew();
    for (PathState& state : paths_) {
        // Unlike StartAnew, every path also forgets its last number, so the next block on any path
        // neither follows nor breaks.
        state.last = -1;
    }
}

void TBlockMerge::StartAnew() {
    next_ = -1;
    held_.clear();
    for (PathState& state : paths_) {
        state.apart = false;
    }
}

void TBlockMerge::PathStarts(size_t path) {
    // Resets only this path's own history; next_ and the held blocks of other paths stay.
    PathState& state = paths_.at(path);
    state.last = -1;
    state.apart = false;
}

void TBlockMerge::MarkApart(size_t path) {
    paths_.at(path).apart = true;
    // Blocks this path had held are dropped so they never reach the stream.
    std::erase_if(held_, [path](const HeldBlock& block) { return block.path == path; });
}

TBlockMerge::Verdict TBlockMerge::Offer(const From& from, const protocol::TBlockHeader& header,
                                        const protocol::Bytes& payload, const Sink& take) {
    const size_t path = from.path;
    PathState& state = paths_.at(path);
    const uint64_t digest = Digest(header, payload);
    // follows and breaks are judged against the previous number before last is overwritten; a
    // path's first block (last -1) does neither.
    const bool follows = state.last >= 0 && protocol::NextSeq(state.last) == header.seq;
    const bool breaks = state.last >= 0 && NumberingBreaks(state.last, header.seq, kMaxGap);
    state.last = header.seq;
    const bool another =
        breaks || state.apart || OfAnotherNumbering(from, follows, header.seq, digest);
    if (from.alone && (from.resumeMissed || another)) {
        const Turn turn = !another                           ? Turn::ResumedElsewhere
                          : carrier_ == path && !state.apart ? Turn::Renumbered
                                                             : Turn::Switched;
        // StartAnew runs before TakeBlock, so Ahead sees next_ -1 and no blocks are counted lost
        // for the jump to the new number.
        StartAnew();
        TakeBlock(path, header, payload, digest, turn, take);
        return Verdict::Take;
    }
    if (from.alone) {
        // A lone path has nothing else to wait for, so every held block is forced out first, each
        // gap counted lost, before this block is placed.
        while (!held_.empty()) {
            Release(true, take);
        }
    } else if (another) {
        // With several paths a block of another numbering puts its path on standby rather than
        // disturbing the stream; it stays apart until StartAnew or PathStarts.
        MarkApart(path);
        ++state.counters.standby;
        return Verdict::Standby;
    }
    const uint32_t ahead = Ahead(header.seq);
    if (ahead >= kHalfCircle) {
        ++state.counters.copies;
        // Release still runs, dropping held blocks that another path has since delivered.
        Release(false, take);
        return Verdict::Copy;
    }
    // Ahead on one of several paths: held, since another path may yet bring the missing numbers;
    // once more than kMaxHeld wait, the front held block is forced out and its gap skipped.
    if (ahead > 0 && !from.alone) {
        ++state.counters.early;
        held_.push_back({path, header, payload, digest});
        Release(held_.size() > kMaxHeld, take);
        return Verdict::Early;
    }
    // The next number, or a lone path's block ahead, is taken at once; a lone path's gap counts as
    // lost.
    TakeBlock(path, header, payload, digest, Turn::Continues, take);
    Release(false, take);
    return Verdict::Take;
}

void TBlockMerge::TakeBlock(size_t path, const protocol::TBlockHeader& header,
                            const protocol::Bytes& payload, uint64_t digest, Turn turn,
                            const Sink& take) {
    // next_ 100 and seq 103 add 3 to lost_ for numbers 100 to 102.
    const uint32_t skipped = Ahead(header.seq);
    lost_ += skipped;
    // A late copy of a skipped number is still a copy.
    for (uint32_t k = skipped > kRecent ? skipped - kRecent : 0; k < skipped; ++k) {
        const auto seq =
            static_cast<uint16_t>((static_cast<uint32_t>(next_) + k) % protocol::kSeqModulus);
        recent_[seq % kRecent] = {seq, true, 0};
    }
    recent_[header.seq % kRecent] = {header.seq, false, digest};
    next_ = protocol::NextSeq(header.seq);
    carrier_ = path;
    ++paths_.at(path).counters.first;
    take(header, payload, turn);
}

void TBlockMerge::Release(bool force, const Sink& take) {
    // Walks held_ from the front, in the order blocks were held, not by number.
    while (!held_.empty()) {
        const HeldBlock& front = held_.front();
        const uint32_t ahead = Ahead(front.header.seq);
        if (ahead >= kHalfCircle) {
            // Another path brought it meanwhile: the same block, or one of
            // another numbering, whose path then stands by.
            const size_t path = front.path;
            const bool differs = Check(front.header.seq, front.digest) == Known::Different;
            held_.pop_front();
            if (differs) {
                MarkApart(path);
            }
            continue;
        }
        // A gap still lies before the front block; without force the release stops here, and force
        // covers only one block since it is cleared next.
        if (ahead > 0 && !force) {
            return;
        }
        force = false;
        const HeldBlock block = std::move(held_.front());
        held_.pop_front();
        TakeBlock(block.path, block.header, block.payload, block.digest, Turn::Continues, take);
    }
}

}  // namespace brivanta::client
