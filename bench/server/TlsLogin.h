#pragma once

// The client's side of a stream login over TLS for the load benchmarks: the
// TLS 1.3 handshake on a connected non-blocking socket, the server's
// announcement and the client's answer, each step waited for with poll up
// to one deadline. Single-threaded: the caller owns the socket and session.

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "client/stream/StreamLogin.h"
#include "common/TlsContext.h"
#include "common/TlsSession.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::bench {

using Deadline = std::chrono::steady_clock::time_point;

// A client context that trusts exactly the certificate of this fingerprint
// (as openssl prints it); exits the benchmark on a bad one.
inline std::shared_ptr<const common::TTlsContext> PinnedClientContext(const std::string& text) {
    const auto fingerprint = common::ParseTlsFingerprint(text);
    std::string error = "not a SHA-256 fingerprint: " + text;
    const auto context =
        fingerprint ? common::TTlsContext::ForClient({"", *fingerprint}, error) : nullptr;
    if (!context) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(2);
    }
    return context;
}

// Waits until fd is ready for `events` or the deadline passed.
inline bool WaitReady(int fd, short events, Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd ready{fd, events, 0};
    return poll(&ready, 1, static_cast<int>(left.count())) > 0;
}

// The TLS handshake to its end; nullptr when it failed or did not end in
// time.
inline std::unique_ptr<common::TTlsSession> TlsHandshake(
    const std::shared_ptr<const common::TTlsContext>& context, int fd, Deadline deadline) {
    auto session = common::TTlsSession::Connect(context, fd, "127.0.0.1");
    for (;;) {
        const auto progress = session->Handshake();
        if (progress == common::TTlsSession::Progress::kDone) {
            return session;
        }
        const short events = session->WantsWrite() ? POLLOUT : POLLIN;
        if (progress == common::TTlsSession::Progress::kFailed ||
            !WaitReady(fd, events, deadline)) {
            return nullptr;
        }
    }
}

// Reads the announcement and answers it as a listener without a password
// that starts at the newest block. `early`: the stream bytes that came after
// the announcement. False when the server refused or went silent.
inline bool TlsStreamLogin(common::TTlsSession& session, int fd, Deadline deadline,
                           protocol::Bytes& early) {
    protocol::Bytes received;
    client::TClientLogin reader;
    uint8_t chunk[4096];
    for (;;) {
        size_t got = 0;
        if (session.Receive(chunk, sizeof chunk, got) != 0) {
            return false;
        }
        if (got == 0) {
            if (!WaitReady(fd, POLLIN, deadline)) {
                return false;
            }
            continue;
        }
        received.insert(received.end(), chunk, chunk + got);
        const auto result = reader.Feed(protocol::ByteView(received.data(), received.size()));
        if (result == client::TClientLogin::Result::Failed) {
            return false;
        }
        if (result == client::TClientLogin::Result::Done) {
            break;
        }
    }
    early.assign(received.begin() + static_cast<ptrdiff_t>(reader.Consumed()), received.end());
    const auto answer = protocol::EncodeClientAnswer("", {3000, protocol::kSeqNewest}, true);
    const iovec part{const_cast<uint8_t*>(answer->data()), answer->size()};
    if (session.Send(&part, 1) != static_cast<ssize_t>(answer->size())) {
        return false;
    }
    while (!session.Flush()) {
        if (!WaitReady(fd, POLLOUT, deadline)) {
            return false;
        }
    }
    return true;
}

}  // namespace brivanta::bench
