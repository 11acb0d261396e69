/*
 * Wraps a TCP socket descriptor in POSIX calls that return 0 or an errno value, and adds line
 * reading, error texts and listener setup. Deadlines are kept on the steady clock and waited out
 * through WaitReady, which recomputes the time left after every interrupted poll. Connect drives a
 * TConnectAttempt and waits for writability until the attempt settles. It then makes the attempt's
 * descriptor blocking and swaps it into this socket. OpenListener chooses the address family and
 * hands the bind and listen to ListenOn.
 */
#include "common/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/ByteChannel.h"
#include "common/ConnectAttempt.h"
#include "common/NameLookup.h"

namespace brivanta::common {

namespace {

using SteadyClock = std::chrono::steady_clock;

int MakeBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return errno;
    }
    // Clears only O_NONBLOCK and keeps the descriptor's other status flags.
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ? errno : 0;
}

// Waits until fd is ready for `events` or the deadline passes (none = forever).
int WaitReady(int fd, short events, const SteadyClock::time_point* deadline) {
    // Rounding the time left up stops a remainder under 1 ms from becoming a busy zero-timeout
    // loop. A poll timeout loops back and then yields ETIMEDOUT, and EINTR waits again with the
    // recomputed time. POLLERR or POLLHUP also count as ready, leaving the next call to report the
    // error.
    for (;;) {
        int waitMs = -1;
        if (deadline != nullptr) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            if (left.count() <= 0) {
                return ETIMEDOUT;
            }
            waitMs = static_cast<int>(left.count());
        }
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, waitMs);
        if (ready > 0) {
            return 0;
        }
        if (ready < 0 && errno != EINTR) {
            return errno;
        }
    }
}

// The local port a socket is bound to; 0 when it has none.
uint16_t BoundPort(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) < 0) {
        return 0;
    }
    const auto endpoint = TNetEndpoint::FromSocket(local);
    return endpoint ? endpoint->port : 0;
}

void SetNoDelay(int fd) {
    const int on = 1;
    // Turns off Nagle's delay for small writes. A failure is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

}  // namespace

TTcpSocket::TTcpSocket(int fd) : fd_(fd) {
    if (fd_ >= 0) {
        SetNoDelay(fd_);
    }
}

TTcpSocket::~TTcpSocket() {
    Close();
}

TTcpSocket::TTcpSocket(TTcpSocket&& other) noexcept
    : fd_(other.fd_), readTimeoutMs_(other.readTimeoutMs_) {
    // The source keeps its read time-out but loses the descriptor, so its destructor closes
    // nothing.
    other.fd_ = -1;
}

TTcpSocket& TTcpSocket::operator=(TTcpSocket&& other) noexcept {
    if (this != &other) {
        // This socket's own descriptor is closed before it takes the other's.
        Close();
        fd_ = other.fd_;
        readTimeoutMs_ = other.readTimeoutMs_;
        other.fd_ = -1;
    }
    return *this;
}

int TTcpSocket::Connect(const std::string& host, uint16_t port, int timeoutMs,
                        const std::string& localAddress) {
    // Any earlier connection is dropped first, so a failure leaves the socket closed.
    Close();
    std::optional<TNetAddress> local;
    // A local address that does not parse is reported as kUnknownHost.
    if (!localAddress.empty() && !(local = TNetAddress::Parse(localAddress))) {
        return kUnknownHost;
    }
    TConnectAttempt attempt;
    attempt.Start(ResolveHost(host), port, local);
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    int result = attempt.Poll();
    while (result == EINPROGRESS) {
        // With timeoutMs 0 each wait has no deadline, and only the system's own connect limit ends
        // it.
        if (const int rc =
                WaitReady(attempt.Socket().Fd(), POLLOUT, timeoutMs > 0 ? &deadline : nullptr);
            rc != 0) {
            return rc;
        }
        result = attempt.Poll();
    }
    if (result != 0) {
        return result;
    }
    // The attempt's socket was created non-blocking, but this socket's other operations expect a
    // blocking one.
    if (const int rc = MakeBlocking(attempt.Socket().Fd()); rc != 0) {
        return rc;
    }
    // After Close, fd_ is -1, so the attempt receives -1 and its socket has nothing to close when
    // it goes.
    std::swap(fd_, attempt.Socket().fd_);  // the read time-out stays this socket's own
    return 0;
}

int TTcpSocket::StartConnect(const TNetEndpoint& remote, const std::optional<TNetAddress>& local) {
    Close();
    sockaddr_storage address{};
    const socklen_t length = remote.ToSocket(address);
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return errno;
    }
    fd_ = fd;
    SetNoDelay(fd_);
    if (local) {
        sockaddr_storage bound{};
        const socklen_t boundLength = TNetEndpoint{*local, 0}.ToSocket(bound);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&bound), boundLength) < 0) {
            // On a failed bind the new descriptor stays in fd_ until the next Close or the
            // destructor closes it.
            return errno;
        }
    }
    // A non-blocking connect that cannot finish at once fails with EINPROGRESS, which callers take
    // to mean the handshake is running.
    return connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 ? 0 : errno;
}

