/*
 * Runs a three-state break machine for interactive clients and fills the show bar each cycle.
 * ShowBreak counts towards a break while offline and towards the return once online, broadcasting
 * each switch. When it draws nothing, Cycle draws the silence watch's own progress instead. Each
 * arming of the silence watch waits for silence of Time seconds or for sound of Restore seconds.
 */
#include "client/playback/BreakWatch.h"

#include <algorithm>

namespace brivanta::client {

TBreakWatch::TBreakWatch(const TSetting& settings, IClientLink& link, TPlaybackPath& playback)
    : settings_(settings), link_(link), playback_(playback) {}

void TBreakWatch::StreamOnline() {
    if (settings_.Mode == 2) {
        playback_.WatchSilence(audio::swSilence, settings_.Time, settings_.Silence);
    }
}

void TBreakWatch::SilenceDetected(audio::TSilenceWatch mode) {
    if (settings_.Mode != 2) {
        return;
    }
    if (mode == audio::swSilence) {
        link_.Broadcast(kNotifySilence, 0, false);
        playback_.WatchSilence(audio::swSound, settings_.Restore, settings_.Silence);
        state_ = brSilence;
    } else if (mode == audio::swSound) {
        link_.Broadcast(kNotifySound, 0, false);
        playback_.WatchSilence(audio::swSilence, settings_.Time, settings_.Silence);
        state_ = brNormal;
    }
}

void TBreakWatch::Cycle(TClientState state, double secondsInState) {
    const auto silence = playback_.Silence();
    // The silence watch's progress is drawn only when ShowBreak drew nothing and the watch is
    // armed.
    if (!ShowBreak(state, secondsInState) && silence.mode != audio::swOff) {
        DrawShow(silence.mode == audio::swSilence ? stSilence : stReturn, silence.timeLimit,
                 silence.accumulated);
    }
}

bool TBreakWatch::ShowBreak(TClientState state, double elapsed) {
    if (settings_.Mode < 2) {
        return false;
    }
    if (state == csStop) {
        DrawShow(stBreak, 1, 0);
        return false;
    }
    switch (state_) {
        case brNormal:
            // In the normal state, nothing is counted while online or while Break is below 1.
            if (state == csOnline || settings_.Break < 1) {
                return false;
            }
            if (elapsed >= settings_.Break) {
                state_ = brBreak;
                playback_.WatchSilence(audio::swOff, 0, 0);
                link_.Broadcast(kNotifySilence, 0, false);
            }
            // Example: with Break 30, 12 s away draws 0.4 of the bar; at 30 s the silence is
            // broadcast once, since the state is then brBreak.
            DrawShow(stBreak, 1, elapsed / settings_.Break);
            return true;
        case brSilence:
            return false;
        case brBreak:
            break;
    }
    // In brBreak, any state but online keeps the bar full; online, elapsed counts towards Connect.
    if (state != csOnline) {
        DrawShow(stBreak, 1, 1);
        return true;
    }
    // Connect below 1 counts as 1 second, so the division never uses zero.
    const int connect = std::max(settings_.Connect, 1);
    bool drawn = true;
    if (elapsed >= connect) {
        state_ = brNormal;
        link_.Broadcast(kNotifySound, 0, false);
        playback_.WatchSilence(audio::swSilence, settings_.Time, settings_.Silence);
        drawn = false;
    }
    DrawShow(stReturn, 1, elapsed / connect);
    return drawn;
}

// While the output device is awaited, the bar fills towards the moment the
// device is reported missing, and stays full after it.
void TBreakWatch::DeviceAwaited(double fractionWaited) {
    if (settings_.Mode >= 2) {
        DrawShow(stBreak, 1, fractionWaited);
    }
}

void TBreakWatch::DrawShow(TShowTarget target, double total, double done) {
    // done is clamped to the range 0 to total; a zero total gives an empty bar.
    const double fill = total == 0 ? 0.0 : done > total ? 1.0 : done / total;
    bar_ = TShowBar{target, std::max(fill, 0.0)};
}

}  // namespace brivanta::client
