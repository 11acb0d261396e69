/*
 * Runs the stream server on its own thread around one epoll instance that watches the listening
 * socket, a wake eventfd, an optional HTTP port and every stream connection. Each accepted
 * connection gets a Connection record in connections_, owned by id, and is driven through a login
 * state machine obtained from the sender. Once admitted, it is written to whenever the sender's
 * wake hook fires, no more often than sendIntervalMs_, or whenever its socket can take more.
 * Housekeeping every kHousekeepingMs checks deadlines, stalls and slot changes. Ended records are
 * only marked in a round and freed at its end, so loops and handlers never see a destroyed record.
 * Start must come before Stop, and Stop joins the thread before closing anything.
 */
#include "server/net/StreamServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>

#include "common/Priority.h"
#include "common/TcpSocket.h"

namespace brivanta::server {

namespace {

// Fixed epoll ids for the non-connection sources; RunOnce tests the HTTP flag bit first, then
// these ids, and sends every other id to the connection lookup in HandleEvent.
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
constexpr uint64_t kHttpListenId = 2;
// At most this many events per epoll_wait; the registrations are level-triggered, so any events
// left over are reported again in the next round.
constexpr int kMaxEvents = 256;
// How often deadlines are checked while connections are open.
constexpr int kHousekeepingMs = 20;
// How often the listeners' next numbers are copied into their slots.
constexpr int kSlotSyncMs = 1000;
// More than the longest client answer (12 + 255 + 4 bytes).
constexpr size_t kHandshakeReadSize = 512;
// A listener's send buffer: this many seconds of the stream, within bounds.
constexpr int64_t kSendBufferSeconds = 4;
// Bounds for BoundSendBuffer: 100000 bytes/s times 4 gives 400000, kept as is; 4000 bytes/s gives
// 16000, raised to 32768; 2000000 bytes/s gives 8000000, cut to 4194304.
constexpr int64_t kMinSendBuffer = 32 * 1024;
constexpr int64_t kMaxSendBuffer = 4 * 1024 * 1024;

// A monotonic clock, so deadlines and intervals do not jump when the wall clock is changed.
int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sends what fits without waiting; false when not all of it went out.
bool SendNow(int fd, const protocol::Bytes& bytes) {
    // Loops over partial sends until everything went out; EINTR retries, while EAGAIN, a zero
    // return or any other error gives false. MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE, and empty bytes give true.
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// One stream connection. Its phase moves from kHandshake to kLinger or kListening and ends at
// kEnded; an ended record stays in connections_ until ReleaseEnded.
struct StreamServer::Connection {
    enum class Phase { kHandshake, kLinger, kListening, kEnded };

    uint64_t id = 0;
    common::TcpSocket socket;  // non-blocking
    IPv4Address address{};
    uint16_t port = 0;
    std::string addressText;  // dotted, "" when the peer is unknown
    std::string peerText;     // address text, ":" and port
    Phase phase = Phase::kHandshake;

    std::optional<TNetSender::PeerLogin> login;
    // Valid only while the connection is in handshakes_; FinishLogin or End erases it exactly
    // once.
    std::list<Connection*>::iterator handshakeEntry;
    int64_t lingerUntil = 0;

    // Replaced by a listener starting at the login result's next number once the login is
    // admitted.
    StreamListener listener{protocol::kSeqNewest};
    // Set by SyncSlots; while false, Serve writes nothing to this listener.
    bool slotOnline = true;
    // True while the socket's buffer is full and the connection waits for EPOLLOUT; ServeListeners
    // skips parked connections, and Housekeep watches them for stalls.
    bool parked = false;
    int64_t lastProgress = 0;
    int unsentBytes = 0;  // in the socket's send queue when last looked at while parked
    // Mirrors the mask last given to epoll, so Serve calls epoll_ctl only when the mask really
    // changes; EPOLLIN matches the registration in Admit.
    uint32_t events = EPOLLIN;
};

// If eventfd fails, wakeFd_ stays negative and Start refuses with EMFILE. The hook lets the sender
// wake the loop whenever it calls WakeLoop.
StreamServer::StreamServer(TNetSender& sender, std::function<void()> connectionsChanged)
    : sender_(sender),
      connectionsChanged_(std::move(connectionsChanged)),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    sender_.SetWakeHook([this] { WakeLoop(); });
}

// Stop comes first so the loop thread no longer runs; the hook is cleared next, so the sender
// cannot call into this object after it is gone.
StreamServer::~StreamServer() {
    Stop();
    sender_.SetWakeHook({});
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

// Adds 1 to the eventfd counter; several wakes before the loop reads it show up as one readable
// event.
void StreamServer::WakeLoop() {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wakeFd_, &one, sizeof(one));
}

// Returns 0 or an errno value. The listening socket and epoll are fully set up before the thread
// starts; on any failure both descriptors are closed and no state is kept.
int StreamServer::Start(const std::string& bindAddress, uint16_t port, int maxConnections,
                        const HttpPortConfig* http) {
    if (active_) {
        return EALREADY;
    }
    if (wakeFd_ < 0) {
        return EMFILE;
    }
    maxConnections_ = maxConnections;
    int fd = -1;
    uint16_t localPort = 0;
    // Also reports the port actually bound, kept in localPort_.
    if (const int rc = common::OpenListener(bindAddress, port, true, fd, localPort); rc != 0) {
        return rc;
    }
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event listenEvent{EPOLLIN, {.u64 = kListenId}};
    epoll_event wakeEvent{EPOLLIN, {.u64 = kWakeId}};
    // When epoll_create1 fails, the check stops at epollFd < 0, so errno is the one set by
    // epoll_create1.
    if (epollFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &listenEvent) < 0 ||
        epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd_, &wakeEvent) < 0) {
        const int rc = errno;
        close(fd);
        if (epollFd >= 0) {
            close(epollFd);
        }
        return rc;
    }
    localPort_ = localPort;
    listenFd_ = fd;
    epollFd_ = epollFd;
    // The gate is told how the listening socket is registered, so that it can later pause and
    // resume accepting (see Paused and ResumeWhenDue).
    acceptGate_.Attach(epollFd_, listenFd_, kListenId);
    startedAt_ = SteadyNowMs();
    // An HTTP failure does not fail Start; its error stays in httpResult_ for the caller to read.
    StartHttp(bindAddress, http);
    stopping_ = false;
    active_ = true;
    loopThread_ = std::thread([this] { Loop(); });
    return 0;
}