int TTcpSocket::FinishConnect() {
    if (fd_ < 0) {
        return EBADF;
    }
    // Writability means the handshake has ended either way, and SO_ERROR then tells success (0)
    // from the error. An interrupted poll counts as still in progress.
    pollfd entry{fd_, POLLOUT, 0};
    const int ready = poll(&entry, 1, 0);
    if (ready < 0) {
        return errno == EINTR ? EINPROGRESS : errno;
    }
    if (ready == 0) {
        return EINPROGRESS;
    }
    int failure = 0;
    socklen_t length = sizeof(failure);
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &length) < 0) {
        return errno;
    }
    return failure;
}

int TTcpSocket::ReadAvailable(void* data, size_t size, size_t& got) {
    got = 0;
    if (fd_ < 0) {
        return EBADF;
    }
    return TByteChannel(fd_).Receive(data, size, got);
}

int TTcpSocket::ReadExactly(void* data, size_t size) {
    if (fd_ < 0) {
        return EBADF;
    }
    // One deadline covers the whole call: with a 1000 ms read time-out, ten bytes arriving in
    // pieces must all arrive within 1000 ms.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(readTimeoutMs_);
    auto* next = static_cast<uint8_t*>(data);
    size_t left = size;
    while (left > 0) {
        if (const int rc = WaitReady(fd_, POLLIN, readTimeoutMs_ > 0 ? &deadline : nullptr);
            rc != 0) {
            return rc;
        }
        const ssize_t got = recv(fd_, next, left, 0);
        // recv returning 0 means the peer ended the stream, which is reported as ECONNRESET.
        if (got == 0) {
            return ECONNRESET;
        }
        if (got < 0) {
            // EAGAIN can follow a readiness report on a non-blocking descriptor, so the loop goes
            // back to waiting.
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return errno;
        }
        next += got;
        left -= static_cast<size_t>(got);
    }
    return 0;
}

int TTcpSocket::WriteAll(const void* data, size_t size) {
    return WriteParts({std::span<const uint8_t>(static_cast<const uint8_t*>(data), size)});
}

int TTcpSocket::WriteParts(std::initializer_list<std::span<const uint8_t>> parts) {
    if (fd_ < 0) {
        return EBADF;
    }
    std::vector<iovec> pending;
    for (const auto& part : parts) {
        // Empty parts are dropped so every pending iovec holds bytes, which the advance below
        // relies on.
        if (!part.empty()) {
            pending.push_back(iovec{const_cast<uint8_t*>(part.data()), part.size()});
        }
    }
    size_t first = 0;
    while (first < pending.size()) {
        msghdr message{};
        message.msg_iov = pending.data() + first;
        message.msg_iovlen = pending.size() - first;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE result instead of a SIGPIPE.
        ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A partial send is spread over the parts. For parts of 3 and 5 bytes with 4 bytes sent,
        // the first part is finished and 4 bytes of the second remain.
        while (sent > 0) {
            iovec& part = pending[first];
            const size_t taken = std::min(part.iov_len, static_cast<size_t>(sent));
            part.iov_base = static_cast<uint8_t*>(part.iov_base) + taken;
            part.iov_len -= taken;
            sent -= static_cast<ssize_t>(taken);
            if (part.iov_len == 0) {
                ++first;
            }
        }
    }
    return 0;
}

int TTcpSocket::SetDeadPeerTimeout(int ms) {
    if (fd_ < 0) {
        return EBADF;
    }
    // For ms 2500 the send time-out is 2 s 500000 us, the user timeout 2500 ms, keep-alive idle 2
    // s and interval max(1, 0) = 1 s. For ms 12000, idle is 12 s and interval 2 s.
    const timeval sendTimeout{ms / 1000, (ms % 1000) * 1000};
    const unsigned userTimeout = static_cast<unsigned>(ms);
    const int on = 1;
    // Keep-alive probes start after the bound of silence and come five times
    // within the next; TCP_USER_TIMEOUT then decides when the peer is lost.
    const int idleSeconds = std::max(1, ms / 1000);
    const int intervalSeconds = std::max(1, idleSeconds / 5);
    // The options are set in order and the chain stops at the first failure, whose errno is
    // returned; options already set stay set.
    const bool set =
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout)) == 0 &&
        setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout)) == 0 &&
        setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0 &&
        setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof(idleSeconds)) == 0 &&
        setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof(intervalSeconds)) == 0;
    return set ? 0 : errno;
}

int TTcpSocket::FinishSending(int lingerMs) {
    if (fd_ < 0) {
        return EBADF;
    }
    if (shutdown(fd_, SHUT_WR) < 0) {
        return errno;
    }
    // The linger deadline covers the whole drain. With lingerMs 0 it has already passed, so the
    // call returns ETIMEDOUT right after shutting down the sending side.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(lingerMs);
    char discarded[4096];
    for (;;) {
        if (const int rc = WaitReady(fd_, POLLIN, &deadline); rc != 0) {
            return rc;
        }
        const ssize_t got = recv(fd_, discarded, sizeof(discarded), 0);
        if (got == 0) {
            return 0;
        }
        if (got < 0 && errno != EINTR && errno != EAGAIN) {
            return errno;
        }
    }
}

