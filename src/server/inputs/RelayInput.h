#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/ByteChannel.h"
#include "common/ConnectAttempt.h"
#include "common/EventLoop.h"
#include "common/HostPort.h"
#include "common/NameLookup.h"
#include "common/RepeatedLog.h"
#include "protocol/AudioProtocol.h"
#include "protocol/LoginExchange.h"
#include "protocol/ReceiveBuffer.h"
#include "server/inputs/RelayBackoff.h"
#include "server/net/LogFunction.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// How the log lines name the input, so that another user of the
// connection (the fallback's source) logs in its own words.
struct TRelayWording {
    std::string prefix = "Relay: ";                // of every line
    std::string origin = "origin ";                // before H:P
    std::string passwordKey = "[Relay] Password";  // named when refused
    bool logRunning = true;  // the "relaying origin" / "stopped relaying" lines
};

// The input of a relay: it logs in to the origin server as a peer of kind
// 'R', takes the stream's blocks without decoding them and queues each under
// the origin's number, type and payload (TStreamQueue::AppendAs). After an
// outage it asks for the block after its queue's newest, so that an outage
// the origin's queue bridges leaves no gap; a block that does not follow
// (the origin restarted) starts the queue again, told first to the
// renumbered hook; it retries on the back-off of
// TRelayBackoff. Nothing waits: the name lookup runs off the loop, the socket
// is non-blocking, and each step (connect, announcement, next block) has a
// deadline of half the buffer, at least 500 ms.
//
// With TLS the handshake follows the TCP connect within the connect's
// deadline, the origin's certificate checked by a pinned fingerprint or a CA
// file; the login and the blocks then go through the session. A handshake
// that fails (a certificate not trusted) ends the attempt: nothing is ever
// sent in plain text instead. TLS settings that cannot be used (a
// fingerprint that does not read, a CA file that cannot be read) fail each
// attempt the same way, so the relay never connects with them.
//
// Log lines: "Relay: relaying origin H:P (buffer B s[, TLS])" at each start and
// "Relay: stopped relaying origin H:P" at a stop, so that a server turned
// into a relay or back says so; "Relay: connected to origin H:P" once the
// origin's first block has come, "Relay: lost origin H:P: why" when that
// connection ends; every
// failure to get there "Relay: origin H:P: why" (a failure that repeats is
// thinned to a reminder a minute, common::TRepeatedLog).
//
// Threads: the engine's loop thread: every call, the timer and the socket's
// handler run there. The queue is appended to from here.
//
// Ownership: owns the connection; holds references to the loop and the
// queue, which must outlive it.
class TRelayInput {
  public:
    struct Config {
        common::THostPort origin;
        std::string password;
        double bufferSeconds = 3;
        // The link's TLS: the trust as the settings give it (a CA file, a
        // fingerprint's text), read at the first attempt.
        bool tls = false;
        std::string tlsCa;
        std::string serverFingerprint;
    };
    // The stream parameters of the login that has just been admitted, before
    // its first block is queued.
    using Announced = std::function<void(const protocol::TStreamParams&)>;

    TRelayInput(common::TEventLoop& loop, TStreamQueue& queue, LogFn log, Announced announced,
                TRelayWording wording = {});
    ~TRelayInput();
    TRelayInput(const TRelayInput&) = delete;
    TRelayInput& operator=(const TRelayInput&) = delete;

    // Called on the loop before a block whose number does not follow the
    // queue's newest is queued (the origin restarted, or went on past what
    // its queue bridged): the queue starts again at that number, and whoever
    // holds one of the old numbers must be told. May be empty.
    void SetRenumberedHook(std::function<void()> hook) { renumbered_ = std::move(hook); }

    // Connects at once (an input already running starts afresh).
    void Start(const Config& config);
    // Closes the connection; nothing more is queued.
    void Stop();
    bool Running() const { return phase_ != Phase::Idle; }
    // Blocks of the origin come in.
    bool Streaming() const { return phase_ == Phase::Streaming && admitted_; }

  private:
    enum class Phase { Idle, Waiting, Connecting, Handshake, Announcement, Streaming };

    void Tick();
    void Connect(int64_t now);
    void PollConnect(int64_t now);
    // The TCP connection is made: the TLS handshake, or the announcement.
    void Connected(int64_t now);
    void PollHandshake(int64_t now);
    // Watches the socket for what the handshake waits for.
    void WatchHandshake();
    void PollAnnouncement(int64_t now);
    void Answer(int64_t now);
    void ReadBlocks();
    // Takes the blocks that have come; false when the connection failed or
    // was closed meanwhile.
    bool TakeBlocks(int64_t now);
    // The connection failed: closed, logged, the next attempt scheduled.
    void Fail(int64_t now, const std::string& why);
    void Close();
    int StepTimeoutMs() const;

    common::TEventLoop& loop_;
    TStreamQueue& queue_;
    const LogFn log_;
    const Announced announced_;
    const TRelayWording wording_;
    std::function<void()> renumbered_;

    // Owned by the loop thread.
    Config config_;
    Phase phase_ = Phase::Idle;
    common::TNameLookup lookup_;
    bool lookingUp_ = false;
    common::TConnectAttempt attempt_;                 // its socket is the connection once made
    common::TByteChannel channel_;                    // the connected socket's bytes
    std::shared_ptr<const common::TTlsContext> tls_;  // made at the first TLS attempt of a start
    short watchedEvents_ = 0;                         // of watch_
    protocol::TReceiveBuffer received_;
    int64_t deadline_ = 0;  // of the current step, or of the next block
    int64_t retryAt_ = 0;   // Waiting: when the next attempt starts
    protocol::TLoginExchange login_{protocol::kKindRelay};  // of the current connection
    bool admitted_ = false;  // the current login's first block has come
    std::optional<int64_t> lastBlockAt_;
    TRelayBackoff backoff_;
    common::TRepeatedLog failures_;
    common::TEventLoop::TimerId timer_ = 0;
    common::TEventLoop::WatchId watch_ = 0;
};

}  // namespace brivanta::server