// The HTTP port is kept in http_ only when both opening and registering succeed; otherwise the
// unique_ptr drops it on return. Its counters callback reads this server's Counters.
void StreamServer::StartHttp(const std::string& bindAddress, const HttpPortConfig* http) {
    httpResult_ = 0;
    httpLocalPort_ = 0;
    if (!http) {
        return;
    }
    auto port =
        std::make_unique<HttpPort>(sender_, *http, [this] { return Counters(SteadyNowMs()); });
    httpResult_ = port->Open(bindAddress);
    epoll_event listenEvent{EPOLLIN, {.u64 = kHttpListenId}};
    if (httpResult_ == 0 &&
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, port->ListenFd(), &listenEvent) < 0) {
        httpResult_ = errno;
    }
    if (httpResult_ != 0) {
        return;  // the port's socket closes with it
    }
    port->Attach(epollFd_, kHttpListenId);
    httpLocalPort_ = port->LocalPort();
    http_ = std::move(port);
}

// Online means the stream format's tag is nonzero. Uptime is in whole seconds: 125400 ms since
// Start gives 125.
ServerCounters StreamServer::Counters(int64_t now) const {
    const protocol::TStreamParams params = sender_.StreamParams();
    ServerCounters counters;
    counters.online = params.format.wFormatTag != 0;
    counters.driver = params.driverName;
    counters.format = params.formatName;
    counters.streamListeners = listenerCount_;
    counters.httpListeners = http_ ? http_->ListenerCount() : 0;
    counters.handshakes = static_cast<int>(handshakes_.size());
    counters.queueBlocks = sender_.QueueSize();
    counters.lastSeq = sender_.LastSeq();
    counters.uptimeSeconds = (now - startedAt_) / 1000;
    counters.streamBytesSent = streamBytesSent_;
    counters.httpBytesSent = http_ ? http_->BytesSent() : 0;
    return counters;
}

