#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/ConnectAttempt.h"
#include "common/NetAddress.h"

namespace brivanta::server {

// One outgoing TCP connection of the Icecast source. Every wait is bounded
// and ends at once when stop is requested, so the thread that owns it can
// always be stopped promptly. Results are 0 or an errno value (text by
// common::SocketErrorText): ETIMEDOUT when a bound ran out, ECANCELED after a
// stop request, common::kUnknownHost for a name that does not resolve.
//
// Threads: one owner thread; only the stop request comes from elsewhere.
class IcecastConnection {
  public:
    static constexpr size_t kMaxHeadBytes = 16384;

    explicit IcecastConnection(std::stop_token stop);
    IcecastConnection(const IcecastConnection&) = delete;
    IcecastConnection& operator=(const IcecastConnection&) = delete;

    // Looks the host up (a name on a thread of its own) and connects to its
    // addresses in turn, all within timeoutMs.
    int Connect(const std::string& host, uint16_t port, int timeoutMs);
    // Writes all bytes; fails when the peer takes nothing for stallMs.
    int Write(std::span<const uint8_t> bytes, int stallMs);
    // Reads a response until its head is complete, within timeoutMs; what
    // came with the head (the start of a body) is kept after it. EMSGSIZE for
    // a head longer than kMaxHeadBytes.
    int ReadHead(std::string& received, int timeoutMs);
    // True when the peer has closed or reset the connection (does not wait).
    bool PeerClosed() const { return Socket().PeerClosed(); }
    void Close() { attempt_.Socket().Close(); }

  private:
    // Waits until the socket is ready for `events`, the deadline (steady
    // milliseconds) passes or stop is requested: 0, ETIMEDOUT or ECANCELED.
    int WaitReady(short events, int64_t deadlineMs);
    int WaitForAddresses(const std::string& host, int64_t deadlineMs,
                         std::vector<common::NetAddress>& addresses);
    const common::TcpSocket& Socket() const { return attempt_.Socket(); }

    // An eventfd, readable once stop is requested. Declared before the
    // callback that writes it: the callback is removed (and a running one
    // waited for) before the descriptor is closed.
    struct StopEvent {
        StopEvent();
        ~StopEvent();
        int fd = -1;
    };

    common::ConnectAttempt attempt_;  // the socket, non-blocking, once connected
    std::stop_token stop_;
    StopEvent stopEvent_;
    std::stop_callback<std::function<void()>> onStop_;
};

// Milliseconds of the steady clock, the time base of the source's deadlines.
int64_t SteadyNowMs();

}  // namespace brivanta::server
