#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/NetAddress.h"
#include "common/TcpSocket.h"

namespace brivanta::common {

// A connect to a host's addresses in turn, as its lookup gave them, that
// never waits: an address that fails passes the attempt on to the next one.
// The socket is non-blocking from its creation and stays so; its owner waits
// for it to become writable in whatever way suits it (poll, an event loop)
// and asks again.
//
// Threads: one owner thread.
class TConnectAttempt {
  public:
    // Begins with the first address; `local`, when given, binds the local
    // end of each socket. No addresses: the attempt fails with kUnknownHost.
    void Start(std::vector<TNetAddress> addresses, uint16_t port,
               const std::optional<TNetAddress>& local = {});
    // EINPROGRESS while a handshake runs, 0 once connected (Socket() is the
    // connection), else the error of the last address tried.
    int Poll();
    TTcpSocket& Socket() { return socket_; }
    const TTcpSocket& Socket() const { return socket_; }

  private:
    std::vector<TNetAddress> addresses_;
    size_t next_ = 0;  // the address to try after the current one
    uint16_t port_ = 0;
    std::optional<TNetAddress> local_;
    TTcpSocket socket_;
    int lastError_ = kUnknownHost;
};

}  // namespace brivanta::common
