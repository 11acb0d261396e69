#include "server/net/StreamPort.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>

#include "common/TcpSocket.h"

namespace brivanta::server {

namespace {

constexpr uint64_t kListenKey = 0;
// How often deadlines are checked while connections are open.
constexpr int kHousekeepingMs = 20;
// How often the listeners' next numbers are copied into their slots.
constexpr int kSlotSyncMs = 1000;
// More than the longest client answer (12 + 255 + 4 bytes).
constexpr size_t kHandshakeReadSize = 512;
// A listener's send buffer: this many seconds of the stream, within bounds.
constexpr int64_t kSendBufferSeconds = 4;
constexpr int64_t kMinSendBuffer = 32 * 1024;
constexpr int64_t kMaxSendBuffer = 4 * 1024 * 1024;

// A TLS handshake must be done within this, as each read of the login.
constexpr int kTlsHandshakeMs = 10000;

// Whether the peer of a listener's connection is leaving or gone: it closed
// its end (a listener writes nothing after its login), or it has
// acknowledged nothing of what is on its way for boundMs.
bool PeerLeftOrSilent(int fd, int boundMs) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return false;
    }
    return info.tcpi_state == TCP_CLOSE_WAIT ||
           (info.tcpi_unacked > 0 && static_cast<int64_t>(info.tcpi_last_ack_recv) >= boundMs);
}

}  // namespace

struct StreamPort::Connection {
    enum class Phase { kHandshake, kLinger, kListening, kEnded };

    uint64_t id = 0;
    common::TcpSocket socket;     // non-blocking
    common::ByteChannel channel;  // the socket's bytes, or TLS over it
    common::NetAddress address;
    uint16_t port = 0;
    std::string addressText;  // dotted or IPv6, "" when the peer is unknown
    std::string peerText;     // address and port: "a.b.c.d:port", "[ipv6]:port"
    Phase phase = Phase::kHandshake;
    bool logsEnd = true;  // false for a refusal the refusal log only counts

    std::optional<ListenerRegistry::PeerLogin> login;  // begun once TLS, if any, is up
    int64_t tlsDeadline = 0;
    UnfinishedHandshakes::Entry handshakeEntry;
    int64_t lingerUntil = 0;

    StreamListener listener{protocol::kSeqNewest};
    bool slotOnline = true;
    bool parked = false;
    int bufferMs = 0;       // as announced at the login
    int64_t lastRound = 0;  // when it was last written
    int64_t lastProgress = 0;
    int unsentBytes = 0;  // in the socket's send queue when last looked at while parked
    uint32_t events = EPOLLIN;
};

StreamPort::StreamPort(StreamQueue& queue, ListenerRegistry& registry, PortLogs logs,
                       std::function<void()> connectionsChanged)
    : queue_(queue),
      registry_(registry),
      logs_(std::move(logs)),
      connectionsChanged_(std::move(connectionsChanged)) {}

StreamPort::~StreamPort() {
    registry_.SetWakeHook({});
    subscription_.Reset();
    Close();
}

// One wake-up for both: a block queued or the slot table changed. A block
// queued while no connection is open wakes nothing: there is no one to write
// it to, and a listener admitted later is served from its resume number.
void StreamPort::Attach(Reactor& reactor) {
    reactor_ = &reactor;
    tag_ = reactor.Host(*this);
    refusals_.Attach(reactor, logs_.out);
    takeOvers_.Attach(reactor, logs_.out);
    const Reactor::WakeId wake = reactor.AddWake([this](int64_t now) { ServeListeners(now); });
    registry_.SetWakeHook([&reactor, wake] { reactor.Wake(wake); });
    subscription_.Subscribe(queue_, [this, &reactor, wake] {
        if (connectionCount_ > 0) {
            reactor.Wake(wake);
        }
    });
}

int StreamPort::Open(const std::string& bindAddress, uint16_t port, int maxConnections) {
    maxConnections_ = maxConnections;
    return acceptGate_.Open(*reactor_, tag_, kListenKey, bindAddress, port);
}

void StreamPort::Close() {
    acceptGate_.Close();
}

