#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/HttpRequest.h"
#include "common/HttpRoutes.h"
#include "common/TlsContext.h"

namespace brivanta::common {

// A small HTTP/1.0 port for status reports (/status.json, /metrics), on a
// thread of its own: each connection sends one GET or HEAD, is answered
// with one reply and closed. It is bounded: at most kMaxConnections at once
// (a new arrival ends the oldest, so a scrape gets through a flood of idle
// peers), a request head of at most THttpRequestParser::kMaxHeadBytes, and
// kConnectionTimeoutMs for a connection's whole life. A request the reader
// refuses gets its status (400, 405, 414, 431, 505); the handler decides the
// rest (404 for an unknown path). Opened with a TLS context it speaks HTTPS
// only: each connection's TLS handshake comes first, within the
// connection's time, and one that fails ends the connection unanswered.
//
// Threads: Open and Close belong to the owner's thread. The port's thread
// accepts, reads, calls the handler and writes; the handler must be safe to
// call there (it reads published snapshots). An exception from the handler
// is answered with 500 and ends nothing else. The TLS context is set by
// Open before the thread starts and only read by it.
class TStatusHttpPort {
  public:
    using Handler = std::function<THttpReply(const THttpRequest& request)>;

    static constexpr int kMaxConnections = 8;
    static constexpr int kConnectionTimeoutMs = 5000;
    // After the reply, what the peer still sends is drained this long, so
    // that the close is no reset that could take the reply with it.
    static constexpr int kLingerMs = 1000;

    // serverName: the Server header ("BrivantaClient").
    TStatusHttpPort(std::string serverName, Handler handler);
    ~TStatusHttpPort();
    TStatusHttpPort(const TStatusHttpPort&) = delete;
    TStatusHttpPort& operator=(const TStatusHttpPort&) = delete;

    // Listens on bindAddress:port (0: any free port) and starts the thread;
    // 0 or an errno value (EINVAL for a bind address that is no address).
    // With tls, every connection speaks TLS with it. An open port closes
    // first.
    int Open(const std::string& bindAddress, uint16_t port,
             std::shared_ptr<const TTlsContext> tls = nullptr);
    // Ends every connection and joins the thread. Closing a closed port does
    // nothing.
    void Close();
    bool IsOpen() const { return listenFd_ >= 0; }
    uint16_t LocalPort() const { return localPort_; }

    // The whole response for a reply: head and, unless headOnly, the body.
    static std::string Response(const std::string& serverName, const THttpReply& reply,
                                bool headOnly);

  private:
    struct Connection;

    void Run(const std::stop_token& stop);
    void Accept(std::vector<Connection>& connections, int64_t now);
    static short WatchedEvents(const Connection& connection);
    void Step(Connection& connection, short events, int64_t now);
    void Handshake(Connection& connection, int64_t now);
    void ReadHead(Connection& connection, int64_t now);
    void Write(Connection& connection, int64_t now);
    void Answer(Connection& connection, int64_t now);

    const std::string serverName_;
    const Handler handler_;
    // The owner's; the thread reads them while it runs.
    int listenFd_ = -1;
    int wakeFd_ = -1;  // an eventfd that wakes the thread for Close
    uint16_t localPort_ = 0;
    std::shared_ptr<const TTlsContext> tls_;  // null: plain HTTP
    std::jthread thread_;
};

}  // namespace brivanta::common
