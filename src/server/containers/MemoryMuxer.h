#pragma once

// A libavformat muxer for one audio stream that writes into memory instead of
// a file: the output is not seekable, so muxers write open-ended streams.

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/AudioProtocol.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVFormatContext;
struct AVIOContext;

namespace brivanta::server {

// What the muxer needs to know about the stream it carries.
struct TMuxedStream {
    AVCodecID codecId = AV_CODEC_ID_NONE;
    int sampleRate = 0;
    int channels = 0;
    int blockAlign = 0;
    int bitsPerCodedSample = 0;
    int frameSize = 0;          // samples per packet where the codec has a fixed size
    int64_t bitRate = 0;        // the average, for headers that state it
    protocol::Bytes extradata;  // the codec's own header (OpusHead, STREAMINFO), if any
};

class TMemoryMuxer {
  public:
    // Opens the muxer named formatName (libavformat's short name) and writes
    // its header; nullptr with the reason in error when either fails.
    static std::unique_ptr<TMemoryMuxer> Open(const char* formatName, const TMuxedStream& stream,
                                              std::string& error);
    ~TMemoryMuxer();
    TMemoryMuxer(const TMemoryMuxer&) = delete;
    TMemoryMuxer& operator=(const TMemoryMuxer&) = delete;

    // The bytes avformat_write_header wrote.
    const protocol::Bytes& Header() const { return header_; }

    // Hands one packet to the muxer; pts and duration count samples at the
    // stream's rate. False when the muxer refuses it.
    bool Write(protocol::ByteView packet, int64_t pts, int64_t duration);

    // Makes the muxer write out everything it holds (for Ogg: closes the
    // open page) and returns the bytes written since the last call.
    protocol::Bytes TakeOutput();

  private:
    TMemoryMuxer() = default;
    static int Collect(void* opaque, uint8_t* data, int size);

    AVFormatContext* format_ = nullptr;
    AVIOContext* io_ = nullptr;
    protocol::Bytes header_;
    protocol::Bytes written_;  // muxer output not yet taken
};

}  // namespace brivanta::server
