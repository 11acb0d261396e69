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

struct TStreamPort::Connection : TPortConnection {
    enum class Phase { kHandshake, kLinger, kListening, kEnded };

    // Its end is logged unless a refusal the refusal log only counts.
    Connection() { logsEnd = true; }

    Phase phase = Phase::kHandshake;

    std::optional<TListenerRegistry::PeerLogin> login;  // begun once TLS, if any, is up
    int64_t tlsDeadline = 0;
    TUnfinishedHandshakes::Entry handshakeEntry;
    int64_t lingerUntil = 0;

    TStreamListener listener{protocol::kSeqNewest};
    bool slotOnline = true;
    int bufferMs = 0;  // as announced at the login
};

TStreamPort::Connection& TStreamPort::Of(TPortConnection& connection) {
    return static_cast<Connection&>(connection);
}

TStreamPort::TStreamPort(TStreamQueue& queue, TListenerRegistry& registry, TPortLogs logs,
                         std::function<void()> connectionsChanged)
    : TReactorPort("Stream listener", std::move(logs), 1),
      queue_(queue),
      registry_(registry),
      connectionsChanged_(std::move(connectionsChanged)) {}

TStreamPort::~TStreamPort() {
    registry_.SetWakeHook({});
    subscription_.Reset();
    Close();
}

// One wake-up for both: a block queued or the slot table changed. A block
// queued while no connection is open wakes nothing: there is no one to write
// it to, and a listener admitted later is served from its resume number.
void TStreamPort::Attach(TReactor& reactor) {
    Join(reactor);
    takeOvers_.Attach(reactor, logs_.out);
    const TReactor::WakeId wake = reactor.AddWake([this](int64_t now) { ServeListeners(now); });
    registry_.SetWakeHook([&reactor, wake] { reactor.Wake(wake); });
    subscription_.Subscribe(queue_, [this, &reactor, wake] {
        if (connectionCount_ > 0) {
            reactor.Wake(wake);
        }
    });
}

int TStreamPort::Open(const std::string& bindAddress, uint16_t port, int maxConnections) {
    maxConnections_ = maxConnections;
    return OpenGate(bindAddress, port);
}

void TStreamPort::Close() {
    acceptGate_.Close();
}

// Arrivals are taken while the unfinished handshakes leave room; the
// listening socket is held while they do not.
void TStreamPort::AdmitArrivals(int64_t now) {
    if (acceptGate_.Held() && MakeRoom(now)) {
        acceptGate_.Release();
    }
    acceptGate_.AdmitArrivals(
        now, [&] { return MakeRoom(now); }, [&](int fd) { Admit(fd, now); },
        [this](const std::string& text) { OutLog(text); });
}

// While no deadline or parked listener is to be watched, the housekeeping
// comes for the next copy of the listeners' numbers.
std::optional<int64_t> TStreamPort::QuietHousekeeping(int64_t now) const {
    if (connections_.empty()) {
        return std::nullopt;
    }
    return std::max(nextSlotSync_, now + kHousekeepingMs);
}

void TStreamPort::Stopped() {
    handshakes_.Clear();
    listenersByPeer_.clear();
    takeOvers_.OnStop();
}

void TStreamPort::HandleEvent(TPortConnection& base, uint32_t events, int64_t now) {
    Connection& connection = Of(base);
    switch (connection.phase) {
        case Connection::Phase::kHandshake:
            handshakes_.Progressed(connection.handshakeEntry, now);
            if (connection.login) {
                ReadHandshake(connection, now);
            } else {
                StepHandshake(connection, now);
            }
            break;
        case Connection::Phase::kLinger:
            ReadLinger(connection);
            break;
        case Connection::Phase::kListening:
            // A write that was waiting fails with the connection; an idle
            // listener's connection simply ended.
            OnWriteEvent(
                connection, events,
                [&] { connection.parked ? Cancel(connection) : End(connection); },
                [&] { Serve(connection, now); });
            break;
        case Connection::Phase::kEnded:
            break;
    }
}

