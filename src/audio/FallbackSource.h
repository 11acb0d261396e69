#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/LoopingDecoder.h"
#include "audio/PcmResampler.h"
#include "audio/PcmSource.h"
#include "common/WaveFormat.h"

namespace brivanta::audio {

// A local audio file as an endless source of PCM for the player, to play
// instead of silence while the stream is down: any file libavformat reads
// (WAV, MP3, FLAC, Ogg Vorbis or Opus, ...), its first audio stream decoded
// and converted to the player's format (16-bit interleaved, 1 or 2 channels),
// looped without a gap. Each Read decodes only what it hands out plus at most
// one frame, so a call does bounded work and memory stays bounded however
// long the file loops.
//
// Every error text starts with the file's path: "/x/y.mp3: No such file or
// directory".
//
// Threads: one owner thread (the client's loop). Open reads the file's head
// and decodes its first frame.
class TFallbackSource : public IPcmSource {
  public:
    // Opens the file and decodes its first samples, so a file that cannot
    // play is refused here; false with the reason in error, closed then.
    bool Open(const std::string& path, const common::WaveFormatEx& format, std::string& error);
    void Close();
    bool IsOpen() const { return decoder_.IsOpen(); }
    const std::string& Path() const { return path_; }
    const common::WaveFormatEx& Format() const override { return format_; }

    // The format of the PCM from now on (the stream's format changed); the
    // converter is made anew and what it had converted for the old format is
    // dropped. False with the reason for a format this does not produce.
    bool SetFormat(const common::WaveFormatEx& format, std::string& error);

    // Fills out with exactly `bytes` bytes of PCM, going on where the last
    // Read stopped. False with the reason when the file fails; the rest of
    // out is silence then and the source is closed.
    bool Read(uint8_t* out, size_t bytes, std::string& error) override;

  private:
    // Decodes the next frame into pending_.
    bool Refill(std::string& error);
    // Closes and prefixes the reason with the path.
    bool Fail(const std::string& reason, std::string& error);

    std::string path_;
    common::WaveFormatEx format_;
    TLoopingDecoder decoder_;
    TPcmResampler resampler_;
    std::vector<uint8_t> pending_;  // converted PCM not yet read, from pendingAt_ on
    size_t pendingAt_ = 0;
};

}  // namespace brivanta::audio
