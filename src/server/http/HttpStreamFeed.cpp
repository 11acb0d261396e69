#include "server/http/HttpStreamFeed.h"

#include "server/containers/StreamTitle.h"

namespace brivanta::server {

HttpStreamFeed::HttpStreamFeed(ContainerFactory factory, uint8_t titleType, LogFn log)
    : factory_(std::move(factory)), titleType_(titleType), log_(std::move(log)) {}

const std::string& HttpStreamFeed::ContentType() const {
    static const std::string kNone;
    return container_ ? container_->ContentType() : kNone;
}

const HttpStreamFeed::Chunk* HttpStreamFeed::ChunkAt(uint64_t index) const {
    if (index < FirstIndex() || index >= endIndex_) {
        return nullptr;
    }
    return &chunks_[static_cast<size_t>(index - FirstIndex())];
}

// The oldest queued block's number (the next one when none is queued): the
// size is read before the newest number, so that an append in between makes
// it later, never one too early.
uint16_t HttpStreamFeed::OldestSeq(const TNetSender& sender) {
    const uint32_t size = static_cast<uint32_t>(sender.QueueSize());
    const uint16_t last = sender.LastSeq();
    if (size == 0) {
        return protocol::NextSeq(last);  // the next block to come
    }
    return static_cast<uint16_t>((last + protocol::kSeqModulus - (size - 1)) %
                                 protocol::kSeqModulus);
}

void HttpStreamFeed::Rebuild(const protocol::TStreamParams& params, uint16_t firstSeq) {
    params_ = params;
    container_.reset();
    header_.reset();
    chunks_.clear();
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

void HttpStreamFeed::Take(const TStreamBlock& block) {
    const protocol::ByteView payload(block.payload->data(), block.length);
    if (block.type == protocol::btMusic) {
        protocol::Bytes converted = container_->Convert(payload);
        if (converted.empty()) {
            return;
        }
        if (chunks_.size() >= kMaxChunks) {
            chunks_.pop_front();
        }
        chunks_.push_back(std::make_shared<const protocol::Bytes>(std::move(converted)));
        ++endIndex_;
    } else if (auto title = TitleFromBlock(block.type, payload, titleType_)) {
        title_ = std::move(*title);
    }
}

void HttpStreamFeed::Pull(const TNetSender& sender) {
    if (const protocol::TStreamParams params = sender.StreamParams(); !(params == params_)) {
        // Everything queued belongs to the new format: the engine empties the
        // queue when it changes the encoder.
        Rebuild(params, OldestSeq(sender));
    }
    if (!container_) {
        return;
    }
    for (;;) {
        TStreamBlock block;
        uint16_t seq = nextSeq_;
        if (!sender.NextBlockOrNewest(seq, block)) {
            return;  // up to date
        }
        // Moved on first, so that a block the container throws on is not read again.
        nextSeq_ = protocol::NextSeq(block.seq);
        Take(block);
    }
}

}  // namespace brivanta::server