void TStreamPort::Admit(int fd, int64_t now) {
    common::TTcpSocket socket(fd);
    const auto peer = socket.PeerEndpoint();
    const common::TNetAddress address = peer ? peer->address : common::TNetAddress{};
    if (const auto why = ArrivalRefusal(address, now)) {
        // Refused before any byte: the socket closes here.
        const std::string addressText = peer ? address.Text() : std::string();
        refusals_.Write(refusals_.Refuse(addressText, now), addressText + ": " + *why);
        return;
    }
    auto owned = std::make_unique<Connection>();
    auto& connection = *owned;
    Take(connection, std::move(socket));
    connection.TakePeer(peer);
    if (!peer) {
        connection.peerText = ":0";
    }
    if (const int rc = connection.socket.SetDeadPeerTimeout(deadPeerTimeoutMs_); rc != 0) {
        OutLog(connection.peerText + ":" + common::SocketErrorText(rc));
    }
    if (!Keep(std::move(owned))) {
        return;
    }
    ++connectionCount_;
    connection.handshakeEntry = handshakes_.Add(connection.id, connection.address, now);
    handshakeCount_ = handshakes_.Count();

    Guarded(connection, [&] {
        LogConnect("Connect..." + connection.peerText);
        if (tls_) {
            connection.channel.SetTls(common::TTlsSession::Accept(tls_, fd));
            connection.tlsDeadline = now + kTlsHandshakeMs;
            StepHandshake(connection, now);
        } else {
            StartLogin(connection, now);
        }
    });
}

// The TLS handshake comes before the login: the greeting and every byte
// after it go encrypted. A failed handshake ends the connection without a
// ban, as a silent one does: it never reached the login.
void TStreamPort::StepHandshake(Connection& connection, int64_t now) {
    switch (StepTls(connection)) {
        case common::TTlsSession::Progress::kDone:
            StartLogin(connection, now);
            break;
        case common::TTlsSession::Progress::kPending:
            break;
        case common::TTlsSession::Progress::kFailed:
            // "a.b.c.d: TLS handshake failed: <why>"
            EndUnfinished(connection, now,
                          connection.addressText + ": " + connection.channel.Tls()->FailureText());
            break;
    }
}

void TStreamPort::StartLogin(Connection& connection, int64_t now) {
    TLoginMachine::Step first;
    connection.login.emplace(registry_.BeginLogin(connection.address, connection.port,
                                                  queue_.StreamParams(), now, first));
    ApplyLoginStep(connection, std::move(first), now);
}

