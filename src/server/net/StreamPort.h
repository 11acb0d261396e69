#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/net/ListenerRegistry.h"
#include "server/net/LogFunction.h"
#include "server/net/PortRefusalLog.h"
#include "server/net/Reactor.h"
#include "server/net/ReactorPort.h"
#include "server/net/StreamListener.h"
#include "server/net/UnfinishedHandshakes.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// The stream port: its listening socket and every stream connection
// (non-blocking), hosted by a reactor. Runs each login as a state machine
// with a deadline per read (the registry decides), and writes the queued
// blocks to the admitted listeners when a block is queued or a socket can
// take more.
//
// Its listening socket, connections, housekeeping and write rounds are
// those of every TReactorPort; what is its own is the login.
//
// Threads: the constructor, Attach, Open, Close and the setters belong to
// the owner's thread (Open and Close while the reactor is stopped); the
// setters may be called at any time. Everything else runs on the reactor's
// thread, and so do the logs and connectionsChanged. The counters marked
// "any thread" are atomics.
//
// Ownership: holds references to the queue (whose appends it subscribes to)
// and the registry (whose wake hook it sets); both must outlive it. The
// reactor that hosts it must be stopped before it goes.
class TStreamPort : public TReactorPort {
  public:
    // connectionsChanged: asks the next work tick to refresh the connections view.
    TStreamPort(TStreamQueue& queue, TListenerRegistry& registry, TPortLogs logs,
                std::function<void()> connectionsChanged = {});
    ~TStreamPort() override;
    TStreamPort(const TStreamPort&) = delete;
    TStreamPort& operator=(const TStreamPort&) = delete;

    // Once, before the reactor first starts: joins it.
    void Attach(TReactor& reactor);
    // Listens on bindAddress:port; 0 or an errno value.
    int Open(const std::string& bindAddress, uint16_t port, int maxConnections);
    // After the reactor stopped: closes the listening socket.
    void Close();

    // A listener that vanishes or stops acknowledging is dropped by the
    // system after about this long (applies to connections that arrive afterwards).
    static constexpr int kDeadPeerTimeoutMs = 10000;
    void SetDeadPeerTimeout(int ms) { deadPeerTimeoutMs_ = ms; }
    // After a login-result message the server reads and drops what the client
    // still sends until it closes, at most this long, so that the message is
    // not lost to a reset.
    static constexpr int kRefusalLingerMs = 2000;
    void SetRefusalLinger(int ms) { refusalLingerMs_ = ms; }
    // Unfinished handshakes are counted apart from admitted listeners: at
    // this many, new connections wait in the system's queue until one ends,
    // or until one has made no progress for the stall time; then that one
    // gives way, from the address with the most unfinished first.
    static constexpr int kMaxHandshakes = 128;
    void SetMaxHandshakes(int limit) { maxHandshakes_ = limit; }
    // The stall time: the peer sent nothing for this long.
    static constexpr int kHandshakeStallMs = 250;
    void SetHandshakeStall(int ms) { handshakeStallMs_ = ms; }
    // One address may have this many unfinished handshakes; a new one beyond
    // them takes the place of its own stalled one, or is refused.
    static constexpr int kMaxHandshakesPerAddress = 8;
    void SetMaxHandshakesPerAddress(int limit) { maxHandshakesPerAddress_ = limit; }
    // A login takes over the place of a listener of its address only once
    // that listener has taken no byte (or acknowledged none) for this long:
    // the same listener coming back. Listeners still reading behind one
    // address (a NAT) each keep their own place; one that closed its end
    // gives its place up at once.
    static constexpr int kTakeOverAfterMs = 2000;
    void SetTakeOverAfter(int ms) { takeOverAfterMs_ = ms; }
    // Admitted listeners beyond the limit are refused on arrival; 0 = no limit.
    void SetMaxConnections(int limit) { maxConnections_ = limit; }