// Does nothing unless running. The order matters: stopping_ is set, the wake makes epoll_wait
// return, and the join waits for the loop to end all connections. Only then are the HTTP port and
// the descriptors closed, so the thread never uses a closed descriptor.
void StreamServer::Stop() {
    if (!active_) {
        return;
    }
    stopping_ = true;
    WakeLoop();
    loopThread_.join();
    http_.reset();
    close(listenFd_);
    close(epollFd_);
    listenFd_ = epollFd_ = -1;
    active_ = false;
}

// An exception in a round is logged and the loop goes on with the next round; one bad round does
// not stop the server.
void StreamServer::Loop() {
    common::RaiseThreadPriorityOneStep();
    while (!stopping_) {
        try {
            RunOnce(SteadyNowMs());
        } catch (const std::exception& error) {
            sender_.OutLog(std::string("Stream sender: ") + error.what());
        } catch (...) {
            sender_.OutLog("Stream sender: unknown error");
        }
    }
    // Stopping: every connection ends as if closed by the peer.
    for (auto& [id, connection] : connections_) {
        if (connection->phase != Connection::Phase::kEnded) {
            End(*connection);
        }
    }
    if (http_) {
        http_->CloseAll();
    }
    ReleaseEnded();
}

// Timeout: -1 when nothing is open or paused; otherwise the time until housekeeping, clamped to
// 0..20 ms (35 gives 20, -5 gives 0). A pending serve can shorten it further, e.g. to 7 when
// serveAt_ is 7 ms away.
void StreamServer::RunOnce(int64_t now) {
    int timeoutMs = -1;  // nothing open: sleep until something happens
    if (!connections_.empty() || acceptGate_.Paused() || (http_ && http_->HasConnections())) {
        timeoutMs =
            static_cast<int>(std::clamp<int64_t>(nextHousekeeping_ - now, 0, kHousekeepingMs));
    }
    if (servePending_) {
        const int untilServe = static_cast<int>(std::max<int64_t>(0, serveAt_ - now));
        timeoutMs = timeoutMs < 0 ? untilServe : std::min(timeoutMs, untilServe);
    }
    epoll_event events[kMaxEvents];
    const int count = epoll_wait(epollFd_, events, kMaxEvents, timeoutMs);
    // EINTR gives count -1 but carries on: the event loop does not run, and serving and
    // housekeeping still take place.
    if (count < 0 && errno != EINTR) {
        sender_.OutLog("Stream sender: " + common::SocketErrorText(errno));
        return;
    }
    // Read again, since the wait may have slept up to the full timeout.
    now = SteadyNowMs();
    bool woken = false;
    bool arrivals = false;
    bool httpArrivals = false;
    for (int i = 0; i < count; ++i) {
        const uint64_t id = events[i].data.u64;
        // HTTP connection ids carry kIdFlag, so this test comes first and such ids are never
        // looked up as stream connections.
        if ((id & HttpPort::kIdFlag) != 0) {
            http_->HandleEvent(id, events[i].events, now);
        } else if (id == kHttpListenId) {
            httpArrivals = true;
        } else if (id == kWakeId) {
            uint64_t drained = 0;
            // Reading resets the eventfd counter to zero; otherwise the level-triggered
            // registration would report it again at once.
            [[maybe_unused]] const auto got = read(wakeFd_, &drained, sizeof(drained));
            woken = true;
        } else if (id == kListenId) {
            arrivals = true;
        } else {
            HandleEvent(id, events[i].events, now);
        }
    }
    // After a stop request nothing more is served or accepted; Loop ends the connections.
    if (stopping_) {
        return;
    }
    // Throttles serving: with the last serve at 1000 and an interval of 50, a wake at 1020 serves
    // at 1050, and a wake at 1100 serves at once. Wakes that arrive while a serve is pending merge
    // into it.
    if (woken && !servePending_) {
        servePending_ = true;
        serveAt_ = std::max(now, lastServe_ + sendIntervalMs_.load());
    }
    if (servePending_ && now >= serveAt_) {
        servePending_ = false;
        lastServe_ = now;
        ServeListeners(now);
    }
    if (arrivals) {
        acceptGate_.AcceptPending(
            now, [&](int fd) { Admit(fd, now); },
            [this](const std::string& text) { sender_.OutLog(text); });
    }
    if (httpArrivals) {
        http_->AcceptPending(now);
    }
    if (now >= nextHousekeeping_) {
        Housekeep(now);
        nextHousekeeping_ = now + kHousekeepingMs;
    }
    // Records ended anywhere in this round are freed only now, after every loop over connections_
    // has finished.
    ReleaseEnded();
}

