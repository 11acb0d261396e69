/*
 * Drives one outgoing Icecast connection through its stages. Connect resolves the name while
 * sleeping on the stop eventfd, then steps the connect attempt with WaitReady between non-blocking
 * polls, then runs the TLS handshake if a context was given, all against one deadline. Write and
 * ReadHead move bytes with non-blocking SendSome and ReceiveSome and wait in WaitReady on EAGAIN.
 * Every wait polls the socket together with the eventfd that the stop callback writes, so a stop
 * request wakes a blocked poll at once. Write and FlushTls push their stall deadlines forward
 * whenever any progress is seen.
 */
#include "server/icecast/IcecastConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/NameLookup.h"
#include "server/icecast/IcecastProtocol.h"

namespace brivanta::server {

namespace {

// A peer that stops acknowledging is given up after this long.
constexpr int kDeadPeerMs = 10000;
// How often a name lookup in progress is looked at.
constexpr int kLookupPollMs = 20;

}  // namespace

// Steady-clock milliseconds, so only differences between readings mean anything; deadlines built
// from it do not move when the wall clock is changed.
int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The counter starts at zero and reads never block. If eventfd fails, fd stays negative and the
// waits poll the socket alone, so a stop is then noticed only when poll returns.
TIcecastConnection::StopEvent::StopEvent() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TIcecastConnection::StopEvent::~StopEvent() {
    if (fd >= 0) {
        close(fd);
    }
}

// onStop_ is constructed after stopEvent_. If stop was already requested, the callback runs right
// here, so the eventfd is readable before the first wait.
TIcecastConnection::TIcecastConnection(std::stop_token stop,
                                       std::shared_ptr<const common::TTlsContext> tls)
    : tlsContext_(std::move(tls)), stop_(stop), onStop_(stop, [this] {
          // Adding 1 makes the eventfd readable. Nothing reads it back, so it stays readable for
          // every later poll and each of them returns at once.
          const uint64_t one = 1;
          if (stopEvent_.fd >= 0) {
              // One write to a fresh eventfd cannot fail for lack of room.
              [[maybe_unused]] const ssize_t written = write(stopEvent_.fd, &one, sizeof one);
          }
      }) {}

// Members are destroyed after this body, in reverse order: onStop_ first, then the eventfd, then
// tls_ before attempt_, so the session never outlives its socket.
TIcecastConnection::~TIcecastConnection() {
    if (tls_ && tls_->Established()) {
        tls_->Shutdown();  // close_notify, without waiting: the server sees a clean end
    }
}

// Timeouts and cancellations come from this class's own waits, not from TLS. For them the errno
// text is used, even when the session recorded a reason of its own.
std::string TIcecastConnection::ErrorText(int error) const {
    if (tls_ && !tls_->FailureText().empty() && error != ETIMEDOUT && error != ECANCELED) {
        return tls_->FailureText();
    }
    return common::SocketErrorText(error);
}

int TIcecastConnection::WaitReady(short events, int64_t deadlineMs) {
    for (;;) {
        if (stop_.stop_requested()) {
            return ECANCELED;
        }
        // left is recomputed on each pass from the absolute deadline. A wake with 3 ms left polls
        // for 3 ms, and 0 or less ends with ETIMEDOUT without polling, so repeated passes never
        // extend the bound.
        const int64_t left = deadlineMs - SteadyNowMs();
        if (left <= 0) {
            return ETIMEDOUT;
        }
        pollfd entries[2] = {{Socket().Fd(), events, 0}, {stopEvent_.fd, POLLIN, 0}};
        // The eventfd entry is counted only when it was created. A wake caused by it alone loops
        // back to the stop check.
        const int ready = poll(entries, stopEvent_.fd >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return errno;
        }
        // Any revents on the socket, including POLLERR or POLLHUP, count as ready; the caller's
        // next send, recv or connect poll then surfaces the error.
        if (ready > 0 && entries[0].revents != 0) {
            return 0;
        }
    }
}

// Checks the lookup's result between short sleeps instead of blocking on it, so both the deadline
// and a stop request cut the wait short. A finished lookup with no addresses maps to kUnknownHost.
int TIcecastConnection::WaitForAddresses(const std::string& host, int64_t deadlineMs,
                                         std::vector<common::TNetAddress>& addresses) {
    common::TNameLookup lookup;
    lookup.Start(host);
    for (;;) {
        if (auto outcome = lookup.Result()) {
            addresses = std::move(outcome->addresses);
            return addresses.empty() ? common::kUnknownHost : 0;
        }
        const int64_t left = deadlineMs - SteadyNowMs();
        if (left <= 0) {
            return ETIMEDOUT;
        }
        pollfd entry{stopEvent_.fd, POLLIN, 0};
        // The sleep is capped at kLookupPollMs. With 7 ms left it sleeps 7 ms, with 500 ms left it
        // sleeps 20, so a finished lookup is seen within one cap.
        poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, kLookupPollMs)));
        if (stop_.stop_requested()) {
            return ECANCELED;
        }
    }
}

// A single deadline, fixed here, bounds the lookup, the connect and the handshake together, so a
// slow lookup leaves less time for the rest.
int TIcecastConnection::Connect(const std::string& host, uint16_t port, int timeoutMs) {
    const int64_t deadline = SteadyNowMs() + timeoutMs;
    std::vector<common::TNetAddress> addresses;
    if (const int found = WaitForAddresses(host, deadline, addresses); found != 0) {
        return found;
    }
    attempt_.Start(std::move(addresses), port);
    int result = attempt_.Poll();
    // EINPROGRESS means the non-blocking connect is still pending; writability of the socket
    // signals that the next Poll has news.
    while (result == EINPROGRESS) {
        if (const int waited = WaitReady(POLLOUT, deadline); waited != 0) {
            // On timeout or stop, the pending socket is closed so no half-open connect is left
            // behind.
            attempt_.Socket().Close();
            return waited;
        }
        result = attempt_.Poll();
    }
    if (result != 0) {
        return result;
    }
    attempt_.Socket().SetDeadPeerTimeout(kDeadPeerMs);
    // With a context, Connect returns 0 only after the handshake succeeded, so a caller never
    // sends plain text where TLS was asked for.
    return tlsContext_ ? HandshakeTls(host, deadline) : 0;
}

