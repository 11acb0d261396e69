/*
 * Base of a network port hosted by a TReactor. Events for the listening key only note arrivals;
 * the port admits them in AdmitArrivals when the pass ends. Other keys go to the connection's
 * handler, guarded so that an escaped exception fails only that connection. Ended connections are
 * unwatched at once, but their records stay in connections_ until the pass ends. A single
 * housekeeping timer is re-armed at each pass end for deadline and stall checks. The
 * protocol-specific work is left to the virtual hooks.
 */
#include "server/net/ReactorPort.h"

#include <sys/socket.h>

#include <exception>

namespace brivanta::server {

namespace {

// One read of what a lingering peer still sends.
constexpr size_t kLingerReadSize = 4096;

}  // namespace

TReactorPort::TReactorPort(std::string name, TPortLogs logs, uint64_t firstId)
    : logs_(std::move(logs)), acceptGate_(std::move(name)), nextId_(firstId) {}

void TReactorPort::Join(TReactor& reactor) {
    reactor_ = &reactor;
    tag_ = reactor.Host(*this);
    refusals_.Attach(reactor, logs_.out);
}

int TReactorPort::OpenGate(const std::string& bindAddress, uint16_t port) {
    return acceptGate_.Open(*reactor_, tag_, kListenKey, bindAddress, port);
}

// Arrivals wait for the end of the pass, after the events of the
// connections already there (a new arrival may drop the oldest unfinished
// one, which must not be one whose bytes came in the same pass).
void TReactorPort::OnEvent(uint64_t key, uint32_t events, int64_t now) {
    // Only noted here, so that a new arrival cannot drop a connection before that connection's own
    // events in this pass are handled.
    if (key == kListenKey) {
        acceptGate_.NoteArrivals();
        return;
    }
    if (NoteOtherArrivals(key)) {
        return;
    }
    // A key with no record is ignored.
    if (const auto found = connections_.find(key); found != connections_.end()) {
        TPortConnection& connection = *found->second;
        Guarded(connection, [&] { HandleEvent(connection, events, now); });
    }
}

// Frees the records ended in the pass, and keeps the housekeeping timer
// armed: every kHousekeepingMs while a deadline, a parked connection or a
// listening socket is to be watched, else when the port asks.
void TReactorPort::OnPassEnd(int64_t now) {
    // Arrivals are admitted before the ended records are freed, while references from this pass
    // are still valid.
    AdmitArrivals(now);
    for (const uint64_t id : ended_) {
        connections_.erase(id);
    }
    ended_.clear();
    // This is the default. For example, at now 1000 the next housekeeping is due at 1020.
    std::optional<int64_t> at = now + kHousekeepingMs;
    if (!WatchesConnections() && !GatesWaiting()) {
        // With nothing to watch, the port picks the time itself; an empty result leaves the timer
        // unarmed.
        at = QuietHousekeeping(now);
    }
    if (at) {
        housekeeping_.ArmBy(*reactor_, *at, [this](int64_t due) { Housekeep(due); });
    }
}

bool TReactorPort::WatchesConnections() const {
    // Any connection beyond the admitted listeners, or any parked one, needs watching. For
    // example, 3 connections, 3 listeners and none parked give false.
    return static_cast<int>(connections_.size()) != ListenerTotal() || parkedCount_ > 0;
}

// Stopping: every connection ends as if closed by the peer. The reactor
// drops its timers.
void TReactorPort::OnStop() {
    for (auto& [id, connection] : connections_) {
        End(*connection);
    }
    connections_.clear();
    // The records are already gone, so the pending ids would point at nothing.
    ended_.clear();
    acceptGate_.ForgetArrivals();
    // The reactor drops its timers on stop, so the housekeeping and round timers are reset to
    // match.
    housekeeping_.Reset();
    rounds_.Reset();
    refusals_.OnStop();
    Stopped();
}

void TReactorPort::Housekeep(int64_t now) {
    acceptGate_.ResumeWhenDue(now);
    HousekeepPort(now);
    if (!WatchesConnections()) {
        return;
    }
    // stalledMs_ is read once, so every connection in this pass uses the same value even if the
    // owner's thread changes it meanwhile.
    const int stalledMs = stalledMs_;
    for (auto& [id, connection] : connections_) {
        HousekeepConnection(*connection, stalledMs, now);
    }
}

void TReactorPort::Take(TPortConnection& connection, common::TTcpSocket socket) {
    // Ids count up from firstId, so they never collide with the listening keys below it.
    connection.id = nextId_++;
    // The channel takes the descriptor before the socket is moved into the record.
    connection.channel = common::TByteChannel(socket.Fd());
    connection.socket = std::move(socket);
}

bool TReactorPort::Keep(std::unique_ptr<TPortConnection> owned) {
    TPortConnection& connection = *owned;
    // EPOLLIN matches the default connection.events, so the record and the epoll set agree from
    // the start.
    if (const int rc = reactor_->Watch(tag_, connection.id, connection.socket.Fd(), EPOLLIN);
        rc != 0) {
        OutLog(acceptGate_.Name() + ": " + common::SocketErrorText(rc));
        // Returning drops owned, which closes the socket along with the record.
        return false;
    }
    connections_.emplace(connection.id, std::move(owned));
    return true;
}

void TReactorPort::Guarded(TPortConnection& connection, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        Fail(connection, error.what());
    } catch (...) {
        Fail(connection, "unknown error");
    }
}

