/*
 * Turns the stream queue's blocks into container chunks that the HTTP listeners share. Pull drives
 * everything: when the queue's stream parameters differ from those held, it rebuilds the
 * container. It then walks the queue from nextSeq_ and hands each block to Take, which either
 * converts music into a new chunk or keeps a title. Chunks live in a bounded deque while endIndex_
 * keeps counting across rebuilds, so ChunkAt maps an absolute number onto the deque through
 * FirstIndex.
 */
#include "server/http/HttpStreamFeed.h"

#include "server/containers/StreamTitle.h"

namespace brivanta::server {

THttpStreamFeed::THttpStreamFeed(ContainerFactory factory, uint8_t titleType, LogFn log)
    : factory_(std::move(factory)), titleType_(titleType), log_(std::move(log)) {}

const std::string& THttpStreamFeed::ContentType() const {
    // A function-local static gives callers a reference that stays valid while no container
    // exists.
    static const std::string kNone;
    return container_ ? container_->ContentType() : kNone;
}

const THttpStreamFeed::Chunk* THttpStreamFeed::ChunkAt(uint64_t index) const {
    if (index < FirstIndex() || index >= endIndex_) {
        return nullptr;
    }
    // E.g. with endIndex_ 10 and 4 chunks held, FirstIndex is 6, so ChunkAt(7) returns chunks_[1].
    return &chunks_[static_cast<size_t>(index - FirstIndex())];
}

void THttpStreamFeed::Rebuild(const protocol::TStreamParams& params, uint16_t firstSeq) {
    params_ = params;
    container_.reset();
    header_.reset();
    chunks_.clear();
    // endIndex_ is not reset, so chunk numbers keep rising across formats; the generation moves on
    // even when no container follows.
    ++generation_;
    nextSeq_ = firstSeq;
    if (params.format.wFormatTag == 0) {
        return;  // no stream yet
    }
    std::string error;
    container_ = factory_ ? factory_(params, error) : nullptr;
    if (!container_) {
        log_("HTTP port: no container for " + params.formatName + ": " + error);
        return;
    }
    header_ = std::make_shared<const protocol::Bytes>(container_->Header());
}

void THttpStreamFeed::Take(const TStreamBlock& block) {
    const protocol::ByteView payload(block.payload->data(), block.length);
    if (block.type == protocol::btMusic) {
        protocol::Bytes converted = container_->Convert(payload);
        if (converted.empty()) {
            return;
        }
        // Dropping the oldest keeps at most kMaxChunks; endIndex_ still rises, so FirstIndex moves
        // on by one.
        if (chunks_.size() >= kMaxChunks) {
            chunks_.pop_front();
        }
        chunks_.push_back(std::make_shared<const protocol::Bytes>(std::move(converted)));
        ++endIndex_;
    } else if (auto title = TitleFromBlock(block.type, payload, titleType_)) {
        title_ = std::move(*title);
    }
}

void THttpStreamFeed::Pull(const TStreamQueue& queue) {
    if (const protocol::TStreamParams params = queue.StreamParams(); !(params == params_)) {
        // Everything queued belongs to the new format: the engine empties the
        // queue when it changes the encoder.
        Rebuild(params, queue.OldestSeq());
    }
    // Take calls into container_ without a check, so no block is read while it is missing.
    if (!container_) {
        return;
    }
    for (;;) {
        TStreamBlock block;
        uint16_t seq = nextSeq_;
        if (!queue.NextBlockOrNewest(seq, block)) {
            return;  // up to date
        }
        // Moved on first, so that a block the container throws on is not read again.
        nextSeq_ = protocol::NextSeq(block.seq);
        Take(block);
    }
}

}  // namespace brivanta::server
