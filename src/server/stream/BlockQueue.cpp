#include "server/stream/BlockQueue.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace brivanta::server {

namespace {

// Payloads returned at once in the usual run: the one a full queue drops per
// append, plus those readers still hold.
constexpr size_t kReturnedReserve = 64;

// Payload capacity is rounded up, so that blocks a byte or so apart in length
// (a constant bit rate's frames) fit one another's payloads.
constexpr size_t kCapacityStep = 256;

}  // namespace

TBlockPayloadPool::TBlockPayloadPool() {
    returned_.reserve(kReturnedReserve);
}

std::shared_ptr<protocol::Bytes> TBlockPayloadPool::Take(const uint8_t* bytes, size_t length) {
    std::shared_ptr<protocol::Bytes> payload = TakeReturned();
    if (!payload) {
        payload = std::make_shared<protocol::Bytes>();
    }
    if (payload->capacity() < length) {
        payload->reserve((length + kCapacityStep - 1) / kCapacityStep * kCapacityStep);
    }
    payload->assign(bytes, bytes + length);  // within the capacity: no allocation
    return payload;
}

std::shared_ptr<protocol::Bytes> TBlockPayloadPool::TakeReturned() {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < returned_.size(); ++i) {
        // A count of 1 is the pool's own reference: no reader holds the
        // payload, and none can take it again, since it has left the queue.
        if (returned_[i].use_count() == 1) {
            // Taken by copy: the count's read-modify-write orders the last
            // reader's release of the bytes before they are written again.
            std::shared_ptr<protocol::Bytes> payload = returned_[i];
            returned_[i] = std::move(returned_.back());
            returned_.pop_back();
            return payload;
        }
    }
    return nullptr;
}

void TBlockPayloadPool::Return(std::shared_ptr<const protocol::Bytes> payload) {
    if (!payload) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Every payload was made writable by Take; the queue only hands it out read-only.
    returned_.push_back(std::const_pointer_cast<protocol::Bytes>(std::move(payload)));
}

TBlockQueue::TBlockQueue() : ring_(kMaxBlocks) {}

// The copy is made before the lock is taken; readers are held up only by the append.
std::shared_ptr<protocol::Bytes> TBlockQueue::Copy(const void* data, size_t length) {
    if (length == 0) {
        return nullptr;
    }
    return pool_.Take(static_cast<const uint8_t*>(data), std::min<size_t>(length, 0xFFFF));
}

void TBlockQueue::Append(const void* data, size_t length, uint8_t blockType) {
    Queue(std::nullopt, Copy(data, length), length, blockType);
}

void TBlockQueue::AppendAs(uint16_t seq, const void* data, size_t length, uint8_t blockType) {
    if (seq == protocol::kSeqNewest) {
        return;
    }
    Queue(seq, Copy(data, length), length, blockType);
}

void TBlockQueue::Queue(std::optional<uint16_t> given, std::shared_ptr<protocol::Bytes> payload,
                        size_t length, uint8_t blockType) {
    {
        std::unique_lock lock(mutex_);
        while (count_ >= kMaxBlocks) {
            DropOldestLocked();
        }
        if (!payload) {
            return;
        }
        const uint16_t next = protocol::NextSeq(seqCounter_);
        const uint16_t seq = given.value_or(next);
        if (seq != next) {
            while (count_ > 0) {
                DropOldestLocked();
            }
        }
        seqCounter_ = seq;
        ring_[(oldest_ + count_) % kMaxBlocks] =
            TStreamBlock{static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF)), seq, blockType,
                         std::move(payload)};
        ++count_;
    }
    appended_.notify_all();
    if (wakeHook_) {
        wakeHook_();
    }
}

void TBlockQueue::DropOldestLocked() {
    pool_.Return(std::move(ring_[oldest_].payload));  // leaves the slot empty
    oldest_ = (oldest_ + 1) % kMaxBlocks;
    --count_;
}

void TBlockQueue::Clear() {
    std::unique_lock lock(mutex_);
    while (count_ > 0) {
        DropOldestLocked();
    }
}

size_t TBlockQueue::Size() const {
    std::shared_lock lock(mutex_);
    return count_;
}

uint16_t TBlockQueue::LastSeq() const {
    std::shared_lock lock(mutex_);
    return seqCounter_;
}

uint16_t TBlockQueue::OldestSeq() const {
    std::shared_lock lock(mutex_);
    if (count_ == 0) {
        return protocol::NextSeq(seqCounter_);
    }
    return static_cast<uint16_t>((seqCounter_ + protocol::kSeqModulus - (count_ - 1)) %
                                 protocol::kSeqModulus);
}

bool TBlockQueue::Find(uint16_t seq, TStreamBlock& block) const {
    std::shared_lock lock(mutex_);
    const int index = FindLocked(seq);
    if (index < 0) {
        return false;
    }
    block = AtLocked(static_cast<size_t>(index));
    return true;
}

bool TBlockQueue::FindOrNewest(uint16_t& seq, TStreamBlock& block) const {
    std::shared_lock lock(mutex_);
    int index = FindLocked(seq);
    if (index < 0 && seq != protocol::NextSeq(seqCounter_)) {
        index = FindLocked(protocol::kSeqNewest);
    }
    if (index < 0) {
        return false;
    }
    block = AtLocked(static_cast<size_t>(index));
    seq = block.seq;
    return true;
}

bool TBlockQueue::WaitForBlock(uint16_t seq, int timeoutMs, std::stop_token stop) const {
    std::shared_lock lock(mutex_);
    // Only the block after the counter is still to come; any other number has
    // been appended already (and may have been dropped since).
    return appended_.wait_for(lock, stop, std::chrono::milliseconds(timeoutMs),
                              [&] { return protocol::NextSeq(seqCounter_) != seq; });
}

// The queue always holds consecutive sequence numbers (each append takes the
// next one, nothing is removed from the middle), so the block with number seq
// lies at a fixed distance from the newest: the same answer as a search from
// the newest block, without the search. The index counts from the oldest.
int TBlockQueue::FindLocked(uint16_t seq) const {
    if (count_ == 0) {
        return -1;
    }
    const int newest = static_cast<int>(count_) - 1;
    if (seq == protocol::kSeqNewest) {
        return newest;
    }
    const uint32_t distance =
        (AtLocked(count_ - 1).seq + protocol::kSeqModulus - seq) % protocol::kSeqModulus;
    if (distance > static_cast<uint32_t>(newest)) {
        return -1;
    }
    const int index = newest - static_cast<int>(distance);
    return AtLocked(static_cast<size_t>(index)).seq == seq ? index : -1;
}

}  // namespace brivanta::server
