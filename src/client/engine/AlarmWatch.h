#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "audio/Silence.h"
#include "client/report/ClientStatus.h"
#include "common/Alarms.h"

namespace brivanta::client {

// The client's alarms, in the order of kClientAlarms.
enum TClientAlarm : size_t {
    alLinkDown = 0,
    alBufferLow = 1,
    alPlayingFallback = 2,
    alOutputDeviceLost = 3,
    alOutputSilent = 4,
    alFallbackFileMissing = 5,
};
extern const std::span<const common::TAlarmKind> kClientAlarms;

// What the alarms of one main cycle are decided by.
struct TAlarmView {
    int64_t now = 0;
    TClientState state = csStop;
    std::string_view server;  // the server of the stream now
    double buffered = 0;      // seconds the player holds, as the stream policy reckons them
    double target = 0;        // the buffer's target in seconds
    bool fallback = false;
    TDeviceState device = dsNone;
    std::string_view deviceName;
    std::string_view fallbackFile;     // the setting FallbackFile; empty: none
    std::string_view fallbackFailure;  // why it did not open; empty: it did, or opens
    bool fallbackReady = false;        // it is open and can play
};

// Raises and clears the client's alarms from what each main cycle shows:
// - link down: running (not stopped) and not online for kLinkDownGraceMs;
//   cleared online or stopped;
// - buffer low: online and holding less than a quarter of the target for
//   kBufferLowMs; cleared at half the target or more, or stopped;
// - playing fallback: while the fallback file plays;
// - output device lost: the output device is reported missing or stalled;
//   cleared when it is found again;
// - output silent: the decoded stream stays below SilenceAlarmLevel for
//   SilenceAlarmTime seconds (net: a burst of sound delays it by its own
//   length, audio::TSilence); cleared after kSoundSeconds of sound, or stopped.
//   The watch is a silence detector of its own in the playback path, beside
//   the one of interactive mode, which it never touches;
// - fallback file missing: the fallback file does not open while it is the
//   only cover of an outage (no backup server, one path: FollowCover);
//   cleared when it opens, is unset, or another cover is set.
//
// Threads: the client's loop thread only.
class TAlarmWatch {
  public:
    static constexpr int64_t kLinkDownGraceMs = 2000;
    static constexpr int64_t kBufferLowMs = 1000;
    static constexpr double kBufferLowPart = 0.25;
    static constexpr double kBufferRestoredPart = 0.5;

    static constexpr double kSoundSeconds = 2;

    // Sets the playback path's silence detector for the alarm: what to
    // watch for, how long, at what level.
    using ArmSilence =
        std::function<void(audio::TSilenceWatch mode, double seconds, double levelDb)>;

    TAlarmWatch(common::TAlarms& alarms, ArmSilence armSilence)
        : alarms_(alarms), armSilence_(std::move(armSilence)) {}

    void Cycle(const TAlarmView& view);
    // The settings SilenceAlarmTime (0: no alarm) and SilenceAlarmLevel: the
    // detector is armed anew, and a raised alarm that is switched off is
    // cleared.
    void FollowSilence(int32_t seconds, int32_t levelDb);
    // The silence detector found what it waited for.
    void SilenceDetected(audio::TSilenceWatch mode);
    // Whether something besides the fallback file carries on when the
    // server is lost: a backup server or a second path.
    void FollowCover(bool covered) { covered_ = covered; }

  private:
    void WatchLink(const TAlarmView& view);
    void WatchBuffer(const TAlarmView& view);
    void WatchFallback(const TAlarmView& view);
    void WatchDevice(const TAlarmView& view);
    void WatchFallbackFile(const TAlarmView& view);

    common::TAlarms& alarms_;
    const ArmSilence armSilence_;
    int32_t silenceSeconds_ = 0;
    int32_t silenceLevel_ = 0;
    bool covered_ = false;
    int64_t downSince_ = -1;  // running and not online since; -1: online or stopped
    int64_t lowSince_ = -1;   // online below a quarter of the target since; -1: not
};

}  // namespace brivanta::client
