#include "server/net/ReactorPort.h"

#include <sys/socket.h>

#include <exception>

namespace brivanta::server {

namespace {

// One read of what a lingering peer still sends.
constexpr size_t kLingerReadSize = 4096;

}  // namespace

ReactorPort::ReactorPort(std::string name, PortLogs logs, uint64_t firstId)
    : logs_(std::move(logs)), acceptGate_(std::move(name)), nextId_(firstId) {}

void ReactorPort::Join(Reactor& reactor) {
    reactor_ = &reactor;
    tag_ = reactor.Host(*this);
    refusals_.Attach(reactor, logs_.out);
}

int ReactorPort::OpenGate(const std::string& bindAddress, uint16_t port) {
    return acceptGate_.Open(*reactor_, tag_, kListenKey, bindAddress, port);
}

// Arrivals wait for the end of the pass, after the events of the
// connections already there (a new arrival may drop the oldest unfinished
// one, which must not be one whose bytes came in the same pass).
void ReactorPort::OnEvent(uint64_t key, uint32_t events, int64_t now) {
    if (key == kListenKey) {
        acceptGate_.NoteArrivals();
        return;
    }
    if (NoteOtherArrivals(key)) {
        return;
    }
    if (const auto found = connections_.find(key); found != connections_.end()) {
        PortConnection& connection = *found->second;
        Guarded(connection, [&] { HandleEvent(connection, events, now); });
    }
}

// Frees the records ended in the pass, and keeps the housekeeping timer
// armed: every kHousekeepingMs while a deadline, a parked connection or a
// listening socket is to be watched, else when the port asks.
void ReactorPort::OnPassEnd(int64_t now) {
    AdmitArrivals(now);
    for (const uint64_t id : ended_) {
        connections_.erase(id);
    }
    ended_.clear();
    std::optional<int64_t> at = now + kHousekeepingMs;
    if (!WatchesConnections() && !GatesWaiting()) {
        at = QuietHousekeeping(now);
    }
    if (at) {
        housekeeping_.ArmBy(*reactor_, *at, [this](int64_t due) { Housekeep(due); });
    }
}

bool ReactorPort::WatchesConnections() const {
    return static_cast<int>(connections_.size()) != ListenerTotal() || parkedCount_ > 0;
}

// Stopping: every connection ends as if closed by the peer. The reactor
// drops its timers.
void ReactorPort::OnStop() {
    for (auto& [id, connection] : connections_) {
        End(*connection);
    }
    connections_.clear();
    ended_.clear();
    acceptGate_.ForgetArrivals();
    housekeeping_.Reset();
    rounds_.Reset();
    refusals_.OnStop();
    Stopped();
}

void ReactorPort::Housekeep(int64_t now) {
    acceptGate_.ResumeWhenDue(now);
    HousekeepPort(now);
    if (!WatchesConnections()) {
        return;
    }
    const int stalledMs = stalledMs_;
    for (auto& [id, connection] : connections_) {
        HousekeepConnection(*connection, stalledMs, now);
    }
}

void ReactorPort::Take(PortConnection& connection, common::TcpSocket socket) {
    connection.id = nextId_++;
    connection.channel = common::ByteChannel(socket.Fd());
    connection.socket = std::move(socket);
}

bool ReactorPort::Keep(std::unique_ptr<PortConnection> owned) {
    PortConnection& connection = *owned;
    if (const int rc = reactor_->Watch(tag_, connection.id, connection.socket.Fd(), EPOLLIN);
        rc != 0) {
        OutLog(acceptGate_.Name() + ": " + common::SocketErrorText(rc));
        return false;
    }
    connections_.emplace(connection.id, std::move(owned));
    return true;
}

void ReactorPort::Guarded(PortConnection& connection, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        Fail(connection, error.what());
    } catch (...) {
        Fail(connection, "unknown error");
    }
}

common::TlsSession::Progress ReactorPort::StepTls(PortConnection& connection) {
    auto* tls = connection.channel.Tls();
    const auto progress = tls->Handshake();
    if (progress == common::TlsSession::Progress::kDone) {
        SetEvents(connection, EPOLLIN);
    } else if (progress == common::TlsSession::Progress::kPending) {
        if (const uint32_t events = EPOLLIN | (tls->WantsWrite() ? EPOLLOUT : 0u);
            events != connection.events) {
            SetEvents(connection, events);
        }
    }
    return progress;
}

void ReactorPort::CloseWriteSide(PortConnection& connection) {
    if (auto* tls = connection.channel.Tls()) {
        tls->Shutdown();
    }
    shutdown(connection.socket.Fd(), SHUT_WR);
}

void ReactorPort::ReadLinger(PortConnection& connection) {
    char discarded[kLingerReadSize];
    // One read an event: a peer that keeps sending must not hold the loop.
    size_t got = 0;
    if (connection.channel.Receive(discarded, sizeof(discarded), got) != 0) {
        End(connection);
    }
}

void ReactorPort::WaitAfterWrite(PortConnection& connection, bool socketFull) {
    if (socketFull) {
        SetParked(connection, true);
    }
    if (const uint32_t events = socketFull ? EPOLLOUT : 0u; connection.events != events) {
        SetEvents(connection, events);
    }
}

void ReactorPort::OnWriteEvent(PortConnection& connection, uint32_t events,
                               const std::function<void()>& failed,
                               const std::function<void()>& write) {
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        failed();
    } else if ((events & EPOLLOUT) != 0) {
        SetParked(connection, false);
        write();
        rounds_.Recheck();
    }
}

bool ReactorPort::Stalled(PortConnection& connection, int stalledMs, int64_t now) {
    if (connection.parked &&
        common::TookQueuedBytes(connection.socket.Fd(), connection.unsentBytes)) {
        connection.lastProgress = now;
    }
    return connection.parked && now - connection.lastProgress > stalledMs;
}

void ReactorPort::Unwatch(PortConnection& connection) {
    reactor_->Unwatch(connection.socket.Fd());
    connection.socket.Close();
    ended_.push_back(connection.id);
}

void ReactorPort::SetParked(PortConnection& connection, bool parked) {
    if (connection.parked != parked) {
        connection.parked = parked;
        parkedCount_ += parked ? 1 : -1;
    }
}

void ReactorPort::SetEvents(PortConnection& connection, uint32_t events) {
    reactor_->Rewatch(tag_, connection.id, connection.socket.Fd(), events);
    connection.events = events;
}

void ReactorPort::OutLog(const std::string& text) const {
    if (logs_.out) {
        logs_.out(text);
    }
}

void ReactorPort::LogConnect(const std::string& text) const {
    if (logs_.connect) {
        logs_.connect(text);
    }
}

}  // namespace brivanta::server
