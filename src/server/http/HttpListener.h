#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ByteChannel.h"
#include "server/http/HttpStreamFeed.h"

namespace brivanta::server {

// The send state of one HTTP connection on a non-blocking socket: the
// response head, then, for a stream, the container's header and the feed's
// chunks from its join point on (shared, never copied), with an ICY metadata
// block after every metaInterval bytes of audio when the player asked for
// them. Owned by the HTTP port's reactor thread.
class THttpListener {
  public:
    enum class Outcome {
        kUpToDate,  // a stream: everything held went out
        kFinished,  // a single response: all of it went out
        kParked,    // the socket is full; write again when it can take more
        kBehind,    // a stream: the chunks it needs are no longer held
        kFailed,    // the write failed: the connection is lost
    };

    // A single response: the given head and body, then the end.
    explicit THttpListener(std::string response);
    // A stream of the feed's current generation after the head; metaInterval
    // 0 = no metadata.
    THttpListener(std::string head, const THttpStreamFeed& feed, int metaInterval);

    // Writes what is due until done, parked or failed; adds the bytes
    // written to `sent`.
    Outcome WritePending(const THttpStreamFeed& feed, common::TByteChannel& channel,
                         uint64_t& sent);

    bool Streaming() const { return streaming_; }
    uint64_t Generation() const { return generation_; }

    // The ICY metadata block that carries title: a length byte (units of 16
    // bytes) and the padded text; one zero byte for no text.
    static protocol::Bytes MetadataBlock(const std::string& title);
    // The block's text for a title that is not empty: StreamTitle='...';
    static std::string MetadataText(const std::string& title);

  private:
    static constexpr size_t kMaxParts = 64;
    struct Batch;

    void Gather(const THttpStreamFeed& feed, Batch& batch);
    void Advance(const Batch& batch, size_t sent);

    std::string head_;
    size_t headSent_ = 0;
    bool streaming_ = false;
    uint64_t generation_ = 0;
    THttpStreamFeed::Chunk header_;
    size_t headerSent_ = 0;
    uint64_t nextChunk_ = 0;
    size_t chunkOffset_ = 0;  // bytes of chunk nextChunk_ already out

    const int metaInterval_ = 0;
    int untilMeta_ = 0;  // audio bytes before the next metadata block
    protocol::Bytes meta_;
    size_t metaSent_ = 0;    // bytes of meta_ out; a block once begun is finished first
    std::string metaTitle_;  // the title meta_ carries
    std::string sentTitle_;  // the title the player last received
};

}  // namespace brivanta::server
