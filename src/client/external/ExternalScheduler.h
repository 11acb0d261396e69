#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "protocol/AudioProtocol.h"

namespace brivanta::client {

// One queued block of external data, due when the audio received with it is
// heard (50 ms early).
struct TExternalBlock {
    int64_t Due = 0;  // ms tick
    uint8_t Type = 0;
    uint16_t Size = 0;
    std::vector<uint8_t> Data;
};

// The external data of the stream, each block held until the audio that came
// with it is heard. Its payloads are bounded in total: beyond the bound,
// blocks are dropped, and the first drop since the queue was last empty is
// reported once.
//
// Threads: the client's loop thread only.
class TExternalScheduler {
  public:
    static constexpr size_t kMaxBytes = 16 << 20;
    // Blocks go out this long before their audio is heard.
    static constexpr int64_t kLeadMs = 50;

    enum class Queued { Yes, Dropped, DroppedFirst };

    // A block that arrived at `now` while heardInMs of audio waited in front
    // of it.
    Queued Add(const protocol::TBlockHeader& header, const protocol::Bytes& payload, int64_t now,
               int64_t heardInMs);
    // Hands every block due at `now` to send, in queue order (a later block
    // may fall due before an earlier one); audio blocks are dropped.
    void SendDue(int64_t now, const std::function<void(const TExternalBlock&)>& send);
    void Clear();

    const std::deque<TExternalBlock>& Blocks() const { return blocks_; }

  private:
    std::deque<TExternalBlock> blocks_;
    size_t bytes_ = 0;            // payload bytes in blocks_
    bool overflowNoted_ = false;  // a drop was reported; cleared once the queue empties
};

}  // namespace brivanta::client
