#include "client/BlockMerge.h"

#include "protocol/AudioProtocol.h"

namespace brivanta::client {

namespace {

// How far seq lies ahead of next on the stream's circle of numbers; half the
// circle or more counts as behind.
uint32_t Ahead(uint16_t seq, int32_t next) {
    return (seq + protocol::kSeqModulus - static_cast<uint32_t>(next)) % protocol::kSeqModulus;
}

}  // namespace

TBlockMerge::TBlockMerge(size_t paths) : counters_(paths) {}

TBlockMerge::Verdict TBlockMerge::Offer(size_t path, uint16_t seq, bool alone) {
    PathCounters& counters = counters_.at(path);
    const uint32_t ahead = next_ >= 0 ? Ahead(seq, next_) : 0;
    if (ahead >= protocol::kSeqModulus / 2) {
        ++counters.copies;
        return Verdict::Copy;
    }
    if (ahead > 0 && !alone) {
        ++counters.early;
        return Verdict::Early;
    }
    next_ = protocol::NextSeq(seq);
    ++counters.first;
    return Verdict::Take;
}

}  // namespace brivanta::client
