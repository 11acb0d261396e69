#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/PcmSource.h"

namespace brivanta::server {

// The fallback's PCM for the send pipeline: the open source, read to the
// size of each block it replaces, and the pace at which whole blocks of it
// fall due while no capture delivers (then nothing else keeps the time).
//
// Threads: the processing thread, under the pipeline's lock; the main
// thread installs a source under the same lock.
class TFallbackFeed {
  public:
    // The source to read from now on (null: none); gives back the old one.
    std::unique_ptr<audio::IPcmSource> Install(std::unique_ptr<audio::IPcmSource> source);
    bool Ready() const { return source_ != nullptr; }

    // Fills `bytes` bytes of data with the fallback's next PCM; false with
    // the reason when the source fails, which is then dropped (data is
    // silence then).
    bool Read(uint8_t* data, size_t bytes, std::string& error);
    // As Read, but faded across the block from what data holds to the
    // fallback (toFallback) or back, linearly, so a switch does not click.
    bool CrossFade(uint8_t* data, size_t bytes, bool toFallback, std::string& error);

    // Paced production: from fromMs on, a block of blockBytes falls due for
    // each block's length of time. At most kMaxCatchUpMs are made up at
    // once: after a longer stall the pace starts again from now.
    static constexpr int64_t kMaxCatchUpMs = 2000;
    void StartPacing(int64_t fromMs);
    void StopPacing() { pacing_ = false; }
    bool Pacing() const { return pacing_; }
    // Whole blocks due by nowMs that were not made yet; counts them as made.
    int32_t TakeDueBlocks(int64_t nowMs, int32_t blockBytes);

  private:
    std::unique_ptr<audio::IPcmSource> source_;
    std::vector<uint8_t> faded_;  // the fallback's block of a cross-fade, made once
    bool pacing_ = false;
    int64_t paceFromMs_ = 0;
    int64_t pacedBytes_ = 0;  // made since paceFromMs_
};

}  // namespace brivanta::server
