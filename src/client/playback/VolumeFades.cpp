/*
 * Drives a TFader toward 100 or 0 and passes each step and the final value on as an integer
 * volume. The OnFinish handler installed by the constructor, Start, FadeOutToStop or FinishStop
 * decides what happens when a fade ends.
 */
#include "client/playback/VolumeFades.h"

namespace brivanta::client {

TVolumeFades::TVolumeFades(common::TEventLoop& loop, common::IClock& clock,
                           const TSetting& settings, Events events)
    : settings_(settings), events_(std::move(events)), fader_(loop, clock) {
    fader_.OnChange = fader_.OnFinish = [this](TFader&, double value) { SetVolume(value); };
}

void TVolumeFades::Fade(bool in) {
    if (in) {
        fader_.FadeTo(settings_.FadeIn, 100);
    } else {
        fader_.FadeTo(settings_.FadeOut, 0);
    }
}

void TVolumeFades::Start(bool fade) {
    fader_.OnFinish = [this](TFader&, double value) { SetVolume(value); };
    if (fade) {
        Fade(true);
    }
}

void TVolumeFades::FadeOutToStop() {
    // Swapped before the fade starts, so that reaching 0 runs FinishStop instead of only setting
    // the volume.
    fader_.OnFinish = [this](TFader&, double value) { FinishStop(value); };
    Fade(false);
}

// The end of a fade-out stop: later fades only set the volume again.
void TVolumeFades::FinishStop(double value) {
    fader_.OnFinish = [this](TFader&, double v) { SetVolume(v); };
    SetVolume(value);
    events_.stopped();
}

}  // namespace brivanta::client
