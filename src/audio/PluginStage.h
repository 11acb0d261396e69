#pragma once

#include "audio/PlugIns.h"
#include "audio/StageRow.h"

namespace brivanta::audio {

// The plug-in chain as a stage: each block runs through the loaded plug-ins
// in place, then goes on at the length they leave.
class TPluginStage final : public IAudioStage {
  public:
    explicit TPluginStage(TPluginHost& plugins) : plugins_(plugins) {}
    void Process(uint8_t* data, uint32_t& size, const Next& next) override {
        plugins_.ProcessPlugins(data, size);
        next(data, size);
    }

  private:
    TPluginHost& plugins_;
};

}  // namespace brivanta::audio
