#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "audio/WaveDevice.h"
#include "client/playback/PlaybackPath.h"
#include "client/report/ClientLink.h"
#include "client/report/ClientStatus.h"

namespace brivanta::client {

// The search for the output device the settings name: it is looked for every
// main cycle until found, reported missing (to the log and to control
// programs) once Wait seconds have passed without it, and reported found
// when it comes back. A device that stops taking audio is given up and
// searched for again.
//
// Threads: the client's loop thread only.
class TDeviceSearch {
  public:
    enum class Outcome { Waiting, Missing, Found };

    TDeviceSearch(audio::IWaveBackend& devices, TPlaybackPath& playback, IClientLink& link,
                  std::function<void(const std::string&)> log);

    // Start-up: the device is reported missing if not found by waitMs from now.
    void Restart(int64_t now, int64_t waitMs);
    // One cycle's search while the device is not open: Missing the cycle it
    // is reported missing, Found the cycle it is found (and selected).
    Outcome Search(int64_t now, int volume);
    // The part of the wait that has passed, 0..1 and beyond.
    double Waited(int64_t now) const;
    // After each cycle: true when the open device has stopped playing; it is
    // then reported missing and searched for again.
    bool StoppedPlaying(int64_t now);

    bool Open() const { return state_ == dsOpen; }
    TDeviceState State() const { return state_; }

  private:
    audio::IWaveBackend& devices_;
    TPlaybackPath& playback_;
    IClientLink& link_;
    const std::function<void(const std::string&)> log_;
    TDeviceState state_ = dsNone;
    int64_t deadline_ = 0;
    int64_t waitMs_ = 0;
};

}  // namespace brivanta::client
