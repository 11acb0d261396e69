/*
 * Serves one-request HTTP connections on a background thread driven by poll, which watches the
 * wake eventfd, the listening socket and every connection socket together. Each Connection moves
 * through phases: an optional TLS handshake, reading the request head, writing the whole response,
 * then lingering to drain the peer. A connection is dropped once it reaches kEnded, either by
 * failure or because its deadline passed. Open sets the descriptors and TLS context before the
 * thread starts. Close stops and joins the thread before closing those descriptors, because the
 * thread reads those fields while it runs.
 */
#include "common/StatusHttpPort.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <vector>

#include "common/ByteChannel.h"
#include "common/TcpSocket.h"
#include "common/TlsSession.h"

namespace brivanta::common {

namespace {

// Bytes taken per Receive call, both for request heads and for draining during linger.
constexpr size_t kReadSize = 4096;

// Uses the steady clock, so deadlines do not move when the wall clock is changed.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// These errors mean the non-blocking socket cannot proceed yet; the connection itself has not
// failed.
bool Retry(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

struct TStatusHttpPort::Connection {
    enum class Phase { kHandshake, kHead, kWrite, kLinger, kEnded };

    TTcpSocket socket;     // non-blocking
    TByteChannel channel;  // the socket's bytes, or TLS over it
    Phase phase = Phase::kHead;
    // Deadline in SteadyMs milliseconds: it is set to now + 5000 at accept and may be pulled in
    // when linger starts.
    int64_t deadline = 0;
    THttpRequestParser parser;
    std::string response;
    // Bytes of response already taken by the channel, so a partial write resumes from there.
    size_t sent = 0;
};

TStatusHttpPort::TStatusHttpPort(std::string serverName, Handler handler)
    : serverName_(std::move(serverName)), handler_(std::move(handler)) {}

TStatusHttpPort::~TStatusHttpPort() {
    Close();
}

int TStatusHttpPort::Open(const std::string& bindAddress, uint16_t port,
                          std::shared_ptr<const TTlsContext> tls) {
    // Reopening first stops the old thread, so tls_ and the descriptors are never replaced under
    // it.
    Close();
    tls_ = std::move(tls);
    int fd = -1;
    uint16_t localPort = 0;
    if (const int rc = OpenListener(bindAddress, port, true, fd, localPort); rc != 0) {
        return rc;
    }
    // If the eventfd cannot be made, the listener is closed again and the port stays closed.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int rc = errno;
        close(fd);
        return rc;
    }
    // The fields are set only once both descriptors exist, so a failed Open leaves IsOpen false.
    listenFd_ = fd;
    wakeFd_ = wake;
    localPort_ = localPort;
    try {
        // If the thread cannot start, Close releases both descriptors. EAGAIN is returned when the
        // error carries no code.
        thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    } catch (const std::system_error& error) {
        Close();
        return error.code().value() != 0 ? error.code().value() : EAGAIN;
    }
    return 0;
}

void TStatusHttpPort::Close() {
    if (thread_.joinable()) {
        // request_stop alone does not end a blocked poll. Writing 1 to the eventfd makes it
        // readable, so poll returns and the loop sees the stop.
        thread_.request_stop();
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    // The descriptors are closed only after the join, so the thread never polls a closed
    // descriptor.
    for (int* fd : {&listenFd_, &wakeFd_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    localPort_ = 0;
}

std::string TStatusHttpPort::Response(const std::string& serverName, const THttpReply& reply,
                                      bool headOnly) {
    // Every response is HTTP/1.0 with Connection: close and a Content-Length. For HEAD,
    // Content-Length still gives the body's size even though the body is left out.
    std::string response = "HTTP/1.0 " + std::to_string(reply.status) + " " +
                           HttpReasonPhrase(reply.status) + "\r\nServer: " + serverName +
                           "\r\nConnection: close\r\nCache-Control: no-cache, no-store\r\n"
                           "Content-Type: " +
                           reply.contentType +
                           "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    // A 405 reply names the methods this port serves.
    if (reply.status == 405) {
        response += "Allow: GET, HEAD\r\n";
    }
    response += "\r\n";
    if (!headOnly) {
        response += reply.body;
    }
    return response;
}

void TStatusHttpPort::Run(const std::stop_token& stop) {
    std::vector<Connection> connections;
    std::vector<pollfd> watched;
    while (!stop.stop_requested()) {
        int64_t now = SteadyMs();
        // watched[0] is the wake fd, watched[1] the listener, and watched[i + 2] belongs to
        // connections[i]; the stepping loop below relies on this order.
        watched.assign({pollfd{wakeFd_, POLLIN, 0}, pollfd{listenFd_, POLLIN, 0}});
        // Poll waits until the nearest deadline, capped at 5000 ms. For example, deadlines 1200 ms
        // and 300 ms away give a wait of 300, and an overdue connection gives 0.
        int64_t wait = kConnectionTimeoutMs;
        for (const Connection& connection : connections) {
            watched.push_back(pollfd{connection.socket.Fd(), WatchedEvents(connection), 0});
            wait = std::min(wait, std::max<int64_t>(connection.deadline - now, 0));
        }
        // After EINTR the loop simply runs again.
        if (poll(watched.data(), watched.size(), static_cast<int>(wait)) < 0 && errno != EINTR) {
            return;  // nothing here can mend a broken poll; Close still joins
        }
        now = SteadyMs();
        // Erasing and accepting happen only after this loop, so the indexes into watched still
        // line up with connections.
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& connection = connections[i];
            if (watched[i + 2].revents != 0) {
                Step(connection, watched[i + 2].revents, now);
            }
            if (now >= connection.deadline) {
                connection.phase = Connection::Phase::kEnded;  // a head, reply or drain overdue
            }
        }
        std::erase_if(connections, [](const Connection& connection) {
            return connection.phase == Connection::Phase::kEnded;
        });
        // Accepting after the erase lets new arrivals use the slots freed by ended connections
        // first.
        if ((watched[1].revents & POLLIN) != 0) {
            Accept(connections, now);
        }
    }
}

void TStatusHttpPort::Accept(std::vector<Connection>& connections, int64_t now) {
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // drained, or an error a later arrival retries
        }
        // At the cap, the front entry is erased to make room; it is the oldest, since arrivals are
        // appended.
        if (static_cast<int>(connections.size()) >= kMaxConnections) {
            connections.erase(connections.begin());
        }
        Connection connection;
        connection.socket = TTcpSocket(fd);
        connection.channel = TByteChannel(fd);
        connection.deadline = now + kConnectionTimeoutMs;
        if (tls_) {
            connection.channel.SetTls(TTlsSession::Accept(tls_, fd));
            connection.phase = Connection::Phase::kHandshake;
        }
        connections.push_back(std::move(connection));
    }
}

short TStatusHttpPort::WatchedEvents(const Connection& connection) {
    switch (connection.phase) {
        case Connection::Phase::kHandshake:
            // POLLOUT is watched only while TLS has bytes to send, so a writable but idle socket
            // does not keep waking the loop.
            return connection.channel.Tls()->WantsWrite() ? POLLIN | POLLOUT : POLLIN;
        case Connection::Phase::kWrite:
            return POLLOUT;
        default:
            return POLLIN;
    }
}

void TStatusHttpPort::Step(Connection& connection, short events, int64_t now) {
    using Phase = Connection::Phase;
    switch (connection.phase) {
        case Phase::kHandshake:
            Handshake(connection, now);
            break;
        case Phase::kHead:
            ReadHead(connection, now);
            break;
        case Phase::kWrite:
            // On an error or hang-up the connection ends without attempting the write.
            if ((events & (POLLERR | POLLHUP)) != 0) {
                connection.phase = Phase::kEnded;
            } else {
                Write(connection, now);
            }
            break;
        case Phase::kLinger: {
            // One read an event: a peer that keeps sending must not hold the loop.
            char discarded[kReadSize];
            size_t got = 0;
            // A nonzero result ends the connection. Otherwise the bytes are discarded, and the
            // connection waits for the next event or its deadline.
            if (connection.channel.Receive(discarded, sizeof discarded, got) != 0) {
                connection.phase = Phase::kEnded;
            }
            break;
        }
        case Phase::kEnded:
            break;
    }
}

// The request may have come with the handshake's last flight: it is read at
// once, since what TLS holds raises no further event.
void TStatusHttpPort::Handshake(Connection& connection, int64_t now) {
    // On kPending the phase stays the same, and WatchedEvents picks the next round's events from
    // the session.
    switch (connection.channel.Tls()->Handshake()) {
        case TTlsSession::Progress::kDone:
            connection.phase = Connection::Phase::kHead;
            ReadHead(connection, now);
            break;
        case TTlsSession::Progress::kPending:
            break;
        case TTlsSession::Progress::kFailed:
            connection.phase = Connection::Phase::kEnded;
            break;
    }
}

// Reads until nothing more has come: a TLS record may hold more than one
// read's worth.
void TStatusHttpPort::ReadHead(Connection& connection, int64_t now) {
    char buffer[kReadSize];
    // The loop ends when Answer moves the phase to kWrite, when a failure ends the connection, or
    // when nothing more has arrived. Answer runs on any parser state other than kNeedMore, whether
    // the head is complete or in error.
    while (connection.phase == Connection::Phase::kHead) {
        size_t got = 0;
        if (connection.channel.Receive(buffer, sizeof buffer, got) != 0) {
            connection.phase = Connection::Phase::kEnded;
            return;
        }
        if (got == 0) {
            return;
        }
        if (connection.parser.Feed(std::string_view(buffer, got)) !=
            THttpRequestParser::State::kNeedMore) {
            Answer(connection, now);
        }
    }
}

// What earlier writes left waiting goes first; once the whole response is
// out the write side closes (TLS says its end first), and what the peer
// still sends is drained, so that the close is no reset.
void TStatusHttpPort::Write(Connection& connection, int64_t now) {
    const auto failed = [&connection] {
        if (!Retry(errno)) {
            connection.phase = Connection::Phase::kEnded;
        }
    };
    // When a failure comes with a retry errno, the connection stays in kWrite and resumes on the
    // next POLLOUT.
    if (!connection.channel.Flush()) {
        failed();
        return;
    }
    while (connection.sent < connection.response.size()) {
        const iovec part{connection.response.data() + connection.sent,
                         connection.response.size() - connection.sent};
        // A send may be partial; sent advances by what was taken.
        const ssize_t written = connection.channel.Send(&part, 1);
        if (written < 0) {
            failed();
            return;
        }
        connection.sent += static_cast<size_t>(written);
    }
    if (!connection.channel.Flush()) {
        failed();
        return;
    }
    if (TTlsSession* tls = connection.channel.Tls()) {
        tls->Shutdown();
    }
    // The half-close lets the peer see the end of the response while this side can still read
    // during linger.
    shutdown(connection.socket.Fd(), SHUT_WR);
    connection.phase = Connection::Phase::kLinger;
    // Linger never extends a connection's life. For example, if the reply finishes at 4500 ms
    // after accept, the deadline stays at min(5000, 5500) = 5000.
    connection.deadline = std::min(connection.deadline, now + kLingerMs);
}

void TStatusHttpPort::Answer(Connection& connection, int64_t now) {
    const THttpRequestParser& parser = connection.parser;
    THttpReply reply;
    bool headOnly = false;
    // A request the parser refused gets the parser's status, and the handler is not called.
    if (parser.Current() == THttpRequestParser::State::kError) {
        reply = PlainStatusReply(parser.ErrorStatus());
    } else {
        headOnly = parser.Request().method == "HEAD";
        try {
            reply = handler_(parser.Request());
        } catch (...) {
            // Any exception from the handler is answered with a 500 reply.
            reply = PlainStatusReply(500);
        }
    }
    connection.response = Response(serverName_, reply, headOnly);
    connection.phase = Connection::Phase::kWrite;
    // Writes at once, so a small response can go out without waiting for another poll round.
    Write(connection, now);
}

}  // namespace brivanta::common
