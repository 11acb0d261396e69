/*
 * Drives the fallback file around the playback path. Follow switches the followed path and starts
 * an asynchronous load. Each Cycle first collects a finished load and tracks when the client left
 * Stop. It then builds a TFallbackView from the playback path and carries out the step
 * NextFallbackStep picks. Starts and ends are announced by comparing the playing flag before and
 * after the step, so a step that changes it, even a failing one, is announced once.
 */
#include "client/fallback/FallbackPlay.h"

#include <utility>

#include "common/WaveFormat.h"

namespace brivanta::client {

namespace {

// The file is opened for the usual player format; the path converts it to
// the stream's own when that differs.
constexpr common::TWaveFormatEx kOpenFormat = common::MakePcmFormat(44100, 2, 16);

}  // namespace

TFallbackPlay::TFallbackPlay(const TSetting& settings, IClientLink& link, TPlaybackPath& playback,
                             std::function<void(const std::string&)> log)
    : settings_(settings), link_(link), playback_(playback), log_(std::move(log)) {}

void TFallbackPlay::Follow(const std::string& path) {
    // An unchanged path returns early only when it is empty or already open; an unchanged path
    // with no source falls through and is loaded again.
    if (path == path_ && (path.empty() || playback_.HasFallbackSource())) {
        return;
    }
    if (path != path_) {
        openFailure_.clear();  // the same file keeps its failure until it is tried again
    }
    path_ = path;
    if (playback_.FallbackPlaying()) {
        std::string error;
        if (!playback_.StopFallback(error)) {
            Report(error);
        }
        Announce(false);
    }
    // The source goes before the new load starts, so View reports no file ready until the new one
    // arrives.
    playback_.SetFallbackSource(nullptr);
    loader_ = audio::TFallbackLoader{};  // a load of the old file finishes unseen
    if (!path.empty()) {
        loader_.Start(path, kOpenFormat);
    }
}

void TFallbackPlay::TakeLoaded() {
    if (auto outcome = loader_.Take()) {
        if (outcome->source) {
            openFailure_.clear();
            playback_.SetFallbackSource(std::move(outcome->source));
        } else {
            openFailure_ = outcome->error;
            Report(outcome->error);
        }
    }
}

TFallbackView TFallbackPlay::View(TClientState state, int64_t now) const {
    TFallbackView view;
    view.playing = playback_.FallbackPlaying();
    view.fileReady = playback_.HasFallbackSource();
    view.state = state;
    view.now = now;
    view.runningSince = runningSince_;
    view.streamSeconds = playback_.StreamSeconds();
    view.targetSeconds = playback_.TargetSeconds();
    view.lastStreamBlock = playback_.LastStreamBlock();
    view.streamRebuilt = playback_.StreamRebuilt();
    return view;
}

void TFallbackPlay::Cycle(TClientState state, int64_t now) {
    TakeLoaded();
    if (state == csStop) {
        // runningSince_ restarts only on the transition out of Stop; the decision's start grace
        // counts from it.
        runningSince_ = -1;
    } else if (runningSince_ < 0) {
        runningSince_ = now;
    }
    const bool wasPlaying = playback_.FallbackPlaying();
    std::string error;
    if (!Carry(NextFallbackStep(View(state, now)), error)) {
        Report(error);
    }
    if (playback_.FallbackPlaying() != wasPlaying) {
        Announce(!wasPlaying);
    }
}

bool TFallbackPlay::Carry(TFallbackStep step, std::string& error) {
    switch (step) {
        case TFallbackStep::None:
            return true;
        case TFallbackStep::Start:
            return playback_.StartFallback(error);
        case TFallbackStep::Keep:
            return playback_.KeepFallback(error);
        case TFallbackStep::Return:
            return playback_.ReturnToStream(error);
        case TFallbackStep::Stop:
            return playback_.StopFallback(error);
    }
    // Reached only for a value outside the enum.
    return true;
}

void TFallbackPlay::Announce(bool on) {
    log_(on ? "Fallback on" : "Fallback off");
    if (settings_.Mode == 2) {
        link_.Broadcast(on ? kNotifyFallbackOn : kNotifyFallbackOff, 0, false);
    }
}

void TFallbackPlay::Report(const std::string& error) {
    log_("Warning: Fallback file failed: " + error);
}

}  // namespace brivanta::client
