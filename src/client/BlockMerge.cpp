/*
 * Offer sorts each block by its distance from the next expected number, and Release drains held
 * early blocks into the same sink in order. While next_ is -1 every distance reads 0, so the first
 * block offered is taken whatever its number.
 */
#include "client/BlockMerge.h"

namespace brivanta::client {

TBlockMerge::TBlockMerge(size_t paths) : counters_(paths) {}

uint32_t TBlockMerge::Ahead(uint16_t seq) const {
    if (next_ < 0) {
        return 0;
    }
    // Adding the modulus before subtracting keeps the result non-negative. With next 5 and seq 3
    // the result is modulus - 2, which callers treat as behind.
    return (seq + protocol::kSeqModulus - static_cast<uint32_t>(next_)) % protocol::kSeqModulus;
}

void TBlockMerge::Restart() {
    next_ = -1;
    held_.clear();
}

TBlockMerge::Verdict TBlockMerge::Offer(const From& from, const protocol::TBlockHeader& header,
                                        const protocol::Bytes& payload, const Sink& take) {
    const size_t path = from.path;
    const bool alone = from.alone;
    PathCounters& counters = counters_.at(path);
    // Restart runs before the drain, so held blocks of the old stream are dropped instead of
    // released.
    if (alone && from.resumeMissed) {
        Restart();
    }
    if (alone) {
        // Alone, no path can fill a gap, so every held block is forced out in order, each taken
        // across its gap.
        while (!held_.empty()) {
            Release(true, take);
        }
    }
    const uint32_t ahead = Ahead(header.seq);
    if (ahead >= protocol::kSeqModulus / 2) {
        ++counters.copies;
        Release(false, take);
        return Verdict::Copy;
    }
    // Beside another path a gap may still be filled, so the block waits; once more than kMaxHeld
    // wait, the front one is forced out across its gap.
    if (ahead > 0 && !alone) {
        ++counters.early;
        held_.push_back({path, header, payload});
        Release(held_.size() > kMaxHeld, take);
        return Verdict::Early;
    }
    // ahead counts the numbers skipped: with next 10, a block numbered 13 taken alone adds 3.
    lost_ += ahead;
    next_ = protocol::NextSeq(header.seq);
    ++counters.first;
    take(header, payload);
    Release(false, take);
    return Verdict::Take;
}

void TBlockMerge::Release(bool force, const Sink& take) {
    while (!held_.empty()) {
        const uint32_t ahead = Ahead(held_.front().header.seq);
        if (ahead >= protocol::kSeqModulus / 2) {
            held_.pop_front();  // another path brought it meanwhile
            continue;
        }
        if (ahead > 0 && !force) {
            return;
        }
        // force applies only to the first block taken; after it, held blocks are released only
        // while they follow on without a gap.
        force = false;
        lost_ += ahead;
        const HeldBlock block = std::move(held_.front());
        held_.pop_front();
        next_ = protocol::NextSeq(block.header.seq);
        ++counters_.at(block.path).first;
        take(block.header, block.payload);
    }
}

}  // namespace brivanta::client