// An unknown id or an ended record is ignored; this covers events for a connection that was ended
// earlier in the same batch.
void StreamServer::HandleEvent(uint64_t id, uint32_t events, int64_t now) {
    const auto found = connections_.find(id);
    if (found == connections_.end() || found->second->phase == Connection::Phase::kEnded) {
        return;
    }
    auto& connection = *found->second;
    try {
        switch (connection.phase) {
            case Connection::Phase::kHandshake:
                ReadHandshake(connection, now);
                break;
            case Connection::Phase::kLinger:
                ReadLinger(connection);
                break;
            case Connection::Phase::kListening:
                // A listening connection is registered for 0 or EPOLLOUT only, but epoll always
                // reports EPOLLERR and EPOLLHUP.
                if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
                    // A write that was waiting fails with the connection;
                    // an idle listener's connection simply ended.
                    if (connection.parked) {
                        Cancel(connection);
                    } else {
                        End(connection);
                    }
                } else if ((events & EPOLLOUT) != 0) {
                    // Cleared before Serve so that Serve can park the connection again if the
                    // buffer fills once more.
                    connection.parked = false;
                    Serve(connection, now);
                }
                break;
            case Connection::Phase::kEnded:
                break;
        }
    } catch (const std::exception& error) {
        Fail(connection, error.what());
    } catch (...) {
        Fail(connection, "unknown error");
    }
}

// The connection limit counts admitted listeners only: at the limit, a new socket is closed before
// any handshake. A full handshake table drops its oldest entry first, and max(1, ...) makes a
// limit of 0 or below act as 1.
void StreamServer::Admit(int fd, int64_t now) {
    const int limit = maxConnections_;
    if (limit > 0 && listenerCount_ >= limit) {
        close(fd);
        return;
    }
    if (static_cast<int>(handshakes_.size()) >= std::max(1, maxHandshakes_.load())) {
        DropOldestHandshake();
    }
    auto owned = std::make_unique<Connection>();
    auto& connection = *owned;
    connection.id = nextId_++;
    connection.socket = common::TcpSocket(fd);
    std::string address;
    // When the peer is unknown, addressText stays empty and peerText is ":" plus port 0.
    if (connection.socket.PeerEndpoint(address, connection.port)) {
        connection.addressText = address;
        connection.address = TNetSender::ParseAddress(address);
    }
    connection.peerText = connection.addressText + ":" + std::to_string(connection.port);
    // A failure here is logged, but the connection still goes ahead.
    if (const int rc = connection.socket.SetDeadPeerTimeout(deadPeerTimeoutMs_); rc != 0) {
        sender_.OutLog(connection.peerText + ":" + common::SocketErrorText(rc));
    }

    epoll_event event{EPOLLIN, {.u64 = connection.id}};
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) < 0) {
        sender_.OutLog("Stream listener: " + common::SocketErrorText(errno));
        return;  // the socket closes with the record
    }
    connections_.emplace(connection.id, std::move(owned));
    ++connectionCount_;
    // Appended at the end, so the front is always the oldest; list iterators stay valid while
    // other entries are erased.
    connection.handshakeEntry = handshakes_.insert(handshakes_.end(), &connection);
    handshakeCount_ = static_cast<int>(handshakes_.size());

    // The first step may already carry bytes to send or even a result, so the login can end inside
    // Admit.
    try {
        sender_.LogConnect("Connect..." + connection.peerText);
        LoginMachine::Step first;
        connection.login.emplace(
            sender_.BeginLogin(connection.address, connection.port, now, first));
        ApplyLoginStep(connection, std::move(first), now);
    } catch (const std::exception& error) {
        Fail(connection, error.what());
    } catch (...) {
        Fail(connection, "unknown error");
    }
}

// The oldest unfinished handshake makes room: closed without a refusal, so
// that a flood of silent connections cannot fill the table with bans.
void StreamServer::DropOldestHandshake() {
    // The list is not empty here: Admit calls this only when its size is at least max(1, limit) ≥
    // 1.
    auto& oldest = *handshakes_.front();
    sender_.LogConnect("Falshe! rc=" + std::to_string(oldest.login->machine.ReadFailureCode()) +
                       " - " + oldest.peerText);
    End(oldest);
}

