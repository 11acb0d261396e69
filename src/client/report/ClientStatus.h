#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Alarms.h"

namespace brivanta::client {

// Connection state of the client, as the status label shows it.
enum TClientState : uint8_t { csStop = 0, csOffline = 1, csConnect = 2, csLogin = 3, csOnline = 4 };

// Whether the output device named in the settings has been found.
enum TDeviceState : uint8_t { dsNone = 0, dsMissing = 1, dsOpen = 2 };

// What an interactive client has reported of its audio: nothing, a silence
// (waiting for sound), or a break of the connection (waiting for a steady one).
enum TBreakState : uint8_t { brNormal = 0, brSilence = 1, brBreak = 2 };

// What the show bar of an interactive client counts towards.
enum TShowTarget : uint8_t {
    stBreak = 0,    // a break: the connection away or stopped, the device awaited
    stReturn = 1,   // the end of a break or of a silence: connection or sound back
    stSilence = 2,  // a silence of the audio
};

// The show bar of an interactive client: what it counts towards and how far
// it is filled, 0..1. The window chooses the colours.
struct TShowBar {
    TShowTarget target = stBreak;
    double fill = 0;

    bool operator==(const TShowBar&) const = default;
};

// The label text of a state: "Stop", "Offline", "Connect", "Login", "Online".
const char* StateName(TClientState state);

// A state's or status text's label as scripts read it, in the status JSON and
// the metrics: the same word in lower case ("online", "overtake").
std::string StateWord(std::string_view label);

// The window's caption: "Brivanta Client (ver.a.b.c.d)", after "Name : "
// when the settings give the client a name.
std::string ProgramCaption(const std::string& name);

// One connection of the stream, as the status shows it.
struct TPathStatus {
    std::string server;  // host:port it goes to now
    TClientState state = csStop;
    uint64_t first = 0;       // blocks it delivered before any other path
    uint64_t duplicates = 0;  // blocks dropped: another path had brought them
    uint64_t reconnects = 0;  // logins after its first
    uint64_t standby = 0;     // blocks dropped: another numbering than the stream played

    bool operator==(const TPathStatus&) const = default;
};

// What the client engine publishes after every main cycle for a window or a
// status line. A plain copy, taken under the engine's lock.
struct TClientStatus {
    TClientState state = csStop;
    std::string stateText = "Stop";  // "Increase"/"Overtake" while the queue is steered up/down
    TDeviceState deviceState = dsNone;
    double buffered = 0;      // seconds of the stream queued (held back while the fallback plays)
    double prefill = 0;       // seconds of a fresh start's silence queued before it
    double highLevel = 0;     // the top of the buffer gauge
    double bufferTarget = 0;  // seconds the rate correction steers the buffer to
    int32_t correction = 0;
    // The server's clock against the output device in ppm (TDriftEstimate);
    // nothing until enough audio has played.
    std::optional<double> driftPpm;
    int32_t rebuild = 0;  // a rebuild under way: 1 a stretch (up), -1 a cut (down), 0 none
    bool overflow = false;
    int32_t nextSeq = -1;     // -1: none (a fresh start)
    uint64_t connects = 0;    // successful logins since the start
    uint64_t blocksLost = 0;  // block numbers the merged stream skipped (TBlockMerge::Lost)
    uint64_t correctedChunks = 0;
    uint64_t droppedBytes = 0;
    int64_t retryAt = 0;
    int32_t retrySteps = 0;
    double leftDb = -100;
    double rightDb = -100;
    std::string caption;
    std::string device;              // setting Device
    std::string server;              // IP:Port
    std::vector<TPathStatus> paths;  // each connection: one, or two with setting Paths=2
    std::string codec;               // driver of the decoder opened at login
    std::string bitrate;             // format text opened at login
    size_t externalQueued = 0;
    // The Play and Stop buttons; an interactive client shows neither, its
    // control program starts and stops it.
    bool playVisible = true;
    bool stopVisible = false;
    int32_t volume = 100;  // 0..100
    TBreakState breakState = brNormal;
    bool fallback = false;               // the fallback file plays instead of the stream
    std::vector<common::TAlarm> alarms;  // every alarm of the client (AlarmWatch), raised or not
    TShowBar showBar;                    // shown in interactive mode only
    bool interactive = false;  // setting Mode 2: show bar shown, volume left to the control program
    // Requests to show the window (a second start with the same settings).
    uint64_t showWindowRequests = 0;

    bool operator==(const TClientStatus&) const = default;
};

// The status text of a state while the queue is steered down (steering below
// 0) or up (above 0): "Overtake" below 0, "Increase" above, "Silence" online
// while a reported silence waits for the sound to return, otherwise the
// state's label.
std::string StatusText(TClientState state, int32_t steering, bool silenceReported = false);

// The window's server row: the server of the one path, or of each path with
// its state ("a:2102 (Online), b:2102 (Connect)"), then " (fallback file
// playing)" while the fallback file plays.
std::string ServerRowText(const TClientStatus& status);
// One line for each path: "Path 1: a:2102, Online, 812 first, 790 duplicates,
// 3 reconnects"; empty with one path.
std::string PathLines(const TClientStatus& status);

// One JSON object with the keys "state", "buffered", "correction",
// "next_seq", "connects" and the other fields of the status ("rebuild",
// "fallback", "buffer_target", "prefill", "drift_ppm" (null until known) and
// "blocks_lost" among them); "alarms" lists the raised alarms
// (common::RaisedAlarmsJson); "paths" is an array of objects with "server",
// "state", "first", "duplicates", "reconnects" and "standby".
std::string StatusJson(const TClientStatus& status);

}  // namespace brivanta::client
