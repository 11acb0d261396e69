/*
 * Turns each main cycle's view of the client into raising and clearing of the six alarms kept by
 * common::TAlarms. Cycle runs five watchers in a fixed order; the output silent alarm is instead
 * driven by the playback path's silence detector. FollowSilence arms that detector,
 * SilenceDetected switches it between waiting for silence and waiting for sound, and Cycle resets
 * it on a stop. The link and buffer watchers keep a start time (downSince_, lowSince_) where -1
 * means nothing is being counted. Alarm texts are built only when an alarm changes.
 */
#include "client/engine/AlarmWatch.h"

#include <cstdio>

namespace brivanta::client {

namespace {

// Alarms are addressed by TClientAlarm's numbers, so the entries must stay in that enum's order.
constexpr common::TAlarmKind kKinds[] = {
    {"link_down", "link down"},
    {"buffer_low", "buffer low"},
    {"playing_fallback", "playing fallback"},
    {"output_device_lost", "output device lost"},
    {"output_silent", "output silent"},
    {"fallback_file_missing", "fallback file missing"},
};

// "0.12 s held of 0.96 s".
std::string Held(const TAlarmView& view) {
    char text[64];
    // At most 63 characters are written; a longer result would be cut short, not overrun.
    std::snprintf(text, sizeof text, "%.2f s held of %.2f s", view.buffered, view.target);
    return text;
}

}  // namespace

const std::span<const common::TAlarmKind> kClientAlarms = kKinds;

void TAlarmWatch::Cycle(const TAlarmView& view) {
    WatchLink(view);
    WatchBuffer(view);
    WatchFallback(view);
    WatchDevice(view);
    WatchFallbackFile(view);
    // A stop ends what was heard; the next start is watched afresh.
    if (view.state == csStop && alarms_.Raised(alOutputSilent)) {
        alarms_.Clear(alOutputSilent, "client stopped");
        armSilence_(audio::swSilence, silenceSeconds_, silenceLevel_);
    }
}

// The values are stored before arming, so the texts in SilenceDetected and later re-arms use the
// new ones.
void TAlarmWatch::FollowSilence(int32_t seconds, int32_t levelDb) {
    silenceSeconds_ = seconds;
    silenceLevel_ = levelDb;
    if (seconds <= 0 && alarms_.Raised(alOutputSilent)) {
        alarms_.Clear(alOutputSilent, "the alarm is switched off");
    }
    armSilence_(audio::swSilence, seconds, levelDb);
}

// A flip-flop: silence found raises the alarm and arms for kSoundSeconds of sound, sound found
// clears it and arms for silence again; any other mode is ignored. Example: level -50 and 30 s
// gives "below -50 dB for 30 s".
void TAlarmWatch::SilenceDetected(audio::TSilenceWatch mode) {
    const std::string level = std::to_string(silenceLevel_) + " dB";
    if (mode == audio::swSilence) {
        alarms_.Raise(alOutputSilent,
                      "below " + level + " for " + std::to_string(silenceSeconds_) + " s");
        armSilence_(audio::swSound, kSoundSeconds, silenceLevel_);
    } else if (mode == audio::swSound) {
        alarms_.Clear(alOutputSilent, "above " + level + " for " +
                                          std::to_string(static_cast<int>(kSoundSeconds)) + " s");
        armSilence_(audio::swSilence, silenceSeconds_, silenceLevel_);
    }
}

// The texts are made only for a change: the watch runs every 10 ms.
void TAlarmWatch::WatchLink(const TAlarmView& view) {
    if (view.state == csStop || view.state == csOnline) {
        downSince_ = -1;
        if (alarms_.Raised(alLinkDown)) {
            alarms_.Clear(alLinkDown, view.state == csStop
                                          ? "client stopped"
                                          : "online at " + std::string(view.server));
        }
        return;
    }
    // The first cycle that is not online starts the count.
    if (downSince_ < 0) {
        downSince_ = view.now;
    }
    // Example: not online since 1000 ms; at 3000 ms, 2000 >= 2000 raises "not online for 2 s
    // (server)". The Raised check stops the text being rebuilt every cycle.
    if (view.now - downSince_ >= kLinkDownGraceMs && !alarms_.Raised(alLinkDown)) {
        alarms_.Raise(alLinkDown, "not online for " + std::to_string(kLinkDownGraceMs / 1000) +
                                      " s (" + std::string(view.server) + ")");
    }
}

void TAlarmWatch::WatchBuffer(const TAlarmView& view) {
    const bool raised = alarms_.Raised(alBufferLow);
    if (view.state == csStop) {
        lowSince_ = -1;
        if (raised) {
            alarms_.Clear(alBufferLow, "client stopped");
        }
        return;
    }
    if (view.state != csOnline) {
        // Resetting here means a return online counts low time from zero.
        lowSince_ = -1;  // offline the link down alarm speaks
        return;
    }
    // Hysteresis with target 0.96 s: below 0.24 s counts as low, but a raised alarm clears only at
    // 0.48 s or more; between the two, the count resets while the alarm stays.
    if (view.buffered >= kBufferLowPart * view.target) {
        lowSince_ = -1;
        if (raised && view.buffered >= kBufferRestoredPart * view.target) {
            alarms_.Clear(alBufferLow, Held(view));
        }
        return;
    }
    if (lowSince_ < 0) {
        lowSince_ = view.now;
    }
    // Raised only after kBufferLowMs of uninterrupted low buffer.
    if (view.now - lowSince_ >= kBufferLowMs && !raised) {
        alarms_.Raise(alBufferLow, Held(view));
    }
}

void TAlarmWatch::WatchFallback(const TAlarmView& view) {
    // Acts only when the fallback flag and the alarm disagree, so each change happens once.
    if (view.fallback != alarms_.Raised(alPlayingFallback)) {
        if (view.fallback) {
            alarms_.Raise(alPlayingFallback, "the stream is down, the fallback file plays");
        } else {
            alarms_.Clear(alPlayingFallback,
                          view.state == csStop ? "client stopped" : "the stream plays again");
        }
    }
}

void TAlarmWatch::WatchDevice(const TAlarmView& view) {
    const bool raised = alarms_.Raised(alOutputDeviceLost);
    // Any other device state neither raises nor clears.
    if (view.device == dsMissing && !raised) {
        alarms_.Raise(alOutputDeviceLost,
                      "\"" + std::string(view.deviceName) + "\" is missing or stopped playing");
    } else if (view.device == dsOpen && raised) {
        alarms_.Clear(alOutputDeviceLost, "\"" + std::string(view.deviceName) + "\" plays");
    }
}

void TAlarmWatch::WatchFallbackFile(const TAlarmView& view) {
    // An open failure counts only when no backup server or second path covers an outage.
    const bool uncovered = !view.fallbackFailure.empty() && !covered_;
    const bool raised = alarms_.Raised(alFallbackFileMissing);
    if (uncovered && !raised) {
        alarms_.Raise(alFallbackFileMissing,
                      std::string(view.fallbackFailure) +
                          "; no backup server or second path covers an outage");
    } else if (!uncovered && raised) {
        const std::string file(view.fallbackFile);
        // The clear text names the first reason that applies: another cover despite the failure,
        // no file set, the file open, or still opening.
        alarms_.Clear(alFallbackFileMissing, !view.fallbackFailure.empty()
                                                 ? "a backup server or second path covers an outage"
                                             : file.empty()       ? "no fallback file is set"
                                             : view.fallbackReady ? file + " is ready"
                                                                  : file + " is being opened");
    }
}

}  // namespace brivanta::client
