/*
 * TStreamQueue hands block storage, lookup and waiting to its TBlockQueue and adds two things of
 * its own: the stream parameters under paramsMutex_, and a list of subscribers under
 * subscribersMutex_. The constructor points the block queue's wake hook at Notify, so every block
 * queued through Append or AppendAs reaches each subscriber on the appending thread, after the
 * block lock is released.
 */
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

TStreamQueue::TStreamQueue() {
    // Set here, before any other thread can append, as SetWakeHook requires.
    blocks_.SetWakeHook([this] { Notify(); });
}

void TStreamQueue::Append(const void* data, size_t length, uint8_t blockType) {
    blocks_.Append(data, length, blockType);
}

void TStreamQueue::Clear() {
    blocks_.Clear();
}

size_t TStreamQueue::Size() const {
    return blocks_.Size();
}

uint16_t TStreamQueue::LastSeq() const {
    return blocks_.LastSeq();
}

void TStreamQueue::SetStreamParams(const protocol::TStreamParams& params) {
    std::lock_guard lock(paramsMutex_);
    params_ = params;
}

protocol::TStreamParams TStreamQueue::StreamParams() const {
    std::lock_guard lock(paramsMutex_);
    return params_;
}

bool TStreamQueue::NextBlock(uint16_t& next, TStreamBlock& block) const {
    if (!blocks_.Find(next, block)) {
        return false;
    }
    // With next 0xFFFF, Find returns the newest block, so next takes that block's real number
    // (e.g. 41), and the caller can move on from it.
    next = block.seq;
    return true;
}

uint16_t TStreamQueue::OldestSeq() const {
    return blocks_.OldestSeq();
}

TStreamQueue::SubscriptionId TStreamQueue::Subscribe(std::function<void()> onAppend) {
    std::lock_guard lock(subscribersMutex_);
    // Ids start at 1 and only grow, so an id that has already been removed never matches a later
    // subscriber.
    const SubscriptionId id = nextId_++;
    subscribers_.push_back({id, std::move(onAppend)});
    return id;
}

void TStreamQueue::Unsubscribe(SubscriptionId id) {
    std::lock_guard lock(subscribersMutex_);
    // An id that is not listed removes nothing.
    subscribers_.remove_if([id](const Subscriber& subscriber) { return subscriber.id == id; });
}

// The subscribers only signal their outputs, so they run under the lock: one
// being removed is never running into an output that is going away.
void TStreamQueue::Notify() {
    std::lock_guard lock(subscribersMutex_);
    for (const Subscriber& subscriber : subscribers_) {
        subscriber.onAppend();
    }
}

}  // namespace brivanta::server
