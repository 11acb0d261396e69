#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/ACM.h"
#include "audio/PcmResampler.h"
#include "common/WaveFormat.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::server {

// Decodes the music blocks of another server's stream, as its announcement
// describes them, to PCM of this stream's format (16-bit, its rate and
// channels; resampled when the origin's differ) and hands the PCM on.
//
// Threads: one owner thread; the sink runs on it, inside Decode.
class TStreamDecoder {
  public:
    using Sink = std::function<void(const uint8_t* data, size_t bytes)>;

    explicit TStreamDecoder(Sink sink);
    ~TStreamDecoder();
    TStreamDecoder(const TStreamDecoder&) = delete;
    TStreamDecoder& operator=(const TStreamDecoder&) = delete;

    // Opens a decoder of the announced stream, the PCM converted to output;
    // false with the reason when no codec here decodes it.
    bool Start(const protocol::TStreamParams& params, const common::TWaveFormatEx& output,
               std::string& error);
    void Stop();
    bool Decoding() const { return acm_ != nullptr; }

    // One music block's payload; false with the reason when the codec or the
    // conversion failed (the decoder is stopped then).
    bool Decode(const uint8_t* data, size_t bytes, std::string& error);

  private:
    void Decoded(const uint8_t* data, size_t bytes);

    const Sink sink_;
    std::unique_ptr<audio::TACM> acm_;
    audio::TPcmResampler resampler_;
    common::TWaveFormatEx decoded_;  // the codec's PCM
    std::vector<uint8_t> converted_;
    std::string failure_;  // of the conversion under way
};

}  // namespace brivanta::server
