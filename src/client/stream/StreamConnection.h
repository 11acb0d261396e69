#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/ByteChannel.h"
#include "common/ConnectAttempt.h"
#include "common/NameLookup.h"
#include "common/TlsContext.h"
#include "protocol/AudioProtocol.h"
#include "protocol/ReceiveBuffer.h"

namespace brivanta::client {

// The client's stream connection, driven step by step so that no call waits:
// the server's name is looked up off the loop, the TCP handshake completes in
// the background (to each of the server's addresses in turn, IPv4 or IPv6),
// then, with TLS, the TLS handshake and the check of the server's
// certificate, and the bytes the server sends are taken as they arrive and
// kept until the session has used them. The socket is non-blocking for its
// whole life.
//
// Threads: the client's loop thread only.
class TStreamConnection {
  public:
    enum class Progress { Pending, Connected, Failed };

    // Begins an attempt, from the local address when one is given, over
    // TLS with `tls` (nullptr: plain); an open connection is closed first.
    void Start(const std::string& host, uint16_t port,
               const std::optional<common::TNetAddress>& local = {},
               std::shared_ptr<const common::TTlsContext> tls = nullptr);
    // How the attempt stands; on Failed, `error` is the error code
    // (common::kUnknownHost for a name that is no address; EPROTO for a TLS
    // failure, which TlsFailure() tells).
    Progress PollConnect(int& error);
    const std::string& TlsFailure() const { return tlsFailure_; }
    // The socket events a pending attempt waits for (poll's).
    short AwaitedEvents() const;
    // An attempt runs: the name lookup, the TCP or the TLS handshake.
    bool Attempting() const { return lookingUp_ || (Socket().IsOpen() && !connected_); }
    bool Connected() const { return connected_; }
    void Close();

    // Takes what has arrived: 0, or the error once the connection has ended
    // (ECONNRESET when the server closed it). What came before the end stays
    // readable.
    int Fill() { return received_.Fill(channel_); }
    protocol::ByteView Received() const { return received_.Unread(); }
    void Consume(size_t size) { received_.Consume(size); }
    // For the client's answer: a few hundred bytes on a fresh connection,
    // written at once.
    common::TByteChannel& Channel() { return channel_; }
    const common::TByteChannel& Channel() const { return channel_; }
    common::TTcpSocket& Socket() { return attempt_.Socket(); }
    const common::TTcpSocket& Socket() const { return attempt_.Socket(); }

  private:
    Progress PollTls(int& error);

    common::TNameLookup lookup_;
    bool lookingUp_ = false;
    std::string host_;
    uint16_t port_ = 0;
    std::shared_ptr<const common::TTlsContext> tls_;
    std::string tlsFailure_;
    std::optional<common::TNetAddress> local_;
    common::TConnectAttempt attempt_;  // its socket is the connection once made
    bool connected_ = false;
    common::TByteChannel channel_;  // the socket's bytes once connected, or TLS over it
    protocol::TReceiveBuffer received_;
};

}  // namespace brivanta::client
