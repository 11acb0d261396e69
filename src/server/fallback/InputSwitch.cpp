/*
 * Moves the stream between capture and fallback on silence detections and capture loss. TSilence
 * watches either for silence (seconds_ below the level) or, once the input is silent or lost, for
 * sound (returnSeconds_ above it), and each detection flips the watch. The stream goes to the
 * fallback only while fallbackReady_. It comes back on sound, on losing the fallback, on Reset, or
 * when watching stops. Each move is told through changed_ in the order made.
 */
#include "server/fallback/InputSwitch.h"

namespace brivanta::server {

void TInputSwitch::Setup(bool watch, int32_t seconds, int32_t levelDb, int32_t returnSeconds) {
    watch_ = watch;
    seconds_ = seconds;
    levelDb_ = levelDb;
    returnSeconds_ = returnSeconds;
    silence_.OnDetect = [this](audio::TSilence&, audio::TSilenceWatch mode) { Detected(mode); };
    // Without a watch, every told state is ended: a Silent gets its Sound and a fallback its
    // FallbackOff, before the detector is switched off.
    if (!watch_) {
        lost_ = false;
        if (silent_) {
            silent_ = false;
            Tell(TInputChange::Sound, "silence is not watched any more");
        }
        if (onFallback_) {
            BackToCapture("no fallback is set");
        }
        silence_.Setup(audio::swOff, 0, levelDb_);
        return;
    }
    // A switch that is silent or lost keeps waiting for sound, so a changed rule does not end a
    // silence untold.
    if (silent_ || lost_) {
        WatchForSound();
    } else {
        WatchForSilence();
    }
}

void TInputSwitch::SetFallbackReady(bool ready, const std::string& why) {
    fallbackReady_ = ready;
    // A fallback lost while playing returns the stream to the capture with why; otherwise nothing
    // is told.
    if (!ready) {
        if (onFallback_) {
            BackToCapture(why);
        }
        return;
    }
    // A fallback that becomes ready during a loss or a silence takes over at once, and the loss
    // gives the reason when both hold.
    if (watch_ && lost_) {
        GoToFallback("input device lost");
    } else if (watch_ && silent_) {
        GoToFallback("input silent for " + std::to_string(seconds_) + " s (below " +
                     std::to_string(levelDb_) + " dB)");
    }
}

bool TInputSwitch::Captured(const uint8_t* data, int32_t size, int channels, int rate) {
    if (watch_) {
        silence_.Process(data, size, 16, channels, rate);
    }
    // Without a watch this stays false, since Setup(false) sends the stream back and GoToFallback
    // needs watch_.
    return onFallback_;
}

void TInputSwitch::CaptureLost() {
    if (!watch_) {
        return;
    }
    // Only the first loss turns the watch to sound; later calls only try the fallback.
    if (!lost_) {
        lost_ = true;
        WatchForSound();  // a capture that comes back must prove itself first
    }
    if (fallbackReady_ && !onFallback_) {
        GoToFallback("input device lost");
    }
}

// watch_ and the rule stay; only what was told ends, and the watch restarts on silence.
void TInputSwitch::Reset(const std::string& why) {
    lost_ = false;
    if (silent_) {
        silent_ = false;
        Tell(TInputChange::Sound, why);
    }
    if (onFallback_) {
        BackToCapture(why);
    }
    if (watch_) {
        WatchForSilence();
    }
}

void TInputSwitch::Detected(audio::TSilenceWatch mode) {
    // Silent is told even without a fallback; the detector then turns to sound, so each silence is
    // told once.
    if (mode == audio::swSilence) {
        silent_ = true;
        Tell(TInputChange::Silent, "input below " + std::to_string(levelDb_) + " dB for " +
                                       std::to_string(seconds_) + " s");
        if (fallbackReady_ && !onFallback_) {
            GoToFallback("input silent for " + std::to_string(seconds_) + " s (below " +
                         std::to_string(levelDb_) + " dB)");
        }
        WatchForSound();
        return;
    }
    const std::string back = "input above " + std::to_string(levelDb_) + " dB for " +
                             std::to_string(returnSeconds_) + " s";
    // Sound ends both a silence and a loss, but Sound is told only after a Silent.
    if (silent_) {
        silent_ = false;
        Tell(TInputChange::Sound, back);
    }
    lost_ = false;
    if (onFallback_) {
        BackToCapture("input back (" + back + ")");
    }
    WatchForSilence();
}

void TInputSwitch::WatchForSilence() {
    silence_.Setup(audio::swSilence, seconds_, levelDb_);
}

void TInputSwitch::WatchForSound() {
    silence_.Setup(audio::swSound, returnSeconds_, levelDb_);
}

void TInputSwitch::GoToFallback(const std::string& why) {
    onFallback_ = true;
    Tell(TInputChange::FallbackOn, why);
}

void TInputSwitch::BackToCapture(const std::string& why) {
    onFallback_ = false;
    Tell(TInputChange::FallbackOff, why);
}

void TInputSwitch::Tell(TInputChange::Kind kind, const std::string& text) const {
    // Without a callback, changes are dropped.
    if (changed_) {
        changed_({kind, text});
    }
}

}  // namespace brivanta::server
