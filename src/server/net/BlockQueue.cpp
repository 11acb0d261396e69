#include "server/net/BlockQueue.h"

#include <algorithm>
#include <chrono>

namespace brivanta::server {

void BlockQueue::Append(const void* data, size_t length, uint8_t blockType) {
    // The copy is made before the lock is taken; readers are held up only by the append.
    std::shared_ptr<const protocol::Bytes> payload;
    const size_t kept = std::min<size_t>(length, 0xFFFF);
    if (kept > 0) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        payload = std::make_shared<const protocol::Bytes>(bytes, bytes + kept);
    }
    {
        std::unique_lock lock(mutex_);
        while (blocks_.size() >= kMaxBlocks) {
            blocks_.pop_front();
        }
        if (!payload) {
            return;
        }
        seqCounter_ = protocol::NextSeq(seqCounter_);
        blocks_.push_back(
            TStreamBlock{static_cast<uint16_t>(kept), seqCounter_, blockType, std::move(payload)});
    }
    appended_.notify_all();
    if (wakeHook_) {
        wakeHook_();
    }
}

void BlockQueue::Clear() {
    std::unique_lock lock(mutex_);
    blocks_.clear();
}

size_t BlockQueue::Size() const {
    std::shared_lock lock(mutex_);
    return blocks_.size();
}

uint16_t BlockQueue::LastSeq() const {
    std::shared_lock lock(mutex_);
    return seqCounter_;
}

bool BlockQueue::Find(uint16_t seq, TStreamBlock& block) const {
    std::shared_lock lock(mutex_);
    const int index = FindLocked(seq);
    if (index < 0) {
        return false;
    }
    block = blocks_[static_cast<size_t>(index)];
    return true;
}

bool BlockQueue::FindOrNewest(uint16_t& seq, TStreamBlock& block) const {
    std::shared_lock lock(mutex_);
    int index = FindLocked(seq);
    if (index < 0 && seq != protocol::NextSeq(seqCounter_)) {
        index = FindLocked(protocol::kSeqNewest);
    }
    if (index < 0) {
        return false;
    }
    block = blocks_[static_cast<size_t>(index)];
    seq = block.seq;
    return true;
}

bool BlockQueue::WaitForBlock(uint16_t seq, int timeoutMs, std::stop_token stop) const {
    std::shared_lock lock(mutex_);
    // Only the block after the counter is still to come; any other number has
    // been appended already (and may have been dropped since).
    return appended_.wait_for(lock, stop, std::chrono::milliseconds(timeoutMs),
                              [&] { return protocol::NextSeq(seqCounter_) != seq; });
}

// The queue always holds consecutive sequence numbers (each append takes the
// next one, nothing is removed from the middle), so the block with number seq
// lies at a fixed distance from the newest: the same answer as a search from
// the newest block, without the search.
int BlockQueue::FindLocked(uint16_t seq) const {
    if (blocks_.empty()) {
        return -1;
    }
    const int newest = static_cast<int>(blocks_.size()) - 1;
    if (seq == protocol::kSeqNewest) {
        return newest;
    }
    const uint32_t distance =
        (blocks_.back().seq + protocol::kSeqModulus - seq) % protocol::kSeqModulus;
    if (distance > static_cast<uint32_t>(newest)) {
        return -1;
    }
    const int index = newest - static_cast<int>(distance);
    return blocks_[static_cast<size_t>(index)].seq == seq ? index : -1;
}

}  // namespace brivanta::server
