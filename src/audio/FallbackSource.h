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
// long the file loops. A short file (a jingle, a tone of one frame) is held
// in memory once converted: a whole pass, taken from the second on (the
// first carries the decoder's and converter's start), is looped from memory,
// so each loop costs no seek, decoder start or conversion.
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
    bool Open(const std::string& path, const common::TWaveFormatEx& format, std::string& error);
    void Close();
    bool IsOpen() const { return decoder_.IsOpen(); }
    const std::string& Path() const { return path_; }
    const common::TWaveFormatEx& Format() const override { return format_; }

    // The format of the PCM from now on (the stream's format changed); the
    // converter is made anew and what it had converted for the old format is
    // dropped. False with the reason for a format this does not produce.
    bool SetFormat(const common::TWaveFormatEx& format, std::string& error);

    // Fills out with exactly `bytes` bytes of PCM, going on where the last
    // Read stopped. False with the reason when the file fails; the rest of
    // out is silence then and the source is closed.
    bool Read(uint8_t* out, size_t bytes, std::string& error) override;

  private:
    // At most this much PCM of one pass is held to loop from memory.
    static constexpr size_t kMaxHeldBytes = 4 << 20;

    // Decodes the next frame into pending_, or goes back to the start of
    // the held pass.
    bool Refill(std::string& error);
    // Keeps pending_ for the pass being held; a frame that begins a pass
    // ends the holding of the last one, which is looped from then on when
    // it was held whole.
    void Hold(bool passBegins);
    // What Read copies from: the held pass, or the last decoded frame.
    const std::vector<uint8_t>& Pending() const { return loopingHeld_ ? held_ : pending_; }
    // Closes and prefixes the reason with the path.
    bool Fail(const std::string& reason, std::string& error);

    std::string path_;
    common::TWaveFormatEx format_;
    TLoopingDecoder decoder_;
    TPcmResampler resampler_;
    std::vector<uint8_t> pending_;  // the last frame's converted PCM
    size_t pendingAt_ = 0;          // what Read has taken of Pending()
    std::vector<uint8_t> held_;     // the pass being held, or the one looped
    bool holding_ = false;          // held_ has every frame of this pass so far
    bool loopingHeld_ = false;      // Read loops held_; the decoder, still open, rests
};

}  // namespace brivanta::audio