// Arrivals wait for the end of the pass: the answers that came in the same
// pass are read first, so that a burst of new connections, each of which may
// drop the oldest handshake, cannot drop one whose answer is already here.
void StreamPort::OnEvent(uint64_t key, uint32_t events, int64_t now) {
    if (key == kListenKey) {
        acceptGate_.NoteArrivals();
        return;
    }
    const auto found = connections_.find(key);
    if (found != connections_.end() && found->second->phase != Connection::Phase::kEnded) {
        HandleEvent(*found->second, events, now);
    }
}

// Frees the records ended in the pass, and keeps the housekeeping timer
// armed: every kHousekeepingMs while a deadline or a parked listener is to
// be watched, else for the next copy of the listeners' numbers.
void StreamPort::OnPassEnd(int64_t now) {
    if (acceptGate_.Held() && MakeRoom(now)) {
        acceptGate_.Release();
    }
    acceptGate_.AdmitArrivals(
        now, [&] { return MakeRoom(now); }, [&](int fd) { Admit(fd, now); },
        [this](const std::string& text) { OutLog(text); });
    for (const uint64_t id : ended_) {
        connections_.erase(id);
    }
    ended_.clear();
    const bool watching = WatchesConnections() || acceptGate_.Paused() || acceptGate_.Held();
    if (!watching && connections_.empty()) {
        return;
    }
    const int64_t at =
        watching ? now + kHousekeepingMs : std::max(nextSlotSync_, now + kHousekeepingMs);
    housekeeping_.ArmBy(*reactor_, at, [this](int64_t due) { Housekeep(due); });
}

// Listeners that are written without waiting need no looking after; every
// other connection has a deadline or a stall to watch.
bool StreamPort::WatchesConnections() const {
    return static_cast<int>(connections_.size()) != listenerCount_ - parkedCount_;
}

// Stopping: every connection ends as if closed by the peer. The reactor
// drops its timers.
void StreamPort::OnStop() {
    for (auto& [id, connection] : connections_) {
        if (connection->phase != Connection::Phase::kEnded) {
            End(*connection);
        }
    }
    connections_.clear();
    ended_.clear();
    handshakes_.Clear();
    listenersByPeer_.clear();
    acceptGate_.ForgetArrivals();
    housekeeping_.Reset();
    rounds_.Reset();
    refusals_.OnStop();
    takeOvers_.OnStop();
}

