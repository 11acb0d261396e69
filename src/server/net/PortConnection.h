#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/ByteChannel.h"
#include "common/NetAddress.h"
#include "common/TcpSocket.h"

namespace brivanta::server {

// What every connection of a TReactorPort holds: its socket, its peer, and
// how it is written and watched. Each port's own connection adds its phase
// and what that phase needs. The reactor's thread only.
struct TPortConnection {
    virtual ~TPortConnection() = default;

    // Keeps the peer's address and port and their texts; an unknown peer
    // leaves them empty.
    void TakePeer(const std::optional<common::TNetEndpoint>& peer) {
        if (peer) {
            address = peer->address;
            port = peer->port;
            addressText = peer->address.Text();
            peerText = peer->Text();
        }
    }

    uint64_t id = 0;
    common::TTcpSocket socket;     // non-blocking
    common::TByteChannel channel;  // the socket's bytes, or TLS over it
    common::TNetAddress address;
    uint16_t port = 0;
    std::string addressText;  // dotted or IPv6, "" when the peer is unknown
    std::string peerText;     // address and port: "a.b.c.d:port", "[ipv6]:port"
    bool logsEnd = false;     // whether its end is written to the server log
    bool parked = false;      // waiting for its socket to take more
    int64_t lastRound = 0;    // when it was last written
    int64_t lastProgress = 0;
    int unsentBytes = 0;  // in the socket's send queue when last looked at while parked
    uint32_t events = EPOLLIN;
};

}  // namespace brivanta::server
