/*
 * Queues external data blocks with a due tick and hands them out once the loop's clock reaches it.
 * Add enforces the payload byte bound and reports an overflow once per episode. SendDue walks the
 * whole queue on each call and drops music blocks. Once the queue empties, it re-arms that report.
 */
#include "client/external/ExternalScheduler.h"

#include <new>

namespace brivanta::client {

TExternalScheduler::Queued TExternalScheduler::Add(const protocol::TBlockHeader& header,
                                                   const protocol::Bytes& payload, int64_t now,
                                                   int64_t heardInMs) {
    // The bound counts payload bytes only, so after a refusal a later, smaller block can still
    // fit.
    if (bytes_ + payload.size() > kMaxBytes) {
        const bool first = !overflowNoted_;
        overflowNoted_ = true;
        return first ? Queued::DroppedFirst : Queued::Dropped;
    }
    try {
        // Due example: a block arriving at now 1000 behind 300 ms of audio is due at 1000 + 300 -
        // 50 = 1250.
        blocks_.push_back(
            TExternalBlock{now + heardInMs - kLeadMs, header.type, header.length, payload});
        bytes_ += payload.size();
    } catch (const std::bad_alloc&) {  // no memory for the copy: the block is dropped
        return Queued::Dropped;
    }
    return Queued::Yes;
}

void TExternalScheduler::SendDue(int64_t now,
                                 const std::function<void(const TExternalBlock&)>& send) {
    for (auto it = blocks_.begin(); it != blocks_.end();) {
        if (it->Type == protocol::btMusic) {
            bytes_ -= it->Data.size();
            it = blocks_.erase(it);
        } else if (it->Due > now) {
            ++it;
        } else {
            // The block is moved out before erase, which invalidates the element; bytes_ is
            // already reduced when send runs.
            const TExternalBlock block = std::move(*it);
            it = blocks_.erase(it);
            bytes_ -= block.Data.size();
            send(block);
        }
    }
    if (blocks_.empty()) {
        overflowNoted_ = false;  // a later overflow is reported again
    }
}

void TExternalScheduler::Clear() {
    blocks_.clear();
    bytes_ = 0;
    overflowNoted_ = false;
}

}  // namespace brivanta::client
