/*
 * Runs a threaded TCP server. Start opens the listener and a wake pipe, then launches an accept
 * thread that polls both, passes each accepted descriptor to Admit, and joins the threads of ended
 * connections at least every 500 ms. Admit records each connection in running_ under peersMutex_
 * and starts a thread that calls the handlers. When the handlers finish, that thread releases its
 * socket and moves its record to retired_. Stop wakes the accept loop through the pipe, joins it,
 * then closes and joins every connection left in either list.
 */
#include "common/TcpServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace brivanta::common {

namespace {

// How often the accept loop wakes to join the threads of ended connections.
constexpr int kReapIntervalMs = 500;

// If the peer address cannot be read, the connection gets a default-constructed endpoint instead
// of failing.
std::shared_ptr<TTcpConnection> MakeConnection(int fd) {
    TTcpSocket socket(fd);
    const auto peer = socket.PeerEndpoint();
    return std::make_shared<TTcpConnection>(std::move(socket), peer);
}

// True when the connection is reset or closed in both directions (a peer that
// only shut down its sending side does not count).
bool ConnectionBroken(const TTcpSocket& socket) {
    if (!socket.IsOpen()) {
        return true;
    }
    // No events are requested because poll reports POLLHUP and POLLERR regardless, and the zero
    // timeout makes this a check that never waits.
    pollfd entry{socket.Fd(), 0, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

void TTcpConnection::Close() {
    // The flag is set before taking the lock so the connection loop sees it even while Release
    // holds the mutex. The lock keeps Shutdown from acting on a descriptor that Release has
    // already closed.
    closeRequested_ = true;
    std::lock_guard lock(closeMutex_);
    socket_.Shutdown();
}

void TTcpConnection::Release() {
    closeRequested_ = true;
    std::lock_guard lock(closeMutex_);
    socket_.Close();
}

TTcpServer::TTcpServer(TTcpServerHandlers handlers) : handlers_(std::move(handlers)) {}

TTcpServer::~TTcpServer() {
    Stop();
}

// Returns EALREADY while already running. On any failure nothing is left open and the server stays
// inactive.
int TTcpServer::Start(const std::string& bindAddress, uint16_t port) {
    if (active_) {
        return EALREADY;
    }
    int fd = -1;
    uint16_t localPort = 0;
    if (const int rc = OpenListener(bindAddress, port, false, fd, localPort); rc != 0) {
        return rc;
    }
    if (pipe2(wakeFds_, O_CLOEXEC) < 0) {
        const int rc = errno;
        close(fd);
        return rc;
    }
    localPort_ = localPort;
    listenFd_ = fd;
    stopping_ = false;
    active_ = true;
    // Every field the accept loop reads is set before its thread starts.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return 0;
}

void TTcpServer::Stop() {
    if (!active_) {
        return;
    }
    stopping_ = true;
    const char wake = 1;
    // One byte makes the wake pipe readable, which ends the accept loop's poll at once instead of
    // after up to 500 ms.
    [[maybe_unused]] const auto written = write(wakeFds_[1], &wake, 1);
    acceptThread_.join();
    // The listener and pipe are closed only after the accept thread has been joined, so it never
    // polls or accepts on a closed descriptor.
    close(listenFd_);
    close(wakeFds_[0]);
    close(wakeFds_[1]);
    listenFd_ = wakeFds_[0] = wakeFds_[1] = -1;

    // The records are taken out under the lock but closed and joined outside it. Each connection
    // thread takes peersMutex_ in Retire, so joining under the lock would deadlock.
    std::list<Peer> peers;
    {
        std::lock_guard lock(peersMutex_);
        peers.splice(peers.end(), running_);
        peers.splice(peers.end(), retired_);
    }
    // Every connection is closed before any is joined, so their threads wind down together rather
    // than one after another.
    for (auto& peer : peers) {
        peer.connection->Close();
    }
    for (auto& peer : peers) {
        peer.thread.join();
    }
    active_ = false;
}

int TTcpServer::ConnectionCount() const {
    std::lock_guard lock(peersMutex_);
    return static_cast<int>(running_.size());
}

void TTcpServer::AcceptLoop() {
    pollfd waits[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    while (!stopping_) {
        const int ready = poll(waits, 2, kReapIntervalMs);
        // Runs on every wake, timeouts included, so an ended thread waits at most about one
        // interval to be joined.
        JoinRetired();
        if (ready <= 0 || (waits[1].revents & POLLIN) != 0 || stopping_) {
            continue;
        }
        // A failed accept other than running out of descriptors is simply retried on the next
        // round.
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Admit(fd);
        } else if (errno == EMFILE || errno == ENFILE) {
            // Out of descriptors: the pending connection stays queued; do not spin.
            poll(nullptr, 0, 10);
        }
    }
}

void TTcpServer::Admit(int fd) {
    const int limit = maxConnections_;
    std::lock_guard lock(peersMutex_);
    if (stopping_) {
        close(fd);
        return;
    }
    // Only running_ counts, so ended threads not yet joined hold no slot. With a limit of 2 and
    // two running, the third arrival is refused.
    if (limit > 0 && static_cast<int>(running_.size()) >= limit) {
        Refuse(fd);
        return;
    }
    try {
        auto connection = MakeConnection(fd);
        running_.push_back(Peer{connection, {}});
        try {
            // Assigned under the lock, so the thread's own Retire() waits for it.
            running_.back().thread = std::thread([this, connection] { RunConnection(connection); });
        } catch (...) {
            running_.pop_back();  // no thread to be had: the connection closes with its record
        }
    } catch (...) {
        // Out of memory for the record: the socket that took fd has closed it.
    }
}

// The reply fits an empty send buffer, so it never waits; the accept loop
// must not.
void TTcpServer::Refuse(int fd) const {
    if (!refusalReply_.empty()) {
        [[maybe_unused]] const auto sent =
            send(fd, refusalReply_.data(), refusalReply_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    close(fd);
}

void TTcpServer::CallGuarded(const std::function<void(TTcpConnection&)>& handler,
                             TTcpConnection& connection, bool& failed) {
    // The failed flag latches: once a handler has thrown, later calls sharing that flag are
    // skipped, and onException runs once per failure.
    if (!handler || failed) {
        return;
    }
    std::string message;
    try {
        handler(connection);
        return;
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        message = "unknown error";
    }
    failed = true;
    try {
        if (handlers_.onException) {
            handlers_.onException(connection, message);
        }
    } catch (...) {
        // The exception handler's own failure has nowhere left to go.
    }
}

void TTcpServer::RunConnection(const std::shared_ptr<TTcpConnection>& connection) {
    bool failed = false;
    if (stopping_) {
        connection->Close();
    } else {
        CallGuarded(handlers_.onConnect, *connection, failed);
    }
    while (!failed && !stopping_ && !connection->CloseRequested() && !PeerGone(*connection)) {
        if (!handlers_.onExecute) {
            connection->Close();
            break;
        }
        CallGuarded(handlers_.onExecute, *connection, failed);
    }
    // A separate flag lets onDisconnect run even after onConnect or onExecute threw.
    bool disconnectFailed = false;
    CallGuarded(handlers_.onDisconnect, *connection, disconnectFailed);
    connection->Release();
    // Release comes first because once the record is retired, the accept loop may join this thread
    // at any moment.
    Retire(connection.get());
}

bool TTcpServer::PeerGone(TTcpConnection& connection) const {
    return halfCloseEnds_ ? connection.Socket().PeerClosed()
                          : ConnectionBroken(connection.Socket());
}

// When Stop has already taken the records, nothing is found here and Stop itself joins this
// thread.
void TTcpServer::Retire(const TTcpConnection* connection) {
    std::lock_guard lock(peersMutex_);
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->connection.get() == connection) {
            retired_.splice(retired_.end(), running_, it);
            return;
        }
    }
}

void TTcpServer::JoinRetired() {
    // Joining outside the lock keeps Admit, and other connections calling Retire, from waiting on
    // it.
    std::list<Peer> ended;
    {
        std::lock_guard lock(peersMutex_);
        ended.splice(ended.end(), retired_);
    }
    for (auto& peer : ended) {
        peer.thread.join();
    }
}

}  // namespace brivanta::common
