#include "protocol/ReceiveBuffer.h"

namespace brivanta::protocol {

int TReceiveBuffer::Fill(common::TByteChannel& channel) {
    constexpr size_t kChunk = 64 * 1024;
    while (bytes_.size() - readFrom_ < kMaxUnread) {
        const size_t kept = bytes_.size();
        bytes_.resize(kept + kChunk);
        size_t got = 0;
        const int rc = channel.Receive(bytes_.data() + kept, kChunk, got);
        bytes_.resize(kept + got);
        if (rc != 0) {
            return rc;
        }
        if (got == 0) {
            break;
        }
    }
    return 0;
}

// The used bytes are dropped once all is used, or once they are half of
// what may be kept unread, so the buffer neither grows nor moves bytes on
// every block.
void TReceiveBuffer::Consume(size_t size) {
    readFrom_ += size;
    if (readFrom_ == bytes_.size()) {
        Clear();
    } else if (readFrom_ > kMaxUnread / 2) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(readFrom_));
        readFrom_ = 0;
    }
}

void TReceiveBuffer::Clear() {
    bytes_.clear();
    readFrom_ = 0;
}

}  // namespace brivanta::protocol
