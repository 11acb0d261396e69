#pragma once

#include <cstdint>
#include <memory>

#include "audio/PcmSource.h"

namespace brivanta::server {

// The place in the send pipeline that TFallbackInput fills: the fallback's
// PCM and the input switch's rule. The pipeline (TSendPipeline) is one; the
// fallback knows no more of it than this.
//
// Threads: InstallFallback and SetupSwitch on the main thread, FallbackReady
// on any thread.
class IFallbackSlot {
  public:
    // The source installed (null: none), the one it replaces given back.
    virtual std::unique_ptr<audio::IPcmSource> InstallFallback(
        std::unique_ptr<audio::IPcmSource> source) = 0;
    // The switch's rule (TInputSwitch::Setup), between two passes.
    virtual void SetupSwitch(bool watch, int32_t seconds, int32_t levelDb,
                             int32_t returnSeconds) = 0;
    // A fallback is installed and has not failed.
    virtual bool FallbackReady() const = 0;

  protected:
    ~IFallbackSlot() = default;
};

}  // namespace brivanta::server
