#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/playback/PlaybackPath.h"
#include "client/report/ClientLog.h"
#include "client/report/ClientStatus.h"
#include "client/settings/ClientSetting.h"
#include "client/stream/ClientTls.h"
#include "client/stream/FailureLog.h"
#include "client/stream/RetryDelay.h"
#include "client/stream/ServerRotation.h"
#include "client/stream/StreamSession.h"
#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/EventLoop.h"
#include "common/NetAddress.h"

namespace brivanta::client {

// The client's run state, shared by the engine and its stream policy.
struct TClientRun {
    TClientState state = csStop;
    int64_t now = 0;         // the time of the current main cycle
    int64_t stateSince = 0;  // since when a break or its end is counted
};

// One connection that carries the client's stream: its session, the servers
// it goes to in turn, its own retry delay and its own state (Offline,
// Connect, Login, Online; Stop while the client is stopped). It connects,
// logs in with the resume point of the merged stream, and hands every block
// to the stream it belongs to, which decides whether the block is new. A
// path that fails waits and reconnects by itself; another path may carry the
// stream meanwhile. Only the path's own audio resets its back-off, and its
// repeated failures are logged thinned (TFailureLog).
//
// Threads: the client's loop thread only: the policy's cycles call Tick, and
// the session's socket watch takes blocks whenever bytes arrive.
class TStreamPath {
  public:
    // What the paths of one stream share; the stream policy provides it.
    class Stream {
      public:
        virtual ~Stream() = default;
        // The merged stream's next block number; -1 a fresh start.
        virtual int32_t NextSeq() const = 0;
        // The player still holds audio of a stream that was online: a login
        // continues it.
        virtual bool Resuming() const = 0;
        // Another path than this one is online.
        virtual bool OtherOnline(const TStreamPath& path) const = 0;
        // An attempt starts: the meter and the settings view, unless another
        // path plays.
        virtual void AttemptStarts(const TStreamPath& path) = 0;
        // Opens the decoder for the announced stream; nullopt (and the log
        // line in `refusal`) when another path plays a stream of another format.
        virtual std::optional<TPlaybackPath::Opened> OpenStream(
            const TStreamPath& path, const protocol::TStreamParams& params,
            std::string& refusal) = 0;
        // The codec and format texts a login settled on.
        virtual void LoginSettled(const TPlaybackPath::Opened& opened) = 0;
        // The path streams from now on.
        virtual void StreamStarts(const TStreamPath& path) = 0;
        // Routes one block of the stream (not a login message); false when
        // it failed and the path must close. resumeMissed: the first block
        // after this path's login is not the one it asked to resume at (its
        // server went on elsewhere, or numbers anew).
        virtual bool Route(const TStreamPath& path, const protocol::TBlockHeader& header,
                           const protocol::Bytes& payload, bool resumeMissed) = 0;
        // The path lost its stream: the break is counted from now unless
        // another path plays.
        virtual void StreamLost(const TStreamPath& path) = 0;
        // Blocks were taken outside a cycle.
        virtual void Published() = 0;
        // Seconds the player holds.
        virtual double Buffered() const = 0;
    };

    struct Hooks {
        std::function<void(const std::string&)> log;
        std::function<void(common::DayCount)> setSystemTime;  // may be empty
    };

    // index: 0 for the first path; logPrefix goes before every log line of
    // the path ("Path 2: " while two paths run, else empty).
    TStreamPath(size_t index, common::TEventLoop& loop, common::IClock& clock, TSetting& settings,
                TClientRun& run, Stream& stream, Hooks hooks,
                TStreamSession::AwaitNetwork awaitNetwork);

    // One cycle in the states Offline, Connect, Login and Online.
    void Tick();
    // A start from Stop: the retry series begins again.
    void Start();
    // The state the engine set: Stop, or Connect once the device is there.
    void Follow(TClientState engineState) { state_ = engineState; }
    void RestartRetry(int64_t now) { retry_.Restart(now); }
    // While stopped: no connection.
    void CheckManualStop();
    // Takes the servers of this path; reconnects at once when they changed
    // and the connection is to another server than the first of them.
    void FollowServers(const TSetting& settings, size_t paths);
    // refusal: the server refused the client; its wait is kept in full.
    void Set_Delayer(int steps, bool refusal = false);
    void CloseConnection();
    void SetLogPrefix(std::string prefix) { logPrefix_ = std::move(prefix); }

    size_t Index() const { return index_; }
    TClientState State() const { return state_; }
    // The session is making its login (the decoder may open meanwhile).
    bool LoggingIn() const { return state_ == csLogin; }
    const TServer& Server() const { return rotation_.Current(); }
    uint64_t Connects() const { return connects_; }
    const TRetryDelay& Retry() const { return retry_; }

    // A log line of this path.
    void Log(const std::string& text) const { log_(logPrefix_ + text); }

  private:
    void ConnectTick();
    void LoginTick();
    bool CompleteLogin(const TServerAnnouncement& announcement);
    void StartStreaming();
    void ReadBlocks(bool mayAwait);
    bool TakeBlock(const protocol::TBlockHeader& header, const protocol::Bytes& payload);
    void LowBufferCheck();
    void ErrorInConnection(int delay, const std::string& text, bool refusal = false);
    // A failure's log line, thinned while the same failures repeat.
    void LogFailure(const std::string& text);
    // A login or a stop ends the run of failures: what was held back is told.
    void EndFailureRun();
    void ApplyServerTime(common::DayCount serverTime);
    // How this path's connections go out: from its bind address, over TLS
    // when the settings ask for it; nullopt, and `tlsError`, when TLS is
    // asked for but cannot be used as set.
    std::optional<TConnectRoute> Route(std::string& tlsError);
    // The time-out of a connect and of each handshake read: the stream's read
    // time-out, shorter while resuming.
    int AttemptTimeoutMs() const;

    const size_t index_;
    common::IClock& clock_;
    TSetting& settings_;
    TClientRun& run_;
    Stream& stream_;
    const std::function<void(const std::string&)> log_;
    const std::function<void(common::DayCount)> setSystemTime_;

    std::string logPrefix_;
    std::optional<common::TNetAddress> local_;  // the local address to connect from; none: any
    TClientTls tls_;
    TClientState state_ = csStop;
    TRetryDelay retry_;         // when the next attempt may start
    TFailureLog failures_;      // the log lines of the attempts' failures
    TServerRotation rotation_;  // which server the attempts go to
    bool lowBufferLatch_ = false;
    bool firstOfLogin_ = false;  // the next block is the first since the login
    int32_t resumeAsked_ = -1;   // the block the login asked for; -1 the newest
    uint64_t connects_ = 0;
    TStreamSession session_;  // the connection; last, so its watch goes first
};

}  // namespace brivanta::client
