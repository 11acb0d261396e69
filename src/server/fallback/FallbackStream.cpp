/*
 * Plays another server's stream as fallback PCM on a thread of its own. The constructor posts the
 * relay login and a kDrainMs timer to the loop before the thread starts. Drain moves queued music
 * blocks in sequence through the decoder into the shared ring and sets whether the ring delivers.
 * Announced starts the decoder anew for each login. Readers hold the ring by shared pointer, so
 * they can outlive the stream; the destructor marks the ring as not delivering once the thread has
 * ended.
 */
#include "server/fallback/FallbackStream.h"

namespace brivanta::server {

namespace {

size_t BytesOf(const common::TWaveFormatEx& format, int64_t ms) {
    // Frames are truncated, then scaled by the block align. At 44100 Hz with a block align of 4,
    // 1000 ms gives 176400 bytes and 250 ms gives 44100.
    const size_t frames = static_cast<size_t>(int64_t{format.nSamplesPerSec} * ms / 1000);
    return frames * format.nBlockAlign;
}

// The processing thread's view of the ring.
class TRingReader final : public audio::IPcmSource {
  public:
    TRingReader(std::shared_ptr<TPcmJitterRing> ring, const common::TWaveFormatEx& format,
                std::string source)
        : ring_(std::move(ring)), format_(format), source_(std::move(source)) {}

    const common::TWaveFormatEx& Format() const override { return format_; }
    bool Read(uint8_t* out, size_t bytes, std::string& error) override {
        // The ring is pulled before its state is checked; a false return makes the pipeline drop
        // this reader.
        ring_->Pull(out, bytes);
        if (!ring_->Delivering()) {
            error = "the source " + source_ + " is lost";
            return false;
        }
        return true;
    }

  private:
    const std::shared_ptr<TPcmJitterRing> ring_;
    const common::TWaveFormatEx format_;
    const std::string source_;
};

}  // namespace

TFallbackStream::TFallbackStream(common::IClock& clock, const common::THostPort& source,
                                 const std::string& password, const common::TWaveFormatEx& format,
                                 LogFn log)
    : source_(source),
      format_(format),
      log_(std::move(log)),
      ring_(std::make_shared<TPcmJitterRing>(BytesOf(format, kRingMs), BytesOf(format, kPrimeMs))),
      loop_(clock),
      decoder_([this](const uint8_t* data, size_t bytes) { ring_->Push(data, bytes); }),
      input_(loop_, queue_, log_,
             [this](const protocol::TStreamParams& params) { Announced(params); },
             {"Fallback source: ", "", "[Fallback] SourcePassword", false}) {
    TRelayInput::Config config;
    config.origin = source_;
    config.password = password;
    // The relay buffers as much as the ring holds: 1.0 s.
    config.bufferSeconds = static_cast<double>(kRingMs) / 1000.0;
    loop_.SetErrorHandler([this](const std::string& what) {
        log_("Fallback source: " + source_.Text() + ": " + what);
    });
    // Posted, so Start and the timer run on thread_ once the loop runs.
    loop_.Post([this, config] {
        input_.Start(config);
        loop_.AddTimer(kDrainMs, [this] { Drain(); });
    });
    thread_ = std::thread([this] { loop_.Run(); });
}

TFallbackStream::~TFallbackStream() {
    // The stop steps run on thread_, which owns these members; join waits until the loop has quit.
    loop_.Post([this] {
        input_.Stop();
        decoder_.Stop();
        loop_.Quit();
    });
    thread_.join();
    ring_->SetDelivering(false);  // readers still installed fail from now on
}

std::unique_ptr<audio::IPcmSource> TFallbackStream::Reader() const {
    return std::make_unique<TRingReader>(ring_, format_, source_.Text());
}

// Thread: thread_, before the login's first block is queued.
void TFallbackStream::Announced(const protocol::TStreamParams& params) {
    queue_.Clear();  // blocks of an earlier login go with it
    // fresh_ holds decoding back until Drain picks the login's oldest queued block as the start.
    fresh_ = true;
    std::string error;
    // lastError_ takes every outcome, so the same failure at the next login is not logged again.
    if (!decoder_.Start(params, format_, error) && error != lastError_) {
        log_("Fallback source: " + source_.Text() + ": " + error);
    }
    lastError_ = error;
}

// Thread: thread_.
void TFallbackStream::Drain() {
    // A dropped login stops the decoder, so the ring stops delivering at the end of this pass.
    if (!input_.Streaming()) {
        decoder_.Stop();
    }
    // Decoding starts at the oldest block queued for the new login.
    if (input_.Streaming() && fresh_ && queue_.Size() > 0) {
        next_ = queue_.OldestSeq();
        fresh_ = false;
    }
    TStreamBlock block;
    // Blocks are taken in sequence while the decoder runs. A non-music block, or one without a
    // payload, still advances next_.
    while (!fresh_ && decoder_.Decoding() && queue_.NextBlock(next_, block)) {
        next_ = protocol::NextSeq(next_);
        if (block.type != protocol::btMusic || !block.payload) {
            continue;
        }
        std::string error;
        // A block that fails to decode is logged and skipped; the loop goes on with the next one.
        if (!decoder_.Decode(block.payload->data(), block.payload->size(), error)) {
            log_("Fallback source: " + source_.Text() + ": the decoder failed: " + error);
        }
    }
    // The ring delivers only while the login streams and the decoder runs; TFallbackInput sees
    // this through Delivering.
    ring_->SetDelivering(input_.Streaming() && decoder_.Decoding());
}

}  // namespace brivanta::server