int TIcecastConnection::HandshakeTls(const std::string& host, int64_t deadlineMs) {
    // The certificate names an IPv6 address without the brackets of a Host.
    tls_ = common::TTlsSession::Connect(tlsContext_, Socket().Fd(),
                                        std::string(common::HostWithoutBrackets(host)));
    // Handshake steps never block. On kPending the session says whether it waits to write or to
    // read, and that direction is polled. Only kFailed sets handshakeFailed_, so a timeout or stop
    // during the handshake is not reported as a TLS failure.
    for (;;) {
        switch (tls_->Handshake()) {
            case common::TTlsSession::Progress::kDone:
                return 0;
            case common::TTlsSession::Progress::kFailed:
                handshakeFailed_ = true;
                return EPROTO;
            case common::TTlsSession::Progress::kPending:
                break;
        }
        if (const int waited = WaitReady(tls_->WantsWrite() ? POLLOUT : POLLIN, deadlineMs);
            waited != 0) {
            return waited;
        }
    }
}

ssize_t TIcecastConnection::SendSome(const uint8_t* data, size_t size) {
    if (tls_) {
        const iovec part{const_cast<uint8_t*>(data), size};
        return tls_->Send(&part, 1);
    }
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT makes a full
    // socket return EAGAIN, which Write handles by waiting.
    return send(Socket().Fd(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Maps the session's results onto recv's convention so ReadHead treats both paths alike.
// ECONNRESET becomes 0, meaning closed. Other errors become -1 with errno set, and a call that
// yields no bytes becomes -1 with EAGAIN.
ssize_t TIcecastConnection::ReceiveSome(char* data, size_t size) {
    if (!tls_) {
        return recv(Socket().Fd(), data, size, MSG_DONTWAIT);
    }
    size_t got = 0;
    const int error = tls_->Receive(data, size, got);
    if (error == ECONNRESET) {
        return 0;  // closed, as recv says it
    }
    if (error != 0 || got == 0) {
        errno = error != 0 ? error : EAGAIN;
        return -1;
    }
    return static_cast<ssize_t>(got);
}

size_t TIcecastConnection::PendingBytes() const {
    return tls_ ? tls_->PendingBytes() : 0;
}

int TIcecastConnection::FlushTls(int stallMs) {
    // The deadline moves only when PendingBytes shrank across a wait. A slow peer that keeps
    // taking data is never cut off; one that takes nothing for stallMs gets ETIMEDOUT. Without TLS
    // the loop does not run.
    int64_t deadline = SteadyNowMs() + stallMs;
    // What the session holds goes on; errno says why not (EAGAIN while the
    // socket is full).
    while (tls_ && !tls_->Flush()) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        const size_t left = PendingBytes();
        if (const int waited = WaitReady(POLLOUT, deadline); waited != 0) {
            return waited;
        }
        if (PendingBytes() < left) {
            deadline = SteadyNowMs() + stallMs;
        }
    }
    return 0;
}

int TIcecastConnection::Write(std::span<const uint8_t> bytes, int stallMs) {
    size_t done = 0;
    // The stall bound restarts after every accepted chunk rather than once per call. A large write
    // over a slow link may take far longer than stallMs, as long as some bytes move within each
    // stallMs.
    int64_t deadline = SteadyNowMs() + stallMs;
    while (done < bytes.size()) {
        // pending is read before the send. On EAGAIN, a drop in held record bytes shows the
        // session still moved data to the socket, which counts as progress.
        const size_t pending = PendingBytes();
        const ssize_t sent = SendSome(bytes.data() + done, bytes.size() - done);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            deadline = SteadyNowMs() + stallMs;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (PendingBytes() < pending) {
                deadline = SteadyNowMs() + stallMs;  // a held record went on
            }
            if (const int waited = WaitReady(POLLOUT, deadline); waited != 0) {
                return waited;
            }
        } else if (sent < 0 && errno != EINTR) {
            return errno;
        }
    }
    // Through TLS, Send can accept plaintext while records are still held in the session. They are
    // flushed before success is reported.
    return FlushTls(stallMs);
}

// The size check runs only after a chunk that lacks the end, so head may reach kMaxHeadBytes plus
// one buffer (2048 bytes) before EMSGSIZE. A complete head that arrives in one chunk is accepted
// at any size.
int TIcecastConnection::ReadHead(std::string& head, int timeoutMs) {
    const int64_t deadline = SteadyNowMs() + timeoutMs;
    head.clear();
    char buffer[2048];
    for (;;) {
        const ssize_t got = ReceiveSome(buffer, sizeof buffer);
        if (got > 0) {
            head.append(buffer, static_cast<size_t>(got));
            if (HttpHeadEnd(head) != std::string::npos) {
                return 0;
            }
            if (head.size() > kMaxHeadBytes) {
                return EMSGSIZE;
            }
        } else if (got == 0) {
            // A peer may close right after an incomplete head; its status line still counts.
            return head.empty() ? ECONNRESET : 0;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The deadline is fixed at the start, so it bounds the whole head, not each read.
            if (const int waited = WaitReady(POLLIN, deadline); waited != 0) {
                return waited;
            }
        } else if (errno != EINTR) {
            return errno;
        }
    }
}

}  // namespace brivanta::server