// A full port refuses a listener at once; a refused address is refused
// before its TLS handshake, which would cost the server more than the
// refusal; an address with its unfinished handshakes at the bound is
// refused unless one of them stalled and gives way.
std::optional<std::string> TStreamPort::ArrivalRefusal(const common::TNetAddress& address,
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

bool TStreamPort::MakeRoom(int64_t now) {
    return handshakes_.Count() < std::max(1, maxHandshakes_.load()) ||
           DropStalledHandshake(now, nullptr);
}

// Closed without a refusal stored, so that a flood of silent connections
// cannot fill the table with bans.
bool TStreamPort::DropStalledHandshake(int64_t now, const common::TNetAddress* from) {
    const auto id = handshakes_.Stalled(now, handshakeStallMs_, from);
    if (!id) {
        return false;
    }
    Connection& connection = Of(*connections_.at(*id));
    if (connection.login) {
        LogConnect("Falshe! rc=" + std::to_string(connection.login->machine.ReadFailureCode()) +
                   " - " + connection.peerText);
    }
    EndUnfinished(connection, now,
                  connection.addressText + ": unfinished login dropped for a new connection");
    return true;
}

void TStreamPort::RemoveHandshake(Connection& connection) {
    handshakes_.Remove(connection.handshakeEntry);
    handshakeCount_ = handshakes_.Count();
}

// A connection that never reached a login result (its TLS handshake failed
// or ran out of time, or it made room for a new one) ends with its lines
// counted among the refusals, so that a flood writes bounded lines.
void TStreamPort::EndUnfinished(Connection& connection, int64_t now, const std::string& why) {
    connection.logsEnd = refusals_.Refuse(connection.addressText, now);
    if (!why.empty()) {
        refusals_.Write(connection.logsEnd, why);
    }
    End(connection);
}

// Reads until nothing more has come: a TLS record may hold more than one
// read's worth, and what it holds raises no further event.
void TStreamPort::ReadHandshake(Connection& connection, int64_t now) {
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
void TStreamPort::ApplyLoginStep(Connection& connection, TLoginMachine::Step step, int64_t now) {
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

void TStreamPort::FinishLogin(Connection& connection, const TLoginMachine::Result& result,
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
            TListenerRegistry::LoginLogLine(code, result.restore, connection.addressText);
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

void TStreamPort::Refused(Connection& connection, bool messageSent, int64_t now) {
    if (messageSent) {
        // The answer was read only up to its fault; the rest must not turn
        // the close into a reset that could take the message with it.
        CloseWriteSide(connection);
        connection.phase = Connection::Phase::kLinger;
        connection.lingerUntil = now + refusalLingerMs_;
    } else {
        End(connection);
    }
}

void TStreamPort::Admitted(Connection& connection, const TLoginMachine::Result& result,
                           int64_t now) {
    connection.phase = Connection::Phase::kListening;
    connection.listener = TStreamListener(result.nextSeq);
    connection.bufferMs = result.bufferLength;
    rounds_.Recheck();
    connection.lastProgress = now;
    BoundSendBuffer(connection);
    ++listenerCount_;
    listenersByPeer_[common::TNetEndpoint{connection.address, connection.port}] = &connection;
    SetEvents(connection, 0);
}

// Asked under the registry's lock for each Online place of the address: a
// place with no listener of this port here holds no one.
bool TStreamPort::MayTakeOver(const common::TNetAddress& address, uint16_t port,
                              int64_t now) const {
    const auto found = listenersByPeer_.find(common::TNetEndpoint{address, port});
    return found == listenersByPeer_.end() || StoppedReading(*found->second, now);
}

// A listener whose socket is full and has taken nothing for the bound, whose
// peer closed its end (the client reconnecting of its own accord), or whose
// peer has acknowledged nothing of what is on its way for the bound (a peer
// gone without a word, whose socket is not full yet).
bool TStreamPort::StoppedReading(const Connection& connection, int64_t now) const {
    const int bound = takeOverAfterMs_;
    if (connection.parked && now - connection.lastProgress >= bound) {
        return true;
    }
    return PeerLeftOrSilent(connection.socket.Fd(), bound);
}

// The listener whose place a login took ends now, rather than at the next
// look at the slots.
void TStreamPort::EndTakenOver(const common::TNetAddress& address, uint16_t port, bool logsEnd) {
    const auto found = listenersByPeer_.find(common::TNetEndpoint{address, port});
    if (found != listenersByPeer_.end()) {
        found->second->logsEnd = logsEnd;
        End(*found->second);
    }
}

// A socket's send buffer grows by itself to megabytes, which at the rate of
// a stream is minutes of audio that a peer that stopped reading seems to
// take. Bounded to a few seconds of the stream, the buffer fills soon after
// the peer stops and the stall shows.
void TStreamPort::BoundSendBuffer(Connection& connection) {
    const int64_t bytesPerSecond = queue_.StreamParams().format.nAvgBytesPerSec;
    const int bytes = static_cast<int>(
        std::clamp<int64_t>(bytesPerSecond * kSendBufferSeconds, kMinSendBuffer, kMaxSendBuffer));
    if (setsockopt(connection.socket.Fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        OutLog(connection.peerText + ":" + common::SocketErrorText(errno));
    }
}

// Writes the listeners whose round is due; the others' rounds bring a
// pass again when the first of them falls due.
void TStreamPort::ServeListeners(int64_t now) {
    if (registry_.SlotVersion() != seenSlotVersion_) {
        SyncSlots();
        rounds_.Recheck();
    }
    if (rounds_.NoneDue(listenerCount_, now)) {
        return;
    }
    rounds_.BeginPass(listenerCount_);
    for (auto& [id, entry] : connections_) {
        Connection& connection = Of(*entry);
        if (connection.phase == Connection::Phase::kListening && !connection.parked &&
            rounds_.Due(connection.lastRound, connection.bufferMs, now)) {
            Serve(connection, now);
        }
    }
    rounds_.EndPass(*reactor_, [this](int64_t due) { ServeListeners(due); });
}

void TStreamPort::Serve(Connection& connection, int64_t now) {
    if (!connection.slotOnline || connection.phase != Connection::Phase::kListening) {
        return;
    }
    connection.lastRound = now;
    bool progressed = false;
    const uint64_t sentBefore = connection.listener.BytesSent();
    const auto outcome = connection.listener.WritePending(queue_, connection.channel, progressed);
    bytesSent_ += connection.listener.BytesSent() - sentBefore;
    if (progressed || outcome == TStreamListener::Outcome::kUpToDate) {
        connection.lastProgress = now;
    }
    if (outcome == TStreamListener::Outcome::kFailed) {
        Cancel(connection);
    } else {
        WaitAfterWrite(connection, outcome == TStreamListener::Outcome::kParked);
    }
}

// Looks every listener's slot up again after the table changed: a listener
// whose slot is gone (taken over, cleared, table shrunk) is closed; one whose
// slot is not Online is not served. Also stores the listeners' next numbers.
void TStreamPort::SyncSlots() {
    std::vector<TListenerRegistry::PeerSync> peers;
    std::vector<Connection*> listeners;
    for (auto& [id, entry] : connections_) {
        Connection& connection = Of(*entry);
        if (connection.phase == Connection::Phase::kListening) {
            peers.push_back(
                {connection.address, connection.port, connection.listener.NextSeq(), ssFree});
            listeners.push_back(&connection);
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

void TStreamPort::HousekeepPort(int64_t now) {
    if (registry_.SlotVersion() != seenSlotVersion_ || now >= nextSlotSync_) {
        SyncSlots();
        nextSlotSync_ = now + kSlotSyncMs;
    }
}

void TStreamPort::HousekeepConnection(TPortConnection& base, int stalledMs, int64_t now) {
    Connection& connection = Of(base);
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
            if (Stalled(connection, stalledMs, now)) {
                Cancel(connection);
            }
            break;
        case Connection::Phase::kEnded:
            break;
    }
}

void TStreamPort::Cancel(Connection& connection) {
    registry_.SetPeerOffline(connection.address, connection.port, true);
    LogConnect("Cancel: " +
               TListenerRegistry::AddressPortText(connection.address, connection.port));
    End(connection);
}

void TStreamPort::Fail(TPortConnection& base, const std::string& message) {
    Connection& connection = Of(base);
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
void TStreamPort::End(TPortConnection& base) {
    Connection& connection = Of(base);
    if (connection.phase == Connection::Phase::kEnded) {
        return;
    }
    if (connection.phase == Connection::Phase::kHandshake) {
        RemoveHandshake(connection);
    }
    if (connection.phase == Connection::Phase::kListening) {
        SetParked(connection, false);
        --listenerCount_;
        listenersByPeer_.erase(common::TNetEndpoint{connection.address, connection.port});
        registry_.StoreNextSeq(connection.address, connection.port, connection.listener.NextSeq());
    }
    connection.phase = Connection::Phase::kEnded;
    Unwatch(connection);
    --connectionCount_;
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

void TStreamPort::ConnectionsChanged() const {
    if (connectionsChanged_) {
        connectionsChanged_();
    }
}

}  // namespace brivanta::server