// Reads at most kHandshakeReadSize bytes per event. A zero read (the peer closed) or a hard error
// becomes ReadFailed; EAGAIN and EINTR wait for the next event or the deadline.
void StreamServer::ReadHandshake(Connection& connection, int64_t now) {
    uint8_t buffer[kHandshakeReadSize];
    const ssize_t got = recv(connection.socket.Fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got > 0) {
        ApplyLoginStep(connection,
                       connection.login->machine.Feed(
                           protocol::ByteView(buffer, static_cast<size_t>(got)), now),
                       now);
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ApplyLoginStep(connection, connection.login->machine.ReadFailed(), now);
    }
}

// The handshake's writes are small and come first on a fresh connection, so
// they fit its send buffer (several kilobytes at the least): a write that
// does not go out at once has failed.
void StreamServer::ApplyLoginStep(Connection& connection, LoginMachine::Step step, int64_t now) {
    // A step without a result just sends and waits for more input; only a failed send ends the
    // login here. A step with a result counts as sent only if all of it went out and its code is
    // not lrHelloRead.
    auto& machine = connection.login->machine;
    if (!step.result) {
        if (!step.toSend.empty() && !SendNow(connection.socket.Fd(), step.toSend)) {
            step = machine.SendFailed();
            FinishLogin(connection, *step.result, false, now);
        }
        return;
    }
    // A result message's failure is ignored: the refusal stands.
    const bool messageSent = !step.toSend.empty() && SendNow(connection.socket.Fd(), step.toSend) &&
                             step.result->code != protocol::lrHelloRead;
    FinishLogin(connection, *step.result, messageSent, now);
}

void StreamServer::FinishLogin(Connection& connection, const LoginMachine::Result& result,
                               bool messageSent, int64_t now) {
    // Leaves the handshake list first. Setting kLinger right after keeps End from erasing the
    // iterator a second time, because End erases it only in kHandshake.
    handshakes_.erase(connection.handshakeEntry);
    handshakeCount_ = static_cast<int>(handshakes_.size());
    connection.phase = Connection::Phase::kLinger;  // out of the handshake count from here on
    // Copied before reset, since reset destroys the login that holds it.
    const TClientSlot record = connection.login->record;
    connection.login.reset();
    const uint8_t code = sender_.EndLogin(record, result);
    // The login's own line comes before anything that ends the connection.
    if (const auto line = TNetSender::LoginLogLine(code, result.restore, connection.addressText);
        !line.empty()) {
        sender_.OutLog(line);
    }
    // Refused with the message out: the write half is shut down and the connection lingers until
    // the peer closes (ReadLinger) or lingerUntil passes (Housekeep). Without the message it ends
    // at once.
    if (code != protocol::lrAdmitted) {
        sender_.LogConnect("Falshe! rc=" + std::to_string(code) + " - " + connection.peerText);
        if (messageSent) {
            // The answer was read only up to its fault; the rest must not turn
            // the close into a reset that could take the message with it.
            shutdown(connection.socket.Fd(), SHUT_WR);
            connection.phase = Connection::Phase::kLinger;
            connection.lingerUntil = now + refusalLingerMs_;
        } else {
            End(connection);
        }
    } else {
        sender_.LogConnect("Start " + connection.peerText);
        // The admitted listener is read no more (mask 0). It is served at once below, after
        // connectionsChanged_ has run.
        connection.phase = Connection::Phase::kListening;
        connection.listener = StreamListener(result.nextSeq);
        connection.lastProgress = now;
        BoundSendBuffer(connection);
        ++listenerCount_;
        SetEvents(connection, 0);
    }
    if (connectionsChanged_) {
        connectionsChanged_();
    }
    if (connection.phase == Connection::Phase::kListening) {
        Serve(connection, now);
    }
}

