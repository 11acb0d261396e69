#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/TlsContext.h"
#include "server/containers/StreamContainer.h"
#include "server/icecast/IcecastProtocol.h"
#include "server/icecast/IcecastState.h"
#include "server/net/LogFunction.h"
#include "server/settings/ServerSetting.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

class TIcecastConnection;

// Pushes the stream to an Icecast-compatible server as the source of one
// mount: an HTTP PUT with basic authentication, then the stream in a
// standard player's container. A lost or refused connection is retried with
// a growing back-off (0.5 s doubling to 30 s; 60 s after a refused login), one
// log line each time. For MPEG streams the titles of external data blocks go
// to the server's admin metadata request.
//
// With target.Tls every connection (the source's and the titles') runs TLS
// from its first byte, trusting the CA file, the pinned fingerprint or the
// system's CAs; a failed handshake is retried on the same back-off, logged
// once for each new failure text, and never followed by plain text. Trust
// settings that cannot be used (a fingerprint that is none, an unreadable
// CA file) keep the output from starting, with a log line.
//
// Threads: Start and Stop on the owner's thread (the engine loop). The
// source thread follows the stream queue from the newest block on (it waits
// on the queue's appends, the queue's own notice to every reader), converts
// music through a container of its own and writes to the connection; the
// title thread sends title updates on short connections of their own, so a
// slow answer never holds up the audio. Neither touches the stream port's
// loop. Every wait is bounded and ends when Stop asks, so Stop returns within
// moments.
class TIcecastSource {
  public:
    // A new container for the stream, one per connection; nullptr with the
    // reason in `error` when the stream's format has none.
    using ContainerFactory = std::function<std::unique_ptr<IStreamContainer>(std::string& error)>;

    struct Config {
        TIcecastSetting target;
        std::string streamName;
        uint8_t titleType = 1;  // external data blocks of this type carry the title; 0: none
        // Where the source thread reports its state for the status reports;
        // null: nowhere. Must outlive the source.
        TIcecastState* state = nullptr;
    };

    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr int kAnswerTimeoutMs = 5000;
    // The server taking no byte for this long counts as a lost connection.
    static constexpr int kWriteStallMs = 10000;

    // log: any thread.
    TIcecastSource(const TStreamQueue& queue, Config config, ContainerFactory makeContainer,
                   LogFn log);
    ~TIcecastSource();
    TIcecastSource(const TIcecastSource&) = delete;
    TIcecastSource& operator=(const TIcecastSource&) = delete;

    // Starts both threads; with TLS settings that cannot be used, logs why
    // and starts nothing.
    void Start();
    void Stop();

  private:
    enum class Take { Block, Nothing, Gone };

    void Run(std::stop_token stop);
    void Follow(std::stop_token stop);
    // The next block of the queue, waiting until untilMs at most.
    Take TakeBlock(const std::stop_token& stop, int64_t untilMs, TStreamBlock& block);
    // Drops the music until the next attempt is due; titles are still noted.
    void PassUntilRetry(const std::stop_token& stop);
    // False when the stream has no container (the source gives up).
    bool TryConnect(const std::stop_token& stop);
    // Empty when the server took the source, else the log line's failure text;
    // `refused` for a refused login.
    std::string Handshake(TIcecastConnection& connection, bool& refused);
    void StreamNext(const std::stop_token& stop);
    void Lose(const std::stop_token& stop, int error, const std::string& reason);
    void NoteTitle(const TStreamBlock& block);
    // The server: "host:port", an IPv6 literal in brackets; with the mount.
    std::string TargetText() const;
    std::string Where() const;
    void Report(TIcecastStatus::Phase phase, const std::string& error = {});

    // Makes tls_ from the target's trust settings: false and the reason
    // when they cannot be used.
    bool MakeTlsContext(std::string& error);
    void LogConnectFailure(const std::string& failure, bool tlsHandshake, int64_t retryMs);

    void RunTitles(std::stop_token stop);
    void SendTitle(const std::stop_token& stop, const std::string& title);

    const TStreamQueue& queue_;
    const Config config_;
    const ContainerFactory makeContainer_;
    const LogFn log_;

    // The client context with Tls, else null: made by Start before the
    // threads start and only read by them.
    std::shared_ptr<const common::TTlsContext> tls_;

    // Owned by the source thread.
    std::unique_ptr<TIcecastConnection> connection_;
    std::unique_ptr<IStreamContainer> container_;
    uint16_t next_ = 0;
    int64_t connectedAt_ = 0;
    int64_t retryAt_ = 0;
    bool sendsTitles_ = false;
    bool warnedWav_ = false;
    std::string lastTlsFailure_;  // the last failed handshake's text, logged once
    TIcecastBackoff backoff_;

    // Shared by the two threads: the latest title and the connection it
    // belongs to (a new connection needs it again).
    std::mutex titleMutex_;
    std::condition_variable_any titleChanged_;
    std::string title_;          // guarded by titleMutex_
    uint64_t connectionNo_ = 0;  // guarded by titleMutex_; counts accepted connections
    bool online_ = false;        // guarded by titleMutex_

    std::jthread sourceThread_;
    std::jthread titleThread_;
};

}  // namespace brivanta::server
