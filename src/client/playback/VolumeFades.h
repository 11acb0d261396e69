#pragma once

#include <functional>

#include "client/playback/Fader.h"
#include "client/settings/ClientSetting.h"
#include "common/EventLoop.h"

namespace brivanta::client {

// The fades of the client's volume: in to 100 over FadeIn seconds, out to 0
// over FadeOut, each step setting the volume; a fade-out that was asked to
// stop the client stops it when it reaches 0.
//
// Threads: the client's loop thread (the fader's timer runs there).
class TVolumeFades {
  public:
    struct Events {
        std::function<void(int32_t)> setVolume;
        // A fade-out stop has reached 0.
        std::function<void()> stopped;
    };

    TVolumeFades(common::TEventLoop& loop, common::IClock& clock, const TSetting& settings,
                 Events events);

    // The volume at start-up, without a fade.
    void SetValue(int32_t volume) { fader_.SetValue(volume); }
    // A fade in or out that neither starts nor stops the client.
    void Fade(bool in);
    // A start: the next fade to finish leaves the volume; fades in when asked.
    void Start(bool fade);
    // A stop at the end of a fade out.
    void FadeOutToStop();
    void Stop() { fader_.Stop(); }

  private:
    void FinishStop(double value);
    void SetVolume(double value) { events_.setVolume(static_cast<int32_t>(value)); }

    const TSetting& settings_;
    const Events events_;
    TFader fader_;
};

}  // namespace brivanta::client