bool TTcpSocket::PeerClosed() const {
    if (fd_ < 0) {
        return true;
    }
    // POLLRDHUP is requested so that a peer that only shut down its sending side also counts as
    // closed.
    pollfd entry{fd_, POLLRDHUP, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TTcpSocket::Shutdown() {
    if (fd_ >= 0) {
        // Only shuts the connection down. The descriptor stays open and owned until Close.
        shutdown(fd_, SHUT_RDWR);
    }
}

void TTcpSocket::Close() {
    if (fd_ >= 0) {
        close(fd_);
        // Resetting fd_ lets Close run again, from the destructor included, without closing a
        // descriptor number that has since been reused.
        fd_ = -1;
    }
}

std::optional<TNetEndpoint> TTcpSocket::PeerEndpoint() const {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) < 0) {
        return std::nullopt;
    }
    return TNetEndpoint::FromSocket(peer);
}

uint16_t TTcpSocket::LocalPort() const {
    return fd_ < 0 ? 0 : BoundPort(fd_);
}

// With lastUnsent 8000 and 5000 now queued, the result is true and 5000 is stored; a second look
// at 5000 gives false. A failed ioctl gives false and leaves lastUnsent as it was.
bool TookQueuedBytes(int fd, int& lastUnsent) {
    int unsent = 0;
    if (ioctl(fd, SIOCOUTQ, &unsent) != 0) {
        return false;
    }
    const bool took = unsent < lastUnsent;
    lastUnsent = unsent;
    return took;
}

std::string SocketErrorText(int code) {
    return code == kUnknownHost ? "Unknown host" : std::strerror(code);
}

std::string ListenFailureText(const std::string& bindAddress, uint16_t port, int code) {
    return "Cannot listen on " + HostPortText(bindAddress, port) + ": " + SocketErrorText(code);
}

// Reading one byte at a time consumes nothing past the LF. Each byte's read time-out is set to the
// time left, and the caller's own time-out is restored afterwards, on errors too.
int ReadLine(common::TTcpSocket& socket, std::string& line, int timeoutMs, size_t maxBytes) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int savedTimeout = socket.ReadTimeout();
    line.clear();
    int result = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result = ETIMEDOUT;
            break;
        }
        socket.SetReadTimeout(static_cast<int>(left));
        char c = 0;
        result = socket.ReadExactly(&c, 1);
        if (result != 0 || c == '\n') {
            break;
        }
        // The CR counts toward maxBytes: with maxBytes 3, "abc\n" gives "abc" but "abc\r\n" gives
        // EMSGSIZE.
        if (line.size() == maxBytes) {
            result = EMSGSIZE;
            break;
        }
        line.push_back(c);
    }
    socket.SetReadTimeout(savedTimeout);
    // Only a successful read drops the CR. On an error, line keeps the bytes read so far.
    if (result == 0 && !line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return result;
}

namespace {

// Binds and listens on one address of one family; dualStack lets an IPv6
// socket take IPv4 peers too. 0 and the socket, or an errno value.
int ListenOn(const TNetEndpoint& local, bool dualStack, bool nonBlocking, int& fd) {
    sockaddr_storage address{};
    const socklen_t length = local.ToSocket(address);
    fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
                0);
    if (fd < 0) {
        return errno;
    }
    const int on = 1;
    const int v6Only = dualStack ? 0 : 1;
    // SO_REUSEADDR lets the port be bound again while old connections on it linger. Its failure is
    // ignored.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // IPV6_V6ONLY is set explicitly on IPv6 sockets, so whether they take IPv4 peers does not
    // depend on the system default.
    if ((local.address.IsIPv6() &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof(v6Only)) < 0) ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), length) < 0 || listen(fd, SOMAXCONN) < 0) {
        // errno is saved before close can change it, and fd is reset so the caller never holds a
        // closed descriptor.
        const int rc = errno;
        close(fd);
        fd = -1;
        return rc;
    }
    return 0;
}

}  // namespace

int OpenListener(const std::string& bindAddress, uint16_t port, bool nonBlocking, int& fd,
                 uint16_t& localPort) {
    const auto address = TNetAddress::Parse(bindAddress);
    if (!address) {
        return EINVAL;
    }
    int rc = 0;
    if (!address->IsIPv6() && address->IsAny()) {
        const TNetEndpoint anyIPv6{TNetAddress::Parse("::").value(), port};
        rc = ListenOn(anyIPv6, true, nonBlocking, fd);
        if (rc == EAFNOSUPPORT) {  // a system without IPv6
            rc = ListenOn(TNetEndpoint{*address, port}, false, nonBlocking, fd);
        }
    } else {
        rc = ListenOn(TNetEndpoint{*address, port}, false, nonBlocking, fd);
    }
    if (rc != 0) {
        return rc;
    }
    // For port 0, getsockname gives the port the system picked; a failed lookup reports 0.
    localPort = BoundPort(fd);
    return 0;
}

}  // namespace brivanta::common
