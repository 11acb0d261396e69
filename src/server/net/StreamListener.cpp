#include "server/net/StreamListener.h"

#include <sys/uio.h>

#include <cerrno>

namespace brivanta::server {

struct TStreamListener::Batch {
    std::array<TStreamBlock, kBlocksPerWrite> blocks;
    std::array<std::array<uint8_t, protocol::kBlockHeaderSize>, kBlocksPerWrite> headers;
    std::array<iovec, 2 * kBlocksPerWrite> parts{};
    size_t blockCount = 0;
    size_t partCount = 0;
    size_t firstSkip = 0;  // bytes of the first block already out before this write
};

namespace {

void EncodeHeader(const TStreamBlock& block, std::array<uint8_t, protocol::kBlockHeaderSize>& out) {
    out = {static_cast<uint8_t>(block.length & 0xFF), static_cast<uint8_t>(block.length >> 8),
           static_cast<uint8_t>(block.seq & 0xFF), static_cast<uint8_t>(block.seq >> 8),
           block.type};
}

void AddPart(iovec* parts, size_t& count, const uint8_t* data, size_t size, size_t& skip) {
    if (skip >= size) {
        skip -= size;
        return;
    }
    parts[count++] = iovec{const_cast<uint8_t*>(data + skip), size - skip};
    skip = 0;
}

size_t WireSize(const TStreamBlock& block) {
    return protocol::kBlockHeaderSize + block.length;
}

}  // namespace

void TStreamListener::Gather(const TStreamQueue& queue, Batch& batch) {
    if (partialSent_ > 0) {
        batch.blocks[batch.blockCount++] = partial_;
        batch.firstSkip = partialSent_;
    }
    uint16_t next = nextSeq_;
    while (batch.blockCount < kBlocksPerWrite) {
        TStreamBlock block;
        if (!queue.NextBlockOrNewest(next, block)) {
            break;
        }
        batch.blocks[batch.blockCount++] = std::move(block);
        next = protocol::NextSeq(next);
    }
    size_t skip = batch.firstSkip;
    for (size_t i = 0; i < batch.blockCount; ++i) {
        const auto& block = batch.blocks[i];
        EncodeHeader(block, batch.headers[i]);
        AddPart(batch.parts.data(), batch.partCount, batch.headers[i].data(),
                protocol::kBlockHeaderSize, skip);
        AddPart(batch.parts.data(), batch.partCount, block.payload->data(), block.length, skip);
    }
}

void TStreamListener::Advance(Batch& batch, size_t sent) {
    size_t done = sent + batch.firstSkip;
    for (size_t i = 0; i < batch.blockCount; ++i) {
        auto& block = batch.blocks[i];
        const size_t size = WireSize(block);
        nextSeq_ = protocol::NextSeq(block.seq);
        if (done < size) {
            partial_ = std::move(block);
            partialSent_ = done;
            return;
        }
        done -= size;
    }
    partial_ = {};
    partialSent_ = 0;
}

TStreamListener::Outcome TStreamListener::WritePending(const TStreamQueue& queue,
                                                       common::TByteChannel& channel,
                                                       bool& progressed) {
    progressed = false;
    for (;;) {
        Batch batch;
        Gather(queue, batch);
        if (batch.partCount == 0) {
            // A TLS record the socket took only in part is finished first.
            if (!channel.Flush()) {
                return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::kParked
                                                               : Outcome::kFailed;
            }
            return Outcome::kUpToDate;
        }
        const ssize_t sent = channel.Send(batch.parts.data(), batch.partCount);
        if (sent < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::kParked : Outcome::kFailed;
        }
        progressed = progressed || sent > 0;
        bytesSent_ += static_cast<uint64_t>(sent);
        // Only blocks the write reached move the next number on; a block not
        // reached at all is fetched again on the next pass.
        size_t reached = 0;
        size_t covered = 0;
        const size_t total = static_cast<size_t>(sent) + batch.firstSkip;
        while (reached < batch.blockCount && covered < total) {
            covered += WireSize(batch.blocks[reached++]);
        }
        batch.blockCount = reached;
        Advance(batch, static_cast<size_t>(sent));
        if (partialSent_ > 0) {
            return Outcome::kParked;
        }
    }
}

}  // namespace brivanta::server
