/*
 * Drives one stream connection attempt in steps that never wait. Start resets everything and
 * begins the name lookup; each PollConnect call moves on whichever stage is running (lookup, TCP
 * connect through attempt_, then TLS if a context was given) and returns Pending until one ends.
 * The stage is carried by lookingUp_, by whether channel_ holds a TLS session, and by connected_;
 * AwaitedEvents reads the same state to tell the loop which poll events the stage needs.
 */
#include "client/stream/StreamConnection.h"

#include <poll.h>

#include <cerrno>

namespace brivanta::client {

void TStreamConnection::Start(const std::string& host, uint16_t port,
                              const std::optional<common::TNetAddress>& local,
                              std::shared_ptr<const common::TTlsContext> tls) {
    // Start closes first, so a new attempt never inherits an old socket, TLS failure text or
    // unread bytes.
    Close();
    host_ = host;
    port_ = port;
    local_ = local;
    tls_ = std::move(tls);
    lookup_.Start(host);
    lookingUp_ = true;
}

TStreamConnection::Progress TStreamConnection::PollConnect(int& error) {
    if (connected_) {
        return Progress::Connected;
    }
    // A TLS session on channel_ means the TCP stage is over, so this check must come before the
    // lookup branch.
    if (channel_.Tls() != nullptr) {
        return PollTls(error);
    }
    if (lookingUp_) {
        const auto outcome = lookup_.Result();
        // An empty result means the lookup is still running.
        if (!outcome) {
            return Progress::Pending;
        }
        lookingUp_ = false;
        attempt_.Start(outcome->addresses, port_, local_);  // none: fails as an unknown host
    } else if (!Socket().IsOpen()) {
        error = EBADF;
        return Progress::Failed;
    }
    error = attempt_.Poll();
    if (error == EINPROGRESS) {
        return Progress::Pending;
    }
    if (error != 0) {
        return Progress::Failed;
    }
    // The channel wraps the socket only once TCP has connected.
    channel_ = common::TByteChannel(Socket().Fd());
    if (tls_) {
        // The first handshake step runs in this same call.
        channel_.SetTls(common::TTlsSession::Connect(tls_, Socket().Fd(), host_));
        return PollTls(error);
    }
    connected_ = true;
    return Progress::Connected;
}

// The TLS handshake over the connected socket. A failure, and above all a
// certificate that does not match, ends the attempt: the connection never
// goes on in plain text.
TStreamConnection::Progress TStreamConnection::PollTls(int& error) {
    switch (channel_.Tls()->Handshake()) {
        case common::TTlsSession::Progress::kDone:
            connected_ = true;
            return Progress::Connected;
        case common::TTlsSession::Progress::kPending:
            return Progress::Pending;
        case common::TTlsSession::Progress::kFailed:
            break;
    }
    tlsFailure_ = channel_.Tls()->FailureText();
    error = EPROTO;
    return Progress::Failed;
}

short TStreamConnection::AwaitedEvents() const {
    // During the TLS handshake the server's bytes are always awaited, and writability only when
    // the session has bytes to send; otherwise a TCP connect in progress ends when the socket
    // turns writable.
    if (const auto* tls = channel_.Tls(); tls != nullptr && !connected_) {
        return static_cast<short>(POLLIN | (tls->WantsWrite() ? POLLOUT : 0));
    }
    return POLLOUT;
}

void TStreamConnection::Close() {
    lookingUp_ = false;
    connected_ = false;
    tlsFailure_.clear();
    // The channel, with any TLS session over the descriptor, is dropped before the socket closes.
    channel_ = common::TByteChannel();
    Socket().Close();
    received_.Clear();
}

}  // namespace brivanta::client
