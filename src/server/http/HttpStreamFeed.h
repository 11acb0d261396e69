#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "protocol/AudioProtocol.h"
#include "server/containers/StreamContainer.h"
#include "server/net/LogFunction.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// The stream as standard players take it, converted once for every HTTP
// listener: reads the music blocks from the stream queue in order, runs them
// through one IStreamContainer and keeps the resulting chunks (immutable,
// shared by every listener that writes them, at most kMaxChunks), and keeps
// the title that external data blocks of the title type carry as they pass.
// Chunks are numbered from 0 upwards for the life of the feed. Owned by the
// HTTP port's reactor thread.
class THttpStreamFeed {
  public:
    using ContainerFactory = std::function<std::unique_ptr<IStreamContainer>(
        const protocol::TStreamParams& params, std::string& error)>;
    using Chunk = std::shared_ptr<const protocol::Bytes>;

    static constexpr size_t kMaxChunks = TStreamQueue::kMaxBlocks;

    THttpStreamFeed(ContainerFactory factory, uint8_t titleType, LogFn log);

    // Converts the blocks queued since the last call. When the stream's
    // format has changed, the container is built anew, the chunks of the old
    // format are dropped, the generation moves on and conversion starts again
    // at the oldest queued block.
    void Pull(const TStreamQueue& queue);

    // Whether there is a stream a player can take.
    bool Ready() const { return container_ != nullptr; }
    // Moves on with every new container; a listener of an older generation
    // is ended.
    uint64_t Generation() const { return generation_; }
    const std::string& ContentType() const;
    // What a listener receives before its first chunk.
    Chunk Header() const { return header_; }
    // The chunks held are numbered [FirstIndex(), EndIndex()).
    uint64_t FirstIndex() const { return endIndex_ - chunks_.size(); }
    uint64_t EndIndex() const { return endIndex_; }
    // The chunk with that number, or nullptr when it is not held.
    const Chunk* ChunkAt(uint64_t index) const;
    // Where a new listener starts: the newest chunk (each begins where a
    // decoder can start), or the next one while none is held.
    uint64_t JoinIndex() const { return chunks_.empty() ? endIndex_ : endIndex_ - 1; }
    const std::string& Title() const { return title_; }

  private:
    void Rebuild(const protocol::TStreamParams& params, uint16_t firstSeq);
    void Take(const TStreamBlock& block);

    const ContainerFactory factory_;
    const uint8_t titleType_;
    const LogFn log_;
    protocol::TStreamParams params_;
    std::unique_ptr<IStreamContainer> container_;
    uint64_t generation_ = 0;
    Chunk header_;
    uint16_t nextSeq_ = protocol::kSeqNewest;
    std::deque<Chunk> chunks_;
    uint64_t endIndex_ = 0;
    std::string title_;
};

}  // namespace brivanta::server
