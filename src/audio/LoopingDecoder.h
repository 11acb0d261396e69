#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/codecs/AvHelpers.h"

struct AVFormatContext;

namespace brivanta::audio {

// Decodes the first audio stream of a file that libavformat reads, one frame
// at a time and endlessly: at the end of the file it seeks back to the start
// and goes on with a fresh decoder, so every pass decodes as the first one
// did and nothing is lost or repeated at the join. A damaged packet is skipped, as players do, up
// to kMaxBadPacketsInRow in a row.
//
// Threads: one owner thread.
class TLoopingDecoder {
  public:
    static constexpr int kMaxBadPacketsInRow = 64;

    TLoopingDecoder();
    ~TLoopingDecoder();
    TLoopingDecoder(const TLoopingDecoder&) = delete;
    TLoopingDecoder& operator=(const TLoopingDecoder&) = delete;

    // Opens the file and the decoder of its first audio stream; false with
    // the reason in error. Reads the file's head to find its streams.
    bool Open(const std::string& path, std::string& error);
    void Close();
    bool IsOpen() const { return format_ != nullptr; }

    // The next frame of samples (never empty), valid until the next call:
    // reads at most the packets up to that frame, and the file's end once
    // per pass. nullptr with the reason in error when reading fails, the
    // decoder fails, or a whole pass of the file gave no sample.
    const AVFrame* Next(std::string& error);
    // How many times the file was begun again since it was opened; the
    // frame Next gave last is the first of a pass when this just grew.
    uint64_t Rewinds() const { return rewinds_; }

  private:
    struct FormatCloser {
        void operator()(AVFormatContext* format) const;
    };

    // Opens the file and finds its audio stream.
    bool OpenFile(const std::string& path, std::string& error);
    // A decoder for the stream, fresh as at the file's start.
    bool OpenDecoder(std::string& error);
    // Sends the stream's next packet, or the end of the file, to the decoder.
    bool Feed(std::string& error);
    // Counts a packet the decoder refused; false once too many came in a row.
    bool SkipBadPacket(int code, std::string& error);
    // Back to the file's start after a pass that gave samples.
    bool Rewind(std::string& error);

    std::unique_ptr<AVFormatContext, FormatCloser> format_;
    codecs::CodecContextPtr codec_;
    codecs::PacketPtr packet_;
    codecs::FramePtr frame_;
    int stream_ = -1;
    uint64_t samplesThisPass_ = 0;  // samples decoded since the last rewind
    int badInRow_ = 0;
    uint64_t rewinds_ = 0;
};

}  // namespace brivanta::audio