void StreamPort::HandleEvent(Connection& connection, uint32_t events, int64_t now) {
    try {
        switch (connection.phase) {
            case Connection::Phase::kHandshake:
                handshakes_.Progressed(connection.handshakeEntry, now);
                if (connection.login) {
                    ReadHandshake(connection, now);
                } else {
                    StepTls(connection, now);
                }
                break;
            case Connection::Phase::kLinger:
                ReadLinger(connection);
                break;
            case Connection::Phase::kListening:
                if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
                    // A write that was waiting fails with the connection;
                    // an idle listener's connection simply ended.
                    if (connection.parked) {
                        Cancel(connection);
                    } else {
                        End(connection);
                    }
                } else if ((events & EPOLLOUT) != 0) {
                    SetParked(connection, false);
                    Serve(connection, now);
                    rounds_.Recheck();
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

void StreamPort::Admit(int fd, int64_t now) {
    common::TcpSocket socket(fd);
    const auto peer = socket.PeerEndpoint();
    const common::NetAddress address = peer ? peer->address : common::NetAddress{};
    if (const auto why = ArrivalRefusal(address, now)) {
        // Refused before any byte: the socket closes here.
        const std::string addressText = peer ? address.Text() : std::string();
        refusals_.Write(refusals_.Refuse(addressText, now), addressText + ": " + *why);
        return;
    }
    auto owned = std::make_unique<Connection>();
    auto& connection = *owned;
    connection.id = nextId_++;
    connection.socket = std::move(socket);
    connection.channel = common::ByteChannel(fd);
    if (peer) {
        connection.address = peer->address;
        connection.port = peer->port;
        connection.addressText = peer->address.Text();
        connection.peerText = peer->Text();
    } else {
        connection.peerText = ":0";
    }
    if (const int rc = connection.socket.SetDeadPeerTimeout(deadPeerTimeoutMs_); rc != 0) {
        OutLog(connection.peerText + ":" + common::SocketErrorText(rc));
    }

    if (const int rc = reactor_->Watch(tag_, connection.id, fd, EPOLLIN); rc != 0) {
        OutLog("Stream listener: " + common::SocketErrorText(rc));
        return;  // the socket closes with the record
    }
    connections_.emplace(connection.id, std::move(owned));
    ++connectionCount_;
    connection.handshakeEntry = handshakes_.Add(connection.id, connection.address, now);
    handshakeCount_ = handshakes_.Count();

    try {
        LogConnect("Connect..." + connection.peerText);
        if (tls_) {
            connection.channel.SetTls(common::TlsSession::Accept(tls_, fd));
            connection.tlsDeadline = now + kTlsHandshakeMs;
            StepTls(connection, now);
        } else {
            StartLogin(connection, now);
        }
    } catch (const std::exception& error) {
        Fail(connection, error.what());
    } catch (...) {
        Fail(connection, "unknown error");
    }
}

// The TLS handshake comes before the login: the greeting and every byte
// after it go encrypted. A failed handshake ends the connection without a
// ban, as a silent one does: it never reached the login.
void StreamPort::StepTls(Connection& connection, int64_t now) {
    auto* tls = connection.channel.Tls();
    switch (tls->Handshake()) {
        case common::TlsSession::Progress::kDone:
            SetEvents(connection, EPOLLIN);
            StartLogin(connection, now);
            break;
        case common::TlsSession::Progress::kPending:
            if (const uint32_t events = EPOLLIN | (tls->WantsWrite() ? EPOLLOUT : 0u);
                events != connection.events) {
                SetEvents(connection, events);
            }
            break;
        case common::TlsSession::Progress::kFailed:
            // "a.b.c.d: TLS handshake failed: <why>"
            EndUnfinished(connection, now, connection.addressText + ": " + tls->FailureText());
            break;
    }
}

void StreamPort::StartLogin(Connection& connection, int64_t now) {
    LoginMachine::Step first;
    connection.login.emplace(registry_.BeginLogin(connection.address, connection.port,
                                                  queue_.StreamParams(), now, first));
    ApplyLoginStep(connection, std::move(first), now);
}

// A full port refuses a listener at once; a refused address is refused
// before its TLS handshake, which would cost the server more than the
// refusal; an address with its unfinished handshakes at the bound is
// refused unless one of them stalled and gives way.
std::optional<std::string> StreamPort::ArrivalRefusal(const common::NetAddress& address,
                                                      int64_t now) {
    if (const int limit = maxConnections_; limit > 0 && listenerCount_ >= limit) {
        return "refused, all " + std::to_string(limit) + " listener places are taken";
    }
    if (tls_ && registry_.RefusalFor(address) != 0) {
        return "refused before the TLS handshake while the address is refused";
    }
    if (handshakes_.CountFrom(address) >= std::max(1, maxHandshakesPerAddress_.load()) &&
        !DropStalledHandshake(now, &address)) {
        return "refused, too many unfinished logins from the address";
    }
    return std::nullopt;
}

bool StreamPort::MakeRoom(int64_t now) {
    return handshakes_.Count() < std::max(1, maxHandshakes_.load()) ||
           DropStalledHandshake(now, nullptr);
}

// Closed without a refusal stored, so that a flood of silent connections
// cannot fill the table with bans.
bool StreamPort::DropStalledHandshake(int64_t now, const common::NetAddress* from) {
    const auto id = handshakes_.Stalled(now, handshakeStallMs_, from);
    if (!id) {
        return false;
    }
    Connection& connection = *connections_.at(*id);
    if (connection.login) {
        LogConnect("Falshe! rc=" + std::to_string(connection.login->machine.ReadFailureCode()) +
                   " - " + connection.peerText);
    }
    EndUnfinished(connection, now,
                  connection.addressText + ": unfinished login dropped for a new connection");
    return true;
}

void StreamPort::RemoveHandshake(Connection& connection) {
    handshakes_.Remove(connection.handshakeEntry);
    handshakeCount_ = handshakes_.Count();
}

// A connection that never reached a login result (its TLS handshake failed
// or ran out of time, or it made room for a new one) ends with its lines
// counted among the refusals, so that a flood writes bounded lines.
void StreamPort::EndUnfinished(Connection& connection, int64_t now, const std::string& why) {
    connection.logsEnd = refusals_.Refuse(connection.addressText, now);
    if (!why.empty()) {
        refusals_.Write(connection.logsEnd, why);
    }
    End(connection);
}

// Reads until nothing more has come: a TLS record may hold more than one
// read's worth, and what it holds raises no further event.
void StreamPort::ReadHandshake(Connection& connection, int64_t now) {
    uint8_t buffer[kHandshakeReadSize];
    while (connection.phase == Connection::Phase::kHandshake) {
        size_t got = 0;
        if (connection.channel.Receive(buffer, sizeof(buffer), got) != 0) {
            ApplyLoginStep(connection, connection.login->machine.ReadFailed(), now);
            return;
        }
        if (got == 0) {
            return;
        }
        ApplyLoginStep(connection,
                       connection.login->machine.Feed(protocol::ByteView(buffer, got), now), now);
    }
}

// The handshake's writes are small and come first on a fresh connection, so
// they fit its send buffer (several kilobytes at the least): a write that
// does not go out at once has failed.
void StreamPort::ApplyLoginStep(Connection& connection, LoginMachine::Step step, int64_t now) {
    auto& machine = connection.login->machine;
    if (!step.result) {
        if (!step.toSend.empty() &&
            !connection.channel.SendNow(step.toSend.data(), step.toSend.size())) {
            step = machine.SendFailed();
            FinishLogin(connection, *step.result, false, now);
        }
        return;
    }
    // A result message's failure is ignored: the refusal stands.
    const bool messageSent = !step.toSend.empty() &&
                             connection.channel.SendNow(step.toSend.data(), step.toSend.size()) &&
                             step.result->code != protocol::lrHelloRead;
    FinishLogin(connection, *step.result, messageSent, now);
}

void StreamPort::FinishLogin(Connection& connection, const LoginMachine::Result& result,
                             bool messageSent, int64_t now) {
    RemoveHandshake(connection);
    connection.phase = Connection::Phase::kLinger;  // out of the handshake count from here on
    const TClientSlot record = connection.login->record;
    connection.login.reset();
    const auto outcome = registry_.EndLogin(
        record, result, [&](uint16_t port) { return MayTakeOver(connection.address, port, now); });
    const uint8_t code = outcome.code;
    // A refusal's lines (this one and its Disconnect), and a takeover's (this
    // login's and the Disconnect of the place's listener), are thinned.
    if (code != protocol::lrAdmitted) {
        connection.logsEnd = refusals_.Refuse(connection.addressText, now);
    } else if (outcome.takenOver) {
        connection.logsEnd = takeOvers_.Refuse(connection.addressText, now);
        EndTakenOver(connection.address, *outcome.takenOver, connection.logsEnd);
    } else {
        connection.logsEnd = true;
    }
    // The login's own line comes before anything that ends the connection.
    if (const auto line =
            ListenerRegistry::LoginLogLine(code, result.restore, connection.addressText);
        !line.empty() && connection.logsEnd) {
        OutLog(line);
    }
    if (code != protocol::lrAdmitted) {
        LogConnect("Falshe! rc=" + std::to_string(code) + " - " + connection.peerText);
        Refused(connection, messageSent, now);
    } else {
        LogConnect("Start " + connection.peerText);
        Admitted(connection, result, now);
    }
    ConnectionsChanged();
    if (connection.phase == Connection::Phase::kListening) {
        Serve(connection, now);
    }
}

void StreamPort::Refused(Connection& connection, bool messageSent, int64_t now) {
    if (messageSent) {
        // The answer was read only up to its fault; the rest must not turn
        // the close into a reset that could take the message with it.
        if (auto* tls = connection.channel.Tls()) {
            tls->Shutdown();
        }
        shutdown(connection.socket.Fd(), SHUT_WR);
        connection.phase = Connection::Phase::kLinger;
        connection.lingerUntil = now + refusalLingerMs_;
    } else {
        End(connection);
    }
}

void StreamPort::Admitted(Connection& connection, const LoginMachine::Result& result, int64_t now) {
    connection.phase = Connection::Phase::kListening;
    connection.listener = StreamListener(result.nextSeq);
    connection.bufferMs = result.bufferLength;
    rounds_.Recheck();
    connection.lastProgress = now;
    BoundSendBuffer(connection);
    ++listenerCount_;
    listenersByPeer_[common::NetEndpoint{connection.address, connection.port}] = &connection;
    SetEvents(connection, 0);
}

// Asked under the registry's lock for each Online place of the address: a
// place with no listener of this port here holds no one.
bool StreamPort::MayTakeOver(const common::NetAddress& address, uint16_t port, int64_t now) const {
    const auto found = listenersByPeer_.find(common::NetEndpoint{address, port});
    return found == listenersByPeer_.end() || StoppedReading(*found->second, now);
}

// A listener whose socket is full and has taken nothing for the bound, whose
// peer closed its end (the client reconnecting of its own accord), or whose
// peer has acknowledged nothing of what is on its way for the bound (a peer
// gone without a word, whose socket is not full yet).
bool StreamPort::StoppedReading(const Connection& connection, int64_t now) const {
    const int bound = takeOverAfterMs_;
    if (connection.parked && now - connection.lastProgress >= bound) {
        return true;
    }
    return PeerLeftOrSilent(connection.socket.Fd(), bound);
}

// The listener whose place a login took ends now, rather than at the next
// look at the slots.
void StreamPort::EndTakenOver(const common::NetAddress& address, uint16_t port, bool logsEnd) {
    const auto found = listenersByPeer_.find(common::NetEndpoint{address, port});
    if (found != listenersByPeer_.end()) {
        found->second->logsEnd = logsEnd;
        End(*found->second);
    }
}

// A socket's send buffer grows by itself to megabytes, which at the rate of
// a stream is minutes of audio that a peer that stopped reading seems to
// take. Bounded to a few seconds of the stream, the buffer fills soon after
// the peer stops and the stall shows.
void StreamPort::BoundSendBuffer(Connection& connection) {
    const int64_t bytesPerSecond = queue_.StreamParams().format.nAvgBytesPerSec;
    const int bytes = static_cast<int>(
        std::clamp<int64_t>(bytesPerSecond * kSendBufferSeconds, kMinSendBuffer, kMaxSendBuffer));
    if (setsockopt(connection.socket.Fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        OutLog(connection.peerText + ":" + common::SocketErrorText(errno));
    }
}

void StreamPort::ReadLinger(Connection& connection) {
    char discarded[4096];
    // One read an event: a peer that keeps sending must not hold the loop.
    size_t got = 0;
    if (connection.channel.Receive(discarded, sizeof(discarded), got) != 0) {
        End(connection);
    }
}

// Writes the listeners whose round is due; the others' rounds bring a
// pass again when the first of them falls due.
void StreamPort::ServeListeners(int64_t now) {
    if (registry_.SlotVersion() != seenSlotVersion_) {
        SyncSlots();
        rounds_.Recheck();
    }
    if (rounds_.NoneDue(listenerCount_, now)) {
        return;
    }
    rounds_.BeginPass(listenerCount_);
    for (auto& [id, connection] : connections_) {
        if (connection->phase == Connection::Phase::kListening && !connection->parked &&
            rounds_.Due(connection->lastRound, connection->bufferMs, now)) {
            Serve(*connection, now);
        }
    }
    rounds_.EndPass(*reactor_, [this](int64_t due) { ServeListeners(due); });
}

void StreamPort::Serve(Connection& connection, int64_t now) {
    if (!connection.slotOnline || connection.phase != Connection::Phase::kListening) {
        return;
    }
    connection.lastRound = now;
    bool progressed = false;
    const uint64_t sentBefore = connection.listener.BytesSent();
    const auto outcome = connection.listener.WritePending(queue_, connection.channel, progressed);
    bytesSent_ += connection.listener.BytesSent() - sentBefore;
    if (progressed || outcome == StreamListener::Outcome::kUpToDate) {
        connection.lastProgress = now;
    }
    switch (outcome) {
        case StreamListener::Outcome::kUpToDate:
            if (connection.events != 0) {
                SetEvents(connection, 0);
            }
            break;
        case StreamListener::Outcome::kParked:
            SetParked(connection, true);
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
void StreamPort::SyncSlots() {
    std::vector<ListenerRegistry::PeerSync> peers;
    std::vector<Connection*> listeners;
    for (auto& [id, connection] : connections_) {
        if (connection->phase == Connection::Phase::kListening) {
            peers.push_back(
                {connection->address, connection->port, connection->listener.NextSeq(), ssFree});
            listeners.push_back(connection.get());
        }
    }
    seenSlotVersion_ = registry_.SyncPeers(peers);
    for (size_t i = 0; i < peers.size(); ++i) {
        if (peers[i].state == ssFree) {
            End(*listeners[i]);
        } else {
            listeners[i]->slotOnline = peers[i].state == ssOnline;
        }
    }
}

void StreamPort::Housekeep(int64_t now) {
    acceptGate_.ResumeWhenDue(now);
    if (registry_.SlotVersion() != seenSlotVersion_ || now >= nextSlotSync_) {
        SyncSlots();
        nextSlotSync_ = now + kSlotSyncMs;
    }
    if (!WatchesConnections()) {
        return;
    }
    const int stalledMs = stalledListenerMs_;
    for (auto& [id, connection] : connections_) {
        HousekeepConnection(*connection, stalledMs, now);
    }
}

void StreamPort::HousekeepConnection(Connection& connection, int stalledMs, int64_t now) {
    switch (connection.phase) {
        case Connection::Phase::kHandshake:
            if (!connection.login) {
                if (now >= connection.tlsDeadline) {
                    EndUnfinished(connection, now);
                }
            } else if (now >= connection.login->machine.Deadline()) {
                ApplyLoginStep(connection, connection.login->machine.ReadFailed(), now);
            }
            break;
        case Connection::Phase::kLinger:
            if (now >= connection.lingerUntil) {
                End(connection);
            }
            break;
        case Connection::Phase::kListening:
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

// A write failure: the slot goes Offline for its buffer length.
void StreamPort::Cancel(Connection& connection) {
    registry_.SetPeerOffline(connection.address, connection.port, true);
    LogConnect("Cancel: " + ListenerRegistry::AddressPortText(connection.address, connection.port));
    End(connection);
}

// An error escaped a handler: the slot goes Offline whatever its state.
void StreamPort::Fail(Connection& connection, const std::string& message) {
    try {
        if (registry_.SetPeerOffline(connection.address, connection.port, false)) {
            OutLog(connection.addressText + ":" + message);
        }
        End(connection);
    } catch (...) {
        // Clean-up always finishes.
    }
}

// This system turns only an Online slot Offline here: a refused client's
// Banned slot keeps its full refusal time after the server has closed the
// refused connection.
void StreamPort::End(Connection& connection) {
    if (connection.phase == Connection::Phase::kEnded) {
        return;
    }
    if (connection.phase == Connection::Phase::kHandshake) {
        RemoveHandshake(connection);
    }
    if (connection.phase == Connection::Phase::kListening) {
        SetParked(connection, false);
        --listenerCount_;
        listenersByPeer_.erase(common::NetEndpoint{connection.address, connection.port});
        registry_.StoreNextSeq(connection.address, connection.port, connection.listener.NextSeq());
    }
    connection.phase = Connection::Phase::kEnded;
    reactor_->Unwatch(connection.socket.Fd());
    connection.socket.Close();
    --connectionCount_;
    ended_.push_back(connection.id);
    try {
        if (!registry_.SetPeerOffline(connection.address, connection.port, true)) {
            LogConnect("Сторонний клиент отключен " + connection.peerText);
        }
        if (connection.logsEnd) {
            OutLog("Disconnect " + connection.addressText);
        }
        ConnectionsChanged();
    } catch (...) {
        // Clean-up always finishes.
    }
}

void StreamPort::SetParked(Connection& connection, bool parked) {
    if (connection.parked != parked) {
        connection.parked = parked;
        parkedCount_ += parked ? 1 : -1;
    }
}

void StreamPort::SetEvents(Connection& connection, uint32_t events) {
    reactor_->Rewatch(tag_, connection.id, connection.socket.Fd(), events);
    connection.events = events;
}

void StreamPort::OutLog(const std::string& text) const {
    if (logs_.out) {
        logs_.out(text);
    }
}

void StreamPort::LogConnect(const std::string& text) const {
    if (logs_.connect) {
        logs_.connect(text);
    }
}

void StreamPort::ConnectionsChanged() const {
    if (connectionsChanged_) {
        connectionsChanged_();
    }
}

}  // namespace brivanta::server
