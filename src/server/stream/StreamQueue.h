#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>

#include "protocol/AudioProtocol.h"
#include "server/stream/BlockQueue.h"

namespace brivanta::server {

// The stream every output reads: the numbered blocks (a TBlockQueue), the
// parameters of the stream they belong to, and the fan-out of appends. Each
// output subscribes once and is told of every append on the appending
// thread; none reads through another.
//
// Threads: the processing thread, the LAN input's threads and the local link
// (main thread) append; the outputs' threads read. Any call from any thread.
// The blocks have the TBlockQueue's lock, the parameters and the subscribers
// a lock each; a subscriber runs under the subscribers' lock, so once
// Unsubscribe has returned its function is not running and will not run
// again. A subscriber only signals its output (e.g. a reactor wake-up): it
// must not block nor call back into the queue's appends.
//
// Ownership: the engine owns the queue; outputs hold a reference and must
// unsubscribe before it goes.
class TStreamQueue {
  public:
    static constexpr size_t kMaxBlocks = TBlockQueue::kMaxBlocks;
    using SubscriptionId = uint64_t;

    TStreamQueue();
    TStreamQueue(const TStreamQueue&) = delete;
    TStreamQueue& operator=(const TStreamQueue&) = delete;

    // Length 0 queues nothing but still drops down to the limit.
    void Append(const void* data, size_t length, uint8_t blockType);
    // Under another server's number (TBlockQueue::AppendAs): the relay's input.
    void AppendAs(uint16_t seq, const void* data, size_t length, uint8_t blockType) {
        blocks_.AppendAs(seq, data, length, blockType);
    }
    void Clear();
    size_t Size() const;
    uint16_t LastSeq() const;  // the sequence counter

    // The running encoder's description, which the outputs announce.
    void SetStreamParams(const protocol::TStreamParams& params);
    protocol::TStreamParams StreamParams() const;

    // The block numbered next (0xFFFF resolves to the newest block's number).
    bool NextBlock(uint16_t& next, TStreamBlock& block) const;
    // The same for a listener: when the queue does not hold its number and
    // will not queue it next (another run of the server, or a block long
    // dropped), it goes on from the newest block; waiting for the number
    // would hold it without a block until the counter came round.
    bool NextBlockOrNewest(uint16_t& next, TStreamBlock& block) const {
        return blocks_.FindOrNewest(next, block);
    }
    // A reader with a thread of its own (the Icecast output) waits here for
    // the block numbered seq: true once it has been appended, false after
    // timeoutMs or when stop is requested.
    bool WaitForBlock(uint16_t seq, int timeoutMs, std::stop_token stop) const {
        return blocks_.WaitForBlock(seq, timeoutMs, std::move(stop));
    }
    // The oldest queued block's number (the next one when none is queued).
    uint16_t OldestSeq() const;

    // onAppend runs after every queued block, on the appending thread.
    SubscriptionId Subscribe(std::function<void()> onAppend);
    void Unsubscribe(SubscriptionId id);

  private:
    struct Subscriber {
        SubscriptionId id;
        std::function<void()> onAppend;
    };
    void Notify();

    TBlockQueue blocks_;

    mutable std::mutex paramsMutex_;
    protocol::TStreamParams params_;  // guarded by paramsMutex_

    std::mutex subscribersMutex_;
    std::list<Subscriber> subscribers_;  // guarded by subscribersMutex_
    SubscriptionId nextId_ = 1;          // guarded by subscribersMutex_
};

// Unsubscribes when it goes: an output's member, declared after what its
// subscriber touches.
class TQueueSubscription {
  public:
    TQueueSubscription() = default;
    ~TQueueSubscription() { Reset(); }
    TQueueSubscription(const TQueueSubscription&) = delete;
    TQueueSubscription& operator=(const TQueueSubscription&) = delete;
    void Subscribe(TStreamQueue& queue, std::function<void()> onAppend) {
        Reset();
        queue_ = &queue;
        id_ = queue.Subscribe(std::move(onAppend));
    }
    void Reset() {
        if (queue_) {
            queue_->Unsubscribe(id_);
            queue_ = nullptr;
        }
    }

  private:
    TStreamQueue* queue_ = nullptr;
    TStreamQueue::SubscriptionId id_ = 0;
};

}  // namespace brivanta::server
