#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <vector>

#include "protocol/AudioProtocol.h"

namespace brivanta::server {

// One queued block. The payload is one copy shared by every listener that
// writes it, so a block dropped from the queue stays valid while being written.
struct TStreamBlock {
    uint16_t length = 0;
    uint16_t seq = 0;
    uint8_t type = protocol::btMusic;
    std::shared_ptr<const protocol::Bytes> payload;
};

// The payload objects of a queue's blocks, used again once they have left the
// queue and no reader holds them any more: their vectors keep their capacity,
// so a steady stream allocates nothing per block. Thread-safe.
class TBlockPayloadPool {
  public:
    TBlockPayloadPool();

    // A payload that nobody else holds, holding a copy of the bytes.
    std::shared_ptr<protocol::Bytes> Take(const uint8_t* bytes, size_t length);
    // Takes back a payload that has left the queue; readers may still hold it.
    void Return(std::shared_ptr<const protocol::Bytes> payload);

  private:
    // The returned payload that no reader holds any more, or null.
    std::shared_ptr<protocol::Bytes> TakeReturned();

    std::mutex mutex_;
    std::vector<std::shared_ptr<protocol::Bytes>> returned_;  // guarded by mutex_
};

// The send queue: numbered blocks, oldest first, at most kMaxBlocks, and the
// sequence counter. Any thread may append, find and clear; appends and clears
// take the lock alone, finds share it. After every append the wake hook runs
// (outside the lock), so that whoever writes the blocks out learns of it, and
// threads waiting in WaitForBlock wake. The blocks sit in a fixed ring and
// their payloads come from a pool: once the ring is full, an append
// allocates nothing unless readers still hold the payloads it would reuse.
class TBlockQueue {
  public:
    static constexpr size_t kMaxBlocks = 2048;

    TBlockQueue();

    // Called after each queued block, on the appending thread. Set it before
    // blocks are appended from other threads.
    void SetWakeHook(std::function<void()> hook) { wakeHook_ = std::move(hook); }

    // Drops the oldest blocks down to the limit, then queues a copy of the
    // data under the next sequence number. Length 0 queues nothing and leaves
    // the counter; lengths above 65535 are cut.
    void Append(const void* data, size_t length, uint8_t blockType);
    // The same under the number seq that another server gave the block (a
    // relay keeps its origin's numbers). When seq is not the number that
    // comes next, the queued blocks are dropped first and the numbering goes
    // on from seq, so the queue's numbers stay consecutive. 0xFFFF is never a
    // block's number: nothing is queued.
    void AppendAs(uint16_t seq, const void* data, size_t length, uint8_t blockType);
    void Clear();
    size_t Size() const;
    uint16_t LastSeq() const;
    // The number of the oldest block queued, or of the next to come when
    // none is; both read at one moment.
    uint16_t OldestSeq() const;

    // The block numbered seq (0xFFFF = the newest): true and the block with
    // its shared payload, or false when it is not queued.
    bool Find(uint16_t seq, TStreamBlock& block) const;
    // The same, but when the queue does not hold that number and it is not
    // the next to be queued either (another run of the server, or a block
    // long dropped), the newest block. seq becomes the block's number.
    bool FindOrNewest(uint16_t& seq, TStreamBlock& block) const;
    // For a reader on a thread of its own: waits until the block numbered seq
    // has been appended (it may since have been dropped), at most timeoutMs or
    // until stop is requested. False when it has not been appended yet.
    bool WaitForBlock(uint16_t seq, int timeoutMs, std::stop_token stop) const;

  private:
    // Queues the payload under the given number (not 0xFFFF), or else the
    // next one, and wakes the readers. Nothing is queued without a payload.
    void Queue(std::optional<uint16_t> given, std::shared_ptr<protocol::Bytes> payload,
               size_t length, uint8_t blockType);
    std::shared_ptr<protocol::Bytes> Copy(const void* data, size_t length);
    // Called with mutex_ held.
    int FindLocked(uint16_t seq) const;
    const TStreamBlock& AtLocked(size_t index) const {
        return ring_[(oldest_ + index) % kMaxBlocks];
    }
    void DropOldestLocked();

    std::function<void()> wakeHook_;
    TBlockPayloadPool pool_;
    mutable std::shared_mutex mutex_;
    mutable std::condition_variable_any appended_;  // notified after each append
    std::vector<TStreamBlock> ring_;                // guarded by mutex_; kMaxBlocks slots
    size_t oldest_ = 0;                             // guarded by mutex_; slot of the oldest block
    size_t count_ = 0;                              // guarded by mutex_; blocks queued
    uint16_t seqCounter_ = 0;                       // guarded by mutex_
};

}  // namespace brivanta::server
