#pragma once

#include <cstdint>

#include "client/playback/PlaybackPath.h"
#include "client/report/ClientLink.h"
#include "client/report/ClientStatus.h"
#include "client/settings/ClientSetting.h"

namespace brivanta::client {

// The break and silence policy of an interactive client (setting Mode 2) and
// its show bar. A connection away for Break seconds is reported to control
// programs as a silence, one back for Connect seconds as the sound's return;
// while online, the decoded audio is watched for a silence of Time seconds and
// then for sound of Restore seconds. The show bar says what is counted towards
// and how far it has come; the window picks its colours.
//
// Threads: the client's loop thread only.
class TBreakWatch {
  public:
    TBreakWatch(const TSetting& settings, IClientLink& link, TPlaybackPath& playback);

    // A start: nothing is reported.
    void Reset() { state_ = brNormal; }
    // A login is done: the silence watch is armed anew; the break state stays.
    void StreamOnline();
    // The silence watch found what it waited for.
    void SilenceDetected(audio::TSilenceWatch mode);
    // Once per cycle: the client's state and how long it has been in it.
    void Cycle(TClientState state, double secondsInState);
    // While the output device is awaited: the part of the wait that has passed.
    void DeviceAwaited(double fractionWaited);

    TBreakState State() const { return state_; }
    const TShowBar& Bar() const { return bar_; }

  private:
    // True when it has drawn the show bar.
    bool ShowBreak(TClientState state, double elapsed);
    void DrawShow(TShowTarget target, double total, double done);

    const TSetting& settings_;
    IClientLink& link_;
    TPlaybackPath& playback_;
    TBreakState state_ = brNormal;
    TShowBar bar_;
};

}  // namespace brivanta::client
