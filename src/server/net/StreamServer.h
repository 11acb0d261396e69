#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/http/HttpPort.h"
#include "server/net/AcceptGate.h"
#include "server/net/NetContact.h"
#include "server/net/StreamListener.h"

namespace brivanta::server {

// The stream listener's transport: one event loop thread owns the listening
// socket and every stream connection (non-blocking), runs each login as a
// state machine with a deadline per read, and writes the queued blocks to
// the admitted listeners when a block is queued or a socket can take more.
// With an HTTP port, the same loop owns its socket and connections too
// (HttpPort). Start(), Stop() and the setters belong to the main thread; the
// logs and the connectionsChanged callback are called on the loop thread.
class StreamServer {
  public:
    // connectionsChanged: asks the next work tick to refresh the connections
    // view; called from the loop thread.
    StreamServer(TNetSender& sender, std::function<void()> connectionsChanged = {});
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // Listens on bindAddress:port, and with `http` on its port as well; 0 or
    // the stream port's errno value. The stream port runs also when the HTTP
    // port cannot open: HttpResult() tells.
    int Start(const std::string& bindAddress, uint16_t port, int maxConnections,
              const HttpPortConfig* http = nullptr);
    // 0 or the errno value that kept the HTTP port shut at the last Start.
    int HttpResult() const { return httpResult_; }
    uint16_t HttpLocalPort() const { return httpLocalPort_; }
    // Closes every connection at once and joins the loop thread.
    void Stop();

    // A listener that vanishes or stops acknowledging is dropped by the
    // system after about this long (applies to connections that arrive afterwards).
    static constexpr int kDeadPeerTimeoutMs = 10000;
    void SetDeadPeerTimeout(int ms) { deadPeerTimeoutMs_ = ms; }

    // A listener that has taken no byte for this long while blocks were due
    // counts as a write failure.
    static constexpr int kStalledListenerMs = 30000;
    void SetStalledListenerTimeout(int ms) { stalledListenerMs_ = ms; }

    // After a login-result message the server reads and drops what the client
    // still sends until it closes, at most this long, so that the message is
    // not lost to a reset.
    static constexpr int kRefusalLingerMs = 2000;
    void SetRefusalLinger(int ms) { refusalLingerMs_ = ms; }

    // Unfinished handshakes are counted apart from admitted listeners: at
    // this many, the oldest is dropped to take a new connection.
    static constexpr int kMaxHandshakes = 128;
    void SetMaxHandshakes(int limit) { maxHandshakes_ = limit; }

    // Blocks queued within this long of the last write round wait for the
    // next round and go out together: fewer, larger writes cost less CPU per
    // listener, at up to this much more delivery latency. 0 = each block at once.
    void SetSendInterval(int ms) { sendIntervalMs_ = ms; }

    // An HTTP request head must arrive whole within this (applies from the
    // next Start).
    static constexpr int kHttpHeadTimeoutMs = 10000;
    void SetHttpHeadTimeout(int ms) { httpHeadTimeoutMs_ = ms; }

    // Admitted listeners beyond the limit are refused on arrival; 0 = no limit.
    void SetMaxConnections(int limit) { maxConnections_ = limit; }
    bool Active() const { return active_; }
    bool Stopping() const { return stopping_; }
    uint16_t LocalPort() const { return localPort_; }
    // Every open stream connection: handshakes, listeners and refusals lingering.
    int ConnectionCount() const { return connectionCount_; }
    int HandshakeCount() const { return handshakeCount_; }

  private:
    struct Connection;
    using ConnectionMap = std::unordered_map<uint64_t, std::unique_ptr<Connection>>;

    void StartHttp(const std::string& bindAddress, const HttpPortConfig* http);
    void Loop();
    void RunOnce(int64_t now);
    void HandleEvent(uint64_t id, uint32_t events, int64_t now);
    void Admit(int fd, int64_t now);
    void DropOldestHandshake();

    void ReadHandshake(Connection& connection, int64_t now);
    void ApplyLoginStep(Connection& connection, LoginMachine::Step step, int64_t now);
    void FinishLogin(Connection& connection, const LoginMachine::Result& result, bool messageSent,
                     int64_t now);
    void ReadLinger(Connection& connection);
    void BoundSendBuffer(Connection& connection);

    void ServeListeners(int64_t now);
    // The status of both ports at this moment, for the HTTP port's reports.
    ServerCounters Counters(int64_t now) const;
    void Serve(Connection& connection, int64_t now);
    void SyncSlots();
    void Housekeep(int64_t now);

    void Cancel(Connection& connection);
    void Fail(Connection& connection, const std::string& message);
    // Closes the connection and runs the disconnect handling; the record
    // goes at the end of the pass.
    void End(Connection& connection);
    void SetEvents(Connection& connection, uint32_t events);
    void ReleaseEnded();
    void WakeLoop();

    TNetSender& sender_;
    const std::function<void()> connectionsChanged_;
    std::atomic<int> deadPeerTimeoutMs_{kDeadPeerTimeoutMs};
    std::atomic<int> stalledListenerMs_{kStalledListenerMs};
    std::atomic<int> refusalLingerMs_{kRefusalLingerMs};
    std::atomic<int> httpHeadTimeoutMs_{kHttpHeadTimeoutMs};
    int httpResult_ = 0;
    uint16_t httpLocalPort_ = 0;
    std::atomic<int> maxHandshakes_{kMaxHandshakes};
    std::atomic<int> maxConnections_{0};
    std::atomic<int> sendIntervalMs_{0};
    std::atomic<bool> active_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> connectionCount_{0};
    std::atomic<int> handshakeCount_{0};
    uint16_t localPort_ = 0;
    const int wakeFd_;  // an eventfd: blocks queued, slots changed, Stop()
    std::thread loopThread_;

    // Owned by the loop thread while it runs.
    int listenFd_ = -1;
    int epollFd_ = -1;
    AcceptGate acceptGate_{"Stream listener"};
    std::unique_ptr<HttpPort> http_;
    int64_t startedAt_ = 0;
    uint64_t streamBytesSent_ = 0;
    // 0, 1 and 2 name the listening sockets and the wake descriptor.
    uint64_t nextId_ = 3;
    ConnectionMap connections_;
    std::list<Connection*> handshakes_;  // unfinished handshakes, oldest first
    std::vector<uint64_t> ended_;        // records to free at the end of the pass
    int listenerCount_ = 0;
    uint64_t seenSlotVersion_ = 0;
    int64_t nextHousekeeping_ = 0;
    bool servePending_ = false;  // blocks wait for the round at serveAt_
    int64_t serveAt_ = 0;
    int64_t lastServe_ = 0;  // the last write round
    int64_t nextSlotSync_ = 0;
};

}  // namespace brivanta::server