common::TTlsSession::Progress TReactorPort::StepTls(TPortConnection& connection) {
    auto* tls = connection.channel.Tls();
    const auto progress = tls->Handshake();
    if (progress == common::TTlsSession::Progress::kDone) {
        SetEvents(connection, EPOLLIN);
    } else if (progress == common::TTlsSession::Progress::kPending) {
        // EPOLLOUT is added only while the handshake needs to write. Rewatch is called only when
        // the mask changes, which saves a system call on each step.
        if (const uint32_t events = EPOLLIN | (tls->WantsWrite() ? EPOLLOUT : 0u);
            events != connection.events) {
            SetEvents(connection, events);
        }
    }
    return progress;
}

void TReactorPort::CloseWriteSide(TPortConnection& connection) {
    if (auto* tls = connection.channel.Tls()) {
        // The TLS close alert goes out before the TCP write side shuts, since nothing can be sent
        // after SHUT_WR.
        tls->Shutdown();
    }
    shutdown(connection.socket.Fd(), SHUT_WR);
}

void TReactorPort::ReadLinger(TPortConnection& connection) {
    char discarded[kLingerReadSize];
    // One read an event: a peer that keeps sending must not hold the loop.
    size_t got = 0;
    // What was read is not used. Only a nonzero result from Receive ends the connection.
    if (connection.channel.Receive(discarded, sizeof(discarded), got) != 0) {
        End(connection);
    }
}

void TReactorPort::WaitAfterWrite(TPortConnection& connection, bool socketFull) {
    if (socketFull) {
        SetParked(connection, true);
    }
    // A mask of 0 still reports errors and hangups, because epoll always reports those.
    if (const uint32_t events = socketFull ? EPOLLOUT : 0u; connection.events != events) {
        SetEvents(connection, events);
    }
}

void TReactorPort::OnWriteEvent(TPortConnection& connection, uint32_t events,
                                const std::function<void()>& failed,
                                const std::function<void()>& write) {
    // Errors and hangups are checked first, so a failed socket is never written.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        failed();
    } else if ((events & EPOLLOUT) != 0) {
        SetParked(connection, false);
        write();
        // Rounds are re-checked after the write, since unparking this connection may change when
        // the next round is due.
        rounds_.Recheck();
    }
}

bool TReactorPort::Stalled(TPortConnection& connection, int stalledMs, int64_t now) {
    if (connection.parked &&
        common::TookQueuedBytes(connection.socket.Fd(), connection.unsentBytes)) {
        connection.lastProgress = now;
    }
    return connection.parked && now - connection.lastProgress > stalledMs;
}

void TReactorPort::Unwatch(TPortConnection& connection) {
    // The descriptor is removed from epoll before it is closed, because it must still be open to
    // be removed.
    reactor_->Unwatch(connection.socket.Fd());
    connection.socket.Close();
    // The record stays until the pass ends, so references held by callers in this pass stay valid.
    ended_.push_back(connection.id);
}

void TReactorPort::SetParked(TPortConnection& connection, bool parked) {
    if (connection.parked != parked) {
        connection.parked = parked;
        // The count changes only on a real transition, so repeated calls never count a connection
        // twice.
        parkedCount_ += parked ? 1 : -1;
    }
}

void TReactorPort::SetEvents(TPortConnection& connection, uint32_t events) {
    // Rewatch's result is not checked; connection.events records the new mask either way.
    reactor_->Rewatch(tag_, connection.id, connection.socket.Fd(), events);
    connection.events = events;
}

void TReactorPort::OutLog(const std::string& text) const {
    // A log without a target function is skipped.
    if (logs_.out) {
        logs_.out(text);
    }
}

void TReactorPort::LogConnect(const std::string& text) const {
    if (logs_.connect) {
        logs_.connect(text);
    }
}

}  // namespace brivanta::server