    // Any thread. Every open stream connection: handshakes, listeners and
    // refusals lingering.
    int ConnectionCount() const { return connectionCount_; }
    int HandshakeCount() const { return handshakeCount_; }
    // Reactor thread: for the status reports.
    int ListenerCount() const { return listenerCount_; }

  private:
    struct Connection;
    static Connection& Of(TPortConnection& connection);

    void AdmitArrivals(int64_t now) override;
    std::optional<int64_t> QuietHousekeeping(int64_t now) const override;
    void HousekeepPort(int64_t now) override;
    void HousekeepConnection(TPortConnection& base, int stalledMs, int64_t now) override;
    void HandleEvent(TPortConnection& base, uint32_t events, int64_t now) override;
    // An error escaped a handler: the slot goes Offline whatever its state.
    void Fail(TPortConnection& base, const std::string& message) override;
    // Closes the connection and runs the disconnect handling; the record
    // goes at the end of the pass.
    void End(TPortConnection& base) override;
    void Stopped() override;
    int ListenerTotal() const override { return listenerCount_; }

    void Admit(int fd, int64_t now);
    // Why a new connection from address is refused before any handshake.
    std::optional<std::string> ArrivalRefusal(const common::TNetAddress& address, int64_t now);
    // Whether a new connection fits among the unfinished handshakes, after
    // a stalled one gave way if need be.
    bool MakeRoom(int64_t now);
    // Drops the stalled handshake that gives way (of `from` only, when
    // given); whether there was one.
    bool DropStalledHandshake(int64_t now, const common::TNetAddress* from);
    void RemoveHandshake(Connection& connection);
    void EndUnfinished(Connection& connection, int64_t now, const std::string& why = {});

    void StepHandshake(Connection& connection, int64_t now);
    void StartLogin(Connection& connection, int64_t now);
    void ReadHandshake(Connection& connection, int64_t now);
    void ApplyLoginStep(Connection& connection, TLoginMachine::Step step, int64_t now);
    void FinishLogin(Connection& connection, const TLoginMachine::Result& result, bool messageSent,
                     int64_t now);
    void Refused(Connection& connection, bool messageSent, int64_t now);
    void Admitted(Connection& connection, const TLoginMachine::Result& result, int64_t now);
    bool MayTakeOver(const common::TNetAddress& address, uint16_t port, int64_t now) const;
    bool StoppedReading(const Connection& connection, int64_t now) const;
    void EndTakenOver(const common::TNetAddress& address, uint16_t port, bool logsEnd);
    void BoundSendBuffer(Connection& connection);

    void ServeListeners(int64_t now);
    void Serve(Connection& connection, int64_t now);
    void SyncSlots();

    // A write failure: the slot goes Offline for its buffer length.
    void Cancel(Connection& connection);
    void ConnectionsChanged() const;

    TStreamQueue& queue_;
    TListenerRegistry& registry_;
    const std::function<void()> connectionsChanged_;
    std::atomic<int> deadPeerTimeoutMs_{kDeadPeerTimeoutMs};
    std::atomic<int> refusalLingerMs_{kRefusalLingerMs};
    std::atomic<int> maxHandshakes_{kMaxHandshakes};
    std::atomic<int> handshakeStallMs_{kHandshakeStallMs};
    std::atomic<int> maxHandshakesPerAddress_{kMaxHandshakesPerAddress};
    std::atomic<int> takeOverAfterMs_{kTakeOverAfterMs};
    std::atomic<int> maxConnections_{0};
    std::atomic<int> connectionCount_{0};
    std::atomic<int> handshakeCount_{0};

    // Owned by the reactor thread while it runs.
    TPortRefusalLog takeOvers_{"Took over", "places of stalled listeners"};
    TUnfinishedHandshakes handshakes_;
    std::unordered_map<common::TNetEndpoint, Connection*> listenersByPeer_;  // admitted ones
    int listenerCount_ = 0;
    uint64_t seenSlotVersion_ = 0;
    int64_t nextSlotSync_ = 0;

    // Last: unsubscribes before the members its wake-up touches go.
    TQueueSubscription subscription_;
};

}  // namespace brivanta::server
