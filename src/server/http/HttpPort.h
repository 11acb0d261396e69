#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/engine/RepeatedLog.h"
#include "server/http/HttpListener.h"
#include "server/http/HttpRequest.h"
#include "server/http/HttpStreamFeed.h"
#include "server/http/ServerStatus.h"
#include "server/net/AcceptGate.h"
#include "server/net/NetContact.h"

namespace brivanta::server {

struct HttpPortConfig {
    uint16_t port = 0;
    std::string mount = "/stream";
    int maxListeners = 256;   // stream listeners at once; more are answered 503
    uint8_t titleType = 1;    // external data blocks of this type carry the title
    std::string stationName;  // sent as icy-name
    HttpStreamFeed::ContainerFactory containerFactory;
};

// The HTTP port for standard players: its listening socket and connections,
// run by the stream sender's loop thread in the same epoll set as the stream
// port, and served from the same send queue through one HttpStreamFeed.
// GET <mount> streams, GET /status.json and GET /metrics report, anything
// else is answered with its status and closed. Every call belongs to the loop
// thread except Open, which comes before the loop runs.
class HttpPort {
  public:
    // Connection ids carry this bit, so the loop tells them from its own.
    static constexpr uint64_t kIdFlag = uint64_t{1} << 63;
    static constexpr int kMetaInterval = 16000;
    // Requests still arriving at once; at this many the oldest is dropped.
    static constexpr int kMaxPendingHeads = 256;

    struct Timeouts {
        int headMs;     // the whole request head must arrive within this
        int stalledMs;  // a listener that takes nothing this long is dropped
        int lingerMs;   // after a response, unread input is drained this long
    };

    // counters: the stream port's side of the status, taken at each request.
    HttpPort(TNetSender& sender, HttpPortConfig config, std::function<ServerCounters()> counters);
    ~HttpPort();
    HttpPort(const HttpPort&) = delete;
    HttpPort& operator=(const HttpPort&) = delete;

    // Listens on bindAddress:config.port; 0 or an errno value.
    int Open(const std::string& bindAddress);
    int ListenFd() const { return listenFd_; }
    uint16_t LocalPort() const { return localPort_; }
    // The epoll set the connections join; listenId names the listening socket in it.
    void Attach(int epollFd, uint64_t listenId);

    void AcceptPending(int64_t now);
    void HandleEvent(uint64_t id, uint32_t events, int64_t now);
    // Converts what was queued and writes every stream listener what it lacks.
    void ServeListeners(int64_t now);
    void Housekeep(int64_t now, const Timeouts& timeouts);
    // Ends every connection (the loop is stopping).
    void CloseAll();
    // Frees the records of connections ended in this pass.
    void ReleaseEnded();
    bool HasConnections() const { return !connections_.empty() || acceptGate_.Paused(); }

    int ListenerCount() const { return listenerCount_; }
    int ConnectionCount() const { return static_cast<int>(connections_.size()); }
    uint64_t BytesSent() const { return bytesSent_; }

  private:
    enum class Phase { kHead, kResponding, kStreaming, kLinger, kEnded };
    struct Connection;

    void Admit(int fd, int64_t now);
    void ReadHead(Connection& connection, int64_t now);
    void Answer(Connection& connection, const HttpRequest& request, int64_t now);
    void StartStream(Connection& connection, bool headOnly, bool metadata, int64_t now);
    void Respond(Connection& connection, std::unique_ptr<HttpListener> writer, Phase phase,
                 int64_t now);
    void Reply(Connection& connection, int status, const std::string& contentType,
               const std::string& body, bool headOnly, int64_t now);
    void Write(Connection& connection, int64_t now);
    void Finish(Connection& connection, int64_t now);
    void ReadLinger(Connection& connection);
    void Drop(Connection& connection, const std::string& reason);
    void End(Connection& connection);
    void SetEvents(Connection& connection, uint32_t events);
    std::string StreamHead(bool metadata) const;

    TNetSender& sender_;
    const HttpPortConfig config_;
    const std::function<ServerCounters()> counters_;
    HttpStreamFeed feed_;
    int listenFd_ = -1;
    uint16_t localPort_ = 0;
    int epollFd_ = -1;
    AcceptGate acceptGate_{"HTTP port"};
    uint64_t nextId_ = kIdFlag;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::list<Connection*> heads_;  // requests still arriving, oldest first
    std::vector<uint64_t> ended_;
    int listenerCount_ = 0;
    uint64_t bytesSent_ = 0;
    TRepeatedLog refusalLog_;
};

}  // namespace brivanta::server
