#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/ConnectAttempt.h"
#include "common/NetAddress.h"
#include "common/TlsContext.h"
#include "common/TlsSession.h"

namespace brivanta::server {

// One outgoing TCP connection of the Icecast source, plain or over TLS. Every
// wait is bounded and ends at once when stop is requested, so the thread that
// owns it can always be stopped promptly. Results are 0 or an errno value
// (text by ErrorText): ETIMEDOUT when a bound ran out, ECANCELED after a stop
// request, common::kUnknownHost for a name that does not resolve, EPROTO for
// a TLS handshake or record that failed.
//
// Threads: one owner thread; only the stop request comes from elsewhere.
class TIcecastConnection {
  public:
    static constexpr size_t kMaxHeadBytes = 16384;

    // tls: the client context when the server speaks TLS; null: plain TCP.
    TIcecastConnection(std::stop_token stop, std::shared_ptr<const common::TTlsContext> tls);
    ~TIcecastConnection();
    TIcecastConnection(const TIcecastConnection&) = delete;
    TIcecastConnection& operator=(const TIcecastConnection&) = delete;

    // Looks the host up (a name on a thread of its own), connects to its
    // addresses in turn and, with TLS, completes the handshake (the
    // certificate checked against the context's trust), all within
    // timeoutMs. A TLS failure is never followed by plain text.
    int Connect(const std::string& host, uint16_t port, int timeoutMs);
    // Writes all bytes (with TLS: until the socket took every record); fails
    // when the peer takes nothing for stallMs.
    int Write(std::span<const uint8_t> bytes, int stallMs);
    // Reads a response until its head is complete, within timeoutMs; what
    // came with the head (the start of a body) is kept after it. EMSGSIZE for
    // a head longer than kMaxHeadBytes.
    int ReadHead(std::string& received, int timeoutMs);
    // True when the peer has closed or reset the connection (does not wait).
    bool PeerClosed() const { return Socket().PeerClosed(); }
    // The text of a result for a log line: the TLS session's reason when it
    // failed, else the socket error's text.
    std::string ErrorText(int error) const;
    // True when Connect failed in the TLS handshake: the certificate was not
    // trusted or the server does not speak TLS there.
    bool TlsHandshakeFailed() const { return handshakeFailed_; }

  private:
    // Waits until the socket is ready for `events`, the deadline (steady
    // milliseconds) passes or stop is requested: 0, ETIMEDOUT or ECANCELED.
    int WaitReady(short events, int64_t deadlineMs);
    int WaitForAddresses(const std::string& host, int64_t deadlineMs,
                         std::vector<common::TNetAddress>& addresses);
    int HandshakeTls(const std::string& host, int64_t deadlineMs);
    // Sends what the session still holds; fails when the peer takes nothing
    // for stallMs.
    int FlushTls(int stallMs);
    // As send and recv without waiting, through the TLS session when there
    // is one.
    ssize_t SendSome(const uint8_t* data, size_t size);
    ssize_t ReceiveSome(char* data, size_t size);
    // Record bytes the TLS session holds for the socket.
    size_t PendingBytes() const;
    const common::TTcpSocket& Socket() const { return attempt_.Socket(); }

    // An eventfd, readable once stop is requested. Declared before the
    // callback that writes it: the callback is removed (and a running one
    // waited for) before the descriptor is closed.
    struct StopEvent {
        StopEvent();
        ~StopEvent();
        int fd = -1;
    };

    common::TConnectAttempt attempt_;  // the socket, non-blocking, once connected
    const std::shared_ptr<const common::TTlsContext> tlsContext_;
    std::unique_ptr<common::TTlsSession> tls_;  // over the socket; ends before it
    bool handshakeFailed_ = false;
    std::stop_token stop_;
    StopEvent stopEvent_;
    std::stop_callback<std::function<void()>> onStop_;
};

// Milliseconds of the steady clock, the time base of the source's deadlines.
int64_t SteadyNowMs();

}  // namespace brivanta::server
