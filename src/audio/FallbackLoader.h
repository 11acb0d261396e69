#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/FallbackSource.h"
#include "common/WaveFormat.h"

namespace brivanta::audio {

// Opens the fallback file on a thread of its own: libavformat may take tens
// of milliseconds (or a slow disk far longer) to open a file, which the
// client's 10 ms cycle must never wait for. The owner polls for the outcome
// and takes the opened source over.
//
// Threads: Start and Take belong to one owner thread (the client's loop).
// The opening thread builds the source alone and hands it over in the shared
// result, under its lock; from Take on the owner's thread holds it. A load
// that is no longer wanted (a new Start, or the loader gone) finishes unseen.
class TFallbackLoader {
  public:
    // A finished load: the open source, or null and the reason.
    struct Outcome {
        std::unique_ptr<TFallbackSource> source;
        std::string error;
    };

    // Begins opening `path` for PCM in `format`; a load still running is
    // abandoned.
    void Start(const std::string& path, const common::TWaveFormatEx& format);
    // The outcome once the load has finished, once; nothing before or after.
    std::optional<Outcome> Take();
    // A load was started and its outcome not taken yet.
    bool Loading() const { return shared_ != nullptr; }

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace brivanta::audio
