#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/ByteChannel.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// The send state of one admitted listener on a non-blocking socket: the
// number of the next block to start and, for a block that went out only in
// part, the block (its shared payload, never a copy) and how much of it was
// written. Owned by the stream port's reactor thread.
class TStreamListener {
  public:
    enum class Outcome {
        kUpToDate,  // everything due went out
        kParked,    // the socket is full; write again when it can take more
        kFailed,    // the write failed: the connection is lost
    };

    explicit TStreamListener(uint16_t nextSeq) : nextSeq_(nextSeq) {}

    // Writes every block due from the queue, header and payload of several
    // blocks in one write (one writev, or one TLS record), until it is up to
    // date, the socket is full or a write fails. progressed: whether any
    // byte went out.
    Outcome WritePending(const TStreamQueue& queue, common::TByteChannel& channel,
                         bool& progressed);

    uint16_t NextSeq() const { return nextSeq_; }
    bool HasPartialBlock() const { return partialSent_ > 0; }
    uint64_t BytesSent() const { return bytesSent_; }

  private:
    // Blocks gathered into one writev at most.
    static constexpr size_t kBlocksPerWrite = 32;

    // The blocks of one write, with their headers and the parts to write.
    struct Batch;
    // Fills the batch: the rest of a partly written block, then the blocks due.
    void Gather(const TStreamQueue& queue, Batch& batch);
    // Moves past what `sent` bytes of the batch covered.
    void Advance(Batch& batch, size_t sent);

    uint16_t nextSeq_;        // the next block to start; 0xFFFF = the newest
    TStreamBlock partial_;    // the block partly written, if partialSent_ > 0
    size_t partialSent_ = 0;  // bytes of header and payload of partial_ already out
    uint64_t bytesSent_ = 0;
};

}  // namespace brivanta::server