// A socket's send buffer grows by itself to megabytes, which at the rate of
// a stream is minutes of audio that a peer that stopped reading seems to
// take. Bounded to a few seconds of the stream, the buffer fills soon after
// the peer stops and the stall shows.
void StreamServer::BoundSendBuffer(Connection& connection) {
    // The buffer size comes from the stream's average byte rate, as traced at kMaxSendBuffer; a
    // failure of setsockopt is only logged.
    const int64_t bytesPerSecond = sender_.StreamParams().format.nAvgBytesPerSec;
    const int bytes = static_cast<int>(
        std::clamp<int64_t>(bytesPerSecond * kSendBufferSeconds, kMinSendBuffer, kMaxSendBuffer));
    if (setsockopt(connection.socket.Fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        sender_.OutLog(connection.peerText + ":" + common::SocketErrorText(errno));
    }
}

// Drops whatever the refused client still sends; only its close or a hard error ends the
// connection early.
void StreamServer::ReadLinger(Connection& connection) {
    char discarded[4096];
    const ssize_t got = recv(connection.socket.Fd(), discarded, sizeof(discarded), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        End(connection);
    }
}

// Slots are synced first when their version changed, so no listener is written to on a slot that
// is gone or no longer Online. Parked listeners wait for their own EPOLLOUT.
void StreamServer::ServeListeners(int64_t now) {
    if (sender_.SlotVersion() != seenSlotVersion_) {
        SyncSlots();
    }
    for (auto& [id, connection] : connections_) {
        if (connection->phase == Connection::Phase::kListening && !connection->parked) {
            Serve(*connection, now);
        }
    }
    if (http_) {
        http_->ServeListeners(now);
    }
}

// Any bytes written, or reaching up-to-date, count as progress for Housekeep's stall check; the
// bytes written in this call are added to streamBytesSent_.
void StreamServer::Serve(Connection& connection, int64_t now) {
    if (!connection.slotOnline || connection.phase != Connection::Phase::kListening) {
        return;
    }
    bool progressed = false;
    const uint64_t sentBefore = connection.listener.BytesSent();
    const auto outcome =
        connection.listener.WritePending(sender_, connection.socket.Fd(), progressed);
    streamBytesSent_ += connection.listener.BytesSent() - sentBefore;
    if (progressed || outcome == StreamListener::Outcome::kUpToDate) {
        connection.lastProgress = now;
    }
    // Up to date: stop watching the socket. Parked: watch EPOLLOUT until the buffer drains.
    // Failed: cancel the listener.
    switch (outcome) {
        case StreamListener::Outcome::kUpToDate:
            if (connection.events != 0) {
                SetEvents(connection, 0);
            }
            break;
        case StreamListener::Outcome::kParked:
            connection.parked = true;
            if (connection.events != EPOLLOUT) {
                SetEvents(connection, EPOLLOUT);
            }
            break;
        case StreamListener::Outcome::kFailed:
            Cancel(connection);
            break;
    }
}

// Looks every listener's slot up again after the table changed: a listener
// whose slot is gone (taken over, cleared, table shrunk) is closed; one whose
// slot is not Online is not served. Also stores the listeners' next numbers.
void StreamServer::SyncSlots() {
    // Both vectors are filled in the same order, so index i pairs a peer with its connection.
    // SyncPeers fills in each state, starting from ssFree, and returns the version now seen.
    std::vector<TNetSender::PeerSync> peers;
    std::vector<Connection*> listeners;
    for (auto& [id, connection] : connections_) {
        if (connection->phase == Connection::Phase::kListening) {
            peers.push_back(
                {connection->address, connection->port, connection->listener.NextSeq(), ssFree});
            listeners.push_back(connection.get());
        }
    }
    seenSlotVersion_ = sender_.SyncPeers(peers);
    for (size_t i = 0; i < peers.size(); ++i) {
        if (peers[i].state == ssFree) {
            End(*listeners[i]);
        } else {
            listeners[i]->slotOnline = peers[i].state == ssOnline;
        }
    }
}

// Runs at most every kHousekeepingMs. Slots are synced on a version change or at least every
// kSlotSyncMs, which also stores the listeners' next numbers.
void StreamServer::Housekeep(int64_t now) {
    acceptGate_.ResumeWhenDue(now);
    if (sender_.SlotVersion() != seenSlotVersion_ || now >= nextSlotSync_) {
        SyncSlots();
        nextSlotSync_ = now + kSlotSyncMs;
    }
    const int stalledMs = stalledListenerMs_;
    if (http_) {
        http_->Housekeep(now, {httpHeadTimeoutMs_, stalledMs, refusalLingerMs_});
    }
    // End only marks a record here; erasing waits for ReleaseEnded, so this loop over connections_
    // stays valid.
    for (auto& [id, owned] : connections_) {
        auto& connection = *owned;
        switch (connection.phase) {
            case Connection::Phase::kHandshake:
                // A passed deadline counts as a failed read, so the machine gives its result for a
                // timeout.
                if (now >= connection.login->machine.Deadline()) {
                    ApplyLoginStep(connection, connection.login->machine.ReadFailed(), now);
                }
                break;
            case Connection::Phase::kLinger:
                if (now >= connection.lingerUntil) {
                    End(connection);
                }
                break;
            case Connection::Phase::kListening:
                // A parked listener whose socket took queued bytes counts as making progress. With
                // stalledMs 10000 and lastProgress 1000, it is cancelled once now passes 11000.
                if (connection.parked &&
                    common::TookQueuedBytes(connection.socket.Fd(), connection.unsentBytes)) {
                    connection.lastProgress = now;
                }
                if (connection.parked && now - connection.lastProgress > stalledMs) {
                    Cancel(connection);
                }
                break;
            case Connection::Phase::kEnded:
                break;
        }
    }
}

// A write failure: the slot goes Offline for its buffer length.
void StreamServer::Cancel(Connection& connection) {
    // The true argument matches End's own call; Cancel adds its log line before ending.
    sender_.SetPeerOffline(connection.address, connection.port, true);
    sender_.LogConnect("Cancel: " +
                       TNetSender::AddressPortText(connection.address, connection.port));
    End(connection);
}

// An error escaped a handler: the slot goes Offline whatever its state.
void StreamServer::Fail(Connection& connection, const std::string& message) {
    // Logs only when SetPeerOffline returns true; any exception is swallowed so that the end
    // always happens.
    try {
        if (sender_.SetPeerOffline(connection.address, connection.port, false)) {
            sender_.OutLog(connection.addressText + ":" + message);
        }
        End(connection);
    } catch (...) {
        // Clean-up always finishes.
    }
}

// This system turns only an Online slot Offline here: a refused client's
// Banned slot keeps its full refusal time after the server has closed the
// refused connection.
void StreamServer::End(Connection& connection) {
    // Runs at most once per record. It undoes the phase's counts, and a listener's next number is
    // stored for a later login. Epoll forgets the descriptor before the socket closes, and the id
    // waits in ended_ for ReleaseEnded.
    if (connection.phase == Connection::Phase::kEnded) {
        return;
    }
    if (connection.phase == Connection::Phase::kHandshake) {
        handshakes_.erase(connection.handshakeEntry);
        handshakeCount_ = static_cast<int>(handshakes_.size());
    }
    if (connection.phase == Connection::Phase::kListening) {
        --listenerCount_;
        sender_.StoreNextSeq(connection.address, connection.port, connection.listener.NextSeq());
    }
    connection.phase = Connection::Phase::kEnded;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection.socket.Fd(), nullptr);
    connection.socket.Close();
    --connectionCount_;
    ended_.push_back(connection.id);
    try {
        // The LogConnect line is written only when SetPeerOffline returns false.
        if (!sender_.SetPeerOffline(connection.address, connection.port, true)) {
            sender_.LogConnect("Сторонний клиент отключен " + connection.peerText);
        }
        sender_.OutLog("Disconnect " + connection.addressText);
        if (connectionsChanged_) {
            connectionsChanged_();
        }
    } catch (...) {
        // Clean-up always finishes.
    }
}

// Replaces the whole mask; a mask of 0 still leaves EPOLLERR and EPOLLHUP reported.
void StreamServer::SetEvents(Connection& connection, uint32_t events) {
    epoll_event event{events, {.u64 = connection.id}};
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, connection.socket.Fd(), &event);
    connection.events = events;
}

// Frees the records ended during the round; their sockets were already closed in End. The HTTP
// port then frees its own.
void StreamServer::ReleaseEnded() {
    for (const uint64_t id : ended_) {
        connections_.erase(id);
    }
    ended_.clear();
    if (http_) {
        http_->ReleaseEnded();
    }
}

}  // namespace brivanta::server
