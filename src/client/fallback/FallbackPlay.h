#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "audio/FallbackLoader.h"
#include "client/fallback/FallbackDecision.h"
#include "client/playback/PlaybackPath.h"
#include "client/report/ClientLink.h"
#include "client/report/ClientStatus.h"
#include "client/settings/ClientSetting.h"

namespace brivanta::client {

// The fallback file in the client: loads the file that FallbackFile names
// off the loop, decides in every main cycle whether it plays
// (NextFallbackStep), has the playback path start, keep, return from or stop
// it, and tells of each start and end: the log lines "Fallback on" and
// "Fallback off", and to control programs in interactive mode (Mode 2) the
// notifications kNotifyFallbackOn and kNotifyFallbackOff. A file that cannot
// be opened or fails while playing is one warning line with its reason.
//
// Threads: the client's loop thread; only the opening of the file runs on
// the loader's thread.
class TFallbackPlay {
  public:
    TFallbackPlay(const TSetting& settings, IClientLink& link, TPlaybackPath& playback,
                  std::function<void(const std::string&)> log);

    // The file to play (the setting FallbackFile; empty: none). A changed
    // one is loaded anew, the one that plays ending first; the same one is
    // tried again when it could not be opened or failed while playing, or
    // is still being opened (the file may have been fixed since).
    void Follow(const std::string& path);
    // Once per main cycle, with the client's state.
    void Cycle(TClientState state, int64_t now);
    bool Playing() const { return playback_.FallbackPlaying(); }
    // The file is open and can play.
    bool Ready() const { return playback_.HasFallbackSource(); }
    // Why the file followed did not open; empty while it opens, once it
    // opened, and without a file.
    const std::string& OpenFailure() const { return openFailure_; }

  private:
    // A finished load: the file to play, or its failure logged.
    void TakeLoaded();
    TFallbackView View(TClientState state, int64_t now) const;
    // Carries out a step; false with the reason when the file failed.
    bool Carry(TFallbackStep step, std::string& error);
    void Announce(bool on);
    void Report(const std::string& error);

    const TSetting& settings_;
    IClientLink& link_;
    TPlaybackPath& playback_;
    const std::function<void(const std::string&)> log_;
    std::string path_;  // the file followed; empty: none
    std::string openFailure_;
    audio::TFallbackLoader loader_;
    int64_t runningSince_ = -1;  // when the client last left Stop; -1 while stopped
};

}  // namespace brivanta::client
