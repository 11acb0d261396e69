#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/BreakWatch.h"
#include "client/ClientLog.h"
#include "client/ClientSetting.h"
#include "client/ClientStatus.h"
#include "client/ExternalForwarder.h"
#include "client/PlaybackPath.h"
#include "client/RetryDelay.h"
#include "client/ServerRotation.h"
#include "client/StreamSession.h"
#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/EventLoop.h"

namespace brivanta::client {

// The client's run state, shared by the engine and its stream policy.
struct TClientRun {
    TClientState state = csStop;
    int64_t now = 0;         // the time of the current main cycle
    int64_t stateSince = 0;  // since when a break or its end is counted
};

// The engine's connection policy over its stream session: when to connect
// and to which server (the rotation's), the retry delay after every failure,
// where the stream resumes while the player still holds audio, the route of
// every block (music to the playback path, define blocks to the external
// forwarder, a refusal to the retry delay) and the low-buffer reconnect; and
// the decoder's events. The session does the connection's own work, so a
// second session can be added under this policy.
//
// Threads: the client's loop thread only: the engine's cycles call Tick, and
// the session's socket watch takes blocks whenever bytes arrive.
class TStreamPolicy {
  public:
    struct Hooks {
        std::function<void(const std::string&)> log;
        std::function<void(common::DayCount)> setSystemTime;  // may be empty
        std::function<void()> showSetting;                    // a fresh attempt shows the settings
        std::function<void()> levelsCleared;                  // the meter falls to -100 dB
        std::function<void()> published;                      // blocks were taken outside a cycle
    };

    TStreamPolicy(common::EventLoop& loop, common::IClock& clock, TSetting& settings,
                  TClientRun& run, TPlaybackPath& playback, TExternalForwarder& external,
                  TBreakWatch& breaks, Hooks hooks, TStreamSession::AwaitNetwork awaitNetwork);

    // One main cycle in the states Offline, Connect, Login and Online.
    void Tick();
    // A start from Stop: the retry series begins again.
    void Start();
    // Start-up: the first attempt may start at now.
    void RestartRetry(int64_t now) { retry_.Restart(now); }
    // While stopped: no connection, no external data.
    void CheckManualStop();
    // The player is closed: the next login starts afresh.
    void PlayerFinish();
    // Takes the settings' servers; reconnects at once when they changed and
    // the connection is to another server than the primary.
    void FollowServer();
    // refusal: the server refused the client; its wait is kept in full.
    void Set_Delayer(int steps, bool refusal = false);
    void CloseConnection();
    void DecoderStarted();
    void DecoderError(const std::string& text);

    int32_t NextSeq() const { return nextSeq_; }
    // The policy's part of the status: server, resume point, logins, retry, codec.
    void Describe(TClientStatus& status) const;

  private:
    static constexpr int kDelayDecoderError = 10;  // tenths

    void ConnectTick();
    void LoginTick();
    bool CompleteLogin(const ServerAnnouncement& announcement);
    void StartStreaming();
    void ReadBlocks(bool mayAwait);
    bool TakeBlock(const protocol::TBlockHeader& header, const protocol::Bytes& payload);
    void LowBufferCheck();
    void ErrorInConnection(int delay, const std::string& text, bool refusal = false);
    void ApplyServerTime(common::DayCount serverTime);
    // The player still holds audio of a stream that was online: the next
    // login can continue it.
    bool Resuming() const { return nextSeq_ != -1 && playback_.Buffered() > 0; }
    // The time-out of a connect and of each handshake read: the stream's read
    // time-out, shorter while resuming.
    int AttemptTimeoutMs() const;

    common::IClock& clock_;
    TSetting& settings_;
    TClientRun& run_;
    TPlaybackPath& playback_;
    TExternalForwarder& external_;
    TBreakWatch& breaks_;
    const std::function<void(const std::string&)> log_;
    const std::function<void(common::DayCount)> setSystemTime_;
    const std::function<void()> showSetting_;
    const std::function<void()> levelsCleared_;
    const std::function<void()> published_;

    TRetryDelay retry_;         // when the next attempt may start
    TServerRotation rotation_;  // which server the attempts go to
    int32_t nextSeq_ = -1;      // where the stream resumes; -1 a fresh start
    bool lowBufferLatch_ = false;
    uint64_t connects_ = 0;
    std::string codecText_;
    std::string bitrateText_;
    TStreamSession session_;  // the connection; last, so its watch goes first
};

}  // namespace brivanta::client
