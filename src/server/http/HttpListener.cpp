/*
 * Sends one connection's bytes by scatter writes without copying them. Gather fills a Batch with
 * iovec parts that point into head_, the container header, the feed's chunks and the current
 * metadata block. WritePending sends the batch, and Advance walks its parts with the count
 * actually written to move headSent_, headerSent_, nextChunk_/chunkOffset_ and metaSent_. This
 * repeats until nothing is gathered, the socket takes less than offered, or the write fails. To
 * interleave metadata, untilMeta_ counts the audio bytes left before the next block: Gather caps
 * audio at that budget and appends the block, and Advance restores the full interval only once the
 * block is entirely out.
 */
#include "server/http/HttpListener.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

namespace brivanta::server {

// parts runs parallel to vectors, so Advance knows which offset each written part moves.
struct THttpListener::Batch {
    enum class Kind { kHead, kHeader, kChunk, kMeta };
    struct Part {
        Kind kind;
        bool endsChunk;
    };
    std::array<iovec, kMaxParts> vectors{};
    std::array<Part, kMaxParts> parts{};
    size_t count = 0;
    size_t bytes = 0;

    void Add(Kind kind, const uint8_t* data, size_t size, bool endsChunk = false) {
        vectors[count] = iovec{const_cast<uint8_t*>(data), size};
        parts[count] = Part{kind, endsChunk};
        ++count;
        bytes += size;
    }
    // Two slots stay free because a single addAudio can add an audio part and then a metadata
    // block.
    bool Full() const { return count + 2 > kMaxParts; }  // room for audio and metadata
};

THttpListener::THttpListener(std::string response) : head_(std::move(response)) {}

// A negative metaInterval is treated as 0, and the first block falls due after one full interval
// of audio.
THttpListener::THttpListener(std::string head, const THttpStreamFeed& feed, int metaInterval)
    : head_(std::move(head)),
      streaming_(true),
      generation_(feed.Generation()),
      header_(feed.Header()),
      nextChunk_(feed.JoinIndex()),
      metaInterval_(std::max(metaInterval, 0)),
      untilMeta_(metaInterval_) {}

std::string THttpListener::MetadataText(const std::string& title) {
    static constexpr std::string_view kOpen = "StreamTitle='";
    static constexpr std::string_view kClose = "';";
    // The length byte counts 16-byte units and is a single byte, so the text is at most 255 × 16 =
    // 4080 bytes.
    constexpr size_t kMaxText = 255 * 16;
    // A quote inside the title is escaped as players of the field expect, so
    // a title cannot end its field early or add fields of its own. A title
    // too long is cut before a whole character, never inside an escape or a
    // UTF-8 sequence, and the field is always closed.
    std::string text(kOpen);
    for (size_t at = 0; at < title.size();) {
        size_t end = at + 1;
        // Continuation bytes (10xxxxxx) stay with their lead byte, so C3 A9 is taken as one 2-byte
        // character.
        while (end < title.size() && (static_cast<uint8_t>(title[end]) & 0xC0) == 0x80) {
            ++end;
        }
        const std::string_view character(title.data() + at, end - at);
        // A quote takes 2 bytes because it is written as \'; the check also reserves room for the
        // closing "';".
        const size_t added = character == "'" ? 2 : character.size();
        if (text.size() + added + kClose.size() > kMaxText) {
            break;
        }
        if (character == "'") {
            text += '\\';
        }
        text += character;
        at = end;
    }
    text += kClose;
    return text;
}

protocol::Bytes THttpListener::MetadataBlock(const std::string& title) {
    if (title.empty()) {
        // A single zero byte is a block with no text.
        return {0};
    }
    const std::string text = MetadataText(title);
    // A 30-byte text gives 2 units: the block is 33 bytes, with a length byte of 2 and 2 bytes of
    // zero padding.
    const size_t units = (text.size() + 15) / 16;
    protocol::Bytes block(1 + units * 16, 0);
    block[0] = static_cast<uint8_t>(units);
    std::copy(text.begin(), text.end(), block.begin() + 1);
    return block;
}

void THttpListener::Gather(const THttpStreamFeed& feed, Batch& batch) {
    using Kind = Batch::Kind;
    if (headSent_ < head_.size()) {
        batch.Add(Kind::kHead, reinterpret_cast<const uint8_t*>(head_.data()) + headSent_,
                  head_.size() - headSent_);
    }
    if (!streaming_) {
        return;
    }
    const auto addMeta = [&] {
        // metaSent_ 0 means no block is under way; a block that was partly sent is resumed
        // unchanged.
        if (metaSent_ == 0) {
            // Built when due, so that it carries the title current at that moment.
            metaTitle_ = feed.Title();
            // When the title has not changed, an empty block is sent instead of a repeat.
            meta_ = metaTitle_ == sentTitle_ ? protocol::Bytes{0} : MetadataBlock(metaTitle_);
        }
        batch.Add(Kind::kMeta, meta_.data() + metaSent_, meta_.size() - metaSent_);
    };
    size_t budget = std::numeric_limits<size_t>::max();
    if (metaInterval_ > 0) {
        // A budget of 0 means a block is due before any audio; after it, a full interval of audio
        // may follow.
        budget = static_cast<size_t>(untilMeta_);
        if (budget == 0) {
            addMeta();
            budget = static_cast<size_t>(metaInterval_);
        }
    }
    // Adds audio up to the next metadata block; false once that block is in.
    const auto addAudio = [&](Kind kind, const uint8_t* data, size_t size, bool wholeRest) {
        // With untilMeta_ 1000 and a 4096-byte chunk, 1000 bytes are taken, the block follows, and
        // gathering stops.
        const size_t take = std::min(size, budget);
        // endsChunk is set only when the take reaches the chunk's end, so only then does Advance
        // move on to the next chunk.
        batch.Add(kind, data, take, wholeRest && take == size);
        budget -= take;
        if (metaInterval_ > 0 && budget == 0) {
            addMeta();
            return false;
        }
        return true;
    };
    if (header_ && headerSent_ < header_->size() &&
        !addAudio(Kind::kHeader, header_->data() + headerSent_, header_->size() - headerSent_,
                  false)) {
        return;
    }
    for (uint64_t index = nextChunk_; !batch.Full(); ++index) {
        const THttpStreamFeed::Chunk* chunk = feed.ChunkAt(index);
        if (!chunk) {
            return;
        }
        // Only the first chunk gathered resumes partway through.
        const size_t offset = index == nextChunk_ ? chunkOffset_ : 0;
        if (!addAudio(Kind::kChunk, (*chunk)->data() + offset, (*chunk)->size() - offset, true)) {
            return;
        }
    }
}

void THttpListener::Advance(const Batch& batch, size_t sent) {
    using Kind = Batch::Kind;
    // sent is spent part by part: a part only partly written records a partial offset, and later
    // parts are left unchanged.
    for (size_t i = 0; i < batch.count && sent > 0; ++i) {
        const size_t size = batch.vectors[i].iov_len;
        const size_t done = std::min(size, sent);
        sent -= done;
        switch (batch.parts[i].kind) {
            case Kind::kHead:
                headSent_ += done;
                break;
            case Kind::kHeader:
                headerSent_ += done;
                break;
            case Kind::kChunk:
                if (done == size && batch.parts[i].endsChunk) {
                    ++nextChunk_;
                    chunkOffset_ = 0;
                } else {
                    chunkOffset_ += done;
                }
                break;
            case Kind::kMeta:
                metaSent_ += done;
                // untilMeta_ is reset here, and audio parts after the block in the same batch are
                // then subtracted from the new interval.
                if (metaSent_ == meta_.size()) {
                    metaSent_ = 0;
                    sentTitle_ = metaTitle_;
                    untilMeta_ = metaInterval_;
                }
                break;
        }
        // Only audio counts toward the interval; the head and metadata do not.
        if (metaInterval_ > 0 &&
            (batch.parts[i].kind == Kind::kHeader || batch.parts[i].kind == Kind::kChunk)) {
            untilMeta_ -= static_cast<int>(done);
        }
    }
}

THttpListener::Outcome THttpListener::WritePending(const THttpStreamFeed& feed,
                                                   common::TByteChannel& channel, uint64_t& sent) {
    for (;;) {
        // The chunk this stream needs has already left the feed.
        if (streaming_ && nextChunk_ < feed.FirstIndex()) {
            return Outcome::kBehind;
        }
        Batch batch;
        Gather(feed, batch);
        // Nothing is left to gather, but bytes may still be held in the channel.
        if (batch.bytes == 0) {
            // A TLS record the socket took only in part is finished first.
            if (!channel.Flush()) {
                return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::kParked
                                                               : Outcome::kFailed;
            }
            return streaming_ ? Outcome::kUpToDate : Outcome::kFinished;
        }
        const ssize_t written = channel.Send(batch.vectors.data(), batch.count);
        if (written < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::kParked : Outcome::kFailed;
        }
        sent += static_cast<uint64_t>(written);
        // Offsets advance before the short-write check, so a partial write resumes where it
        // stopped.
        Advance(batch, static_cast<size_t>(written));
        // The socket took less than it was offered, so it is full: wait instead of trying again.
        if (static_cast<size_t>(written) < batch.bytes) {
            return Outcome::kParked;
        }
    }
}

}  // namespace brivanta::server
