#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/TlsContext.h"
#include "server/net/AcceptGate.h"
#include "server/net/EarliestTimer.h"
#include "server/net/LogFunction.h"
#include "server/net/PortConnection.h"
#include "server/net/PortRefusalLog.h"
#include "server/net/Reactor.h"
#include "server/net/WriteRounds.h"

namespace brivanta::server {

// What a network port hosted by a reactor holds whatever it speaks: its
// listening socket (key 0), its connections by key, the records ended in a
// pass (freed at its end), the housekeeping timer that watches deadlines and
// stalled writes, the write rounds, the refusal log and the two logs. The
// port adds what its protocol needs through the hooks below (TStreamPort,
// THttpPort).
//
// Threads: Join, OpenGate, CloseGate and the setters belong to the owner's
// thread (the gate's while the reactor is stopped; setters at any time).
// Everything else runs on the reactor's thread.
class TReactorPort : public IReactorClient {
  public:
    // A listener that has taken no byte for this long while bytes were due
    // is dropped.
    static constexpr int kStalledListenerMs = 30000;

    TReactorPort(const TReactorPort&) = delete;
    TReactorPort& operator=(const TReactorPort&) = delete;

    // While the reactor is stopped: every connection that arrives from then
    // on speaks TLS with this context (its handshake first); nullptr = plain.
    void SetTls(std::shared_ptr<const common::TTlsContext> context) { tls_ = std::move(context); }
    bool IsOpen() const { return acceptGate_.IsOpen(); }
    uint16_t LocalPort() const { return acceptGate_.LocalPort(); }
    void SetStalledListenerTimeout(int ms) { stalledMs_ = ms; }
    // See TBatchingRule: kAuto, or one spacing in ms for every listener
    // (0 = each block at once).
    void SetSendInterval(int ms) { rounds_.SetSendInterval(ms); }
    // Reactor thread, for the status reports.
    uint64_t BytesSent() const { return bytesSent_; }

    void OnEvent(uint64_t key, uint32_t events, int64_t now) final;
    void OnPassEnd(int64_t now) final;
    void OnStop() final;

  protected:
    using ConnectionMap = std::unordered_map<uint64_t, std::unique_ptr<TPortConnection>>;
    static constexpr uint64_t kListenKey = 0;
    // How often deadlines are checked while connections are watched.
    static constexpr int kHousekeepingMs = 20;

    // name: how the log calls the listening socket ("HTTP port");
    // firstId: the first connection's key, after those of the listening
    // sockets.
    TReactorPort(std::string name, TPortLogs logs, uint64_t firstId);
    ~TReactorPort() override = default;

    // Once, before the reactor first starts: joins it.
    void Join(TReactor& reactor);
    // Listens on bindAddress:port; 0 or an errno value.
    int OpenGate(const std::string& bindAddress, uint16_t port);

    // The hooks of the port.
    // A listening socket of the port's own other than key 0 had news;
    // whether key named one.
    virtual bool NoteOtherArrivals(uint64_t /*key*/) { return false; }
    // At the end of a pass: takes the arrivals noted in it.
    virtual void AdmitArrivals(int64_t now) = 0;
    // Whether a listening socket waits for a pause or for room to end.
    virtual bool GatesWaiting() const { return acceptGate_.Paused() || acceptGate_.Held(); }
    // When to look after the port while no connection needs watching; none:
    // the timer stays off.
    virtual std::optional<int64_t> QuietHousekeeping(int64_t now) const = 0;
    // At each housekeeping, before the connections are looked at.
    virtual void HousekeepPort(int64_t /*now*/) {}
    virtual void HousekeepConnection(TPortConnection& connection, int stalledMs, int64_t now) = 0;
    virtual void HandleEvent(TPortConnection& connection, uint32_t events, int64_t now) = 0;
    // An error escaped a handler of the connection.
    virtual void Fail(TPortConnection& connection, const std::string& message) = 0;
    // Closes the connection (ended records are left as they are).
    virtual void End(TPortConnection& connection) = 0;
    // The reactor stopped and every connection ended: the port forgets the rest.
    virtual void Stopped() {}
    // Admitted listeners, for the watch over connections.
    virtual int ListenerTotal() const = 0;

    // Gives a new connection its key and socket.
    void Take(TPortConnection& connection, common::TTcpSocket socket);
    // Watches the connection's socket for input and keeps it; false (logged)
    // when it cannot be watched: the socket closes with the record.
    bool Keep(std::unique_ptr<TPortConnection> owned);
    // Runs a handler of the connection; an error that escapes it fails the
    // connection.
    void Guarded(TPortConnection& connection, const std::function<void()>& handler);
    // Steps the connection's TLS handshake: watches the socket for what the
    // handshake waits for, and for input once it is done.
    common::TTlsSession::Progress StepTls(TPortConnection& connection);
    // The answer is out: the write side closes, and what the peer still
    // sends is read and dropped, so that the close is not a reset that could
    // take the answer with it.
    static void CloseWriteSide(TPortConnection& connection);
    // Reads and drops one read's worth while lingering; ends the connection
    // once the peer closed.
    void ReadLinger(TPortConnection& connection);
    // After a write: a connection up to date waits for its next round
    // (nothing watched); one whose socket is full is parked until it takes
    // more.
    void WaitAfterWrite(TPortConnection& connection, bool socketFull);
    // An event of a connection being written: a socket that failed ends it
    // (failed), one that takes more again unparks it and writes it (write).
    void OnWriteEvent(TPortConnection& connection, uint32_t events,
                      const std::function<void()>& failed, const std::function<void()>& write);
    // Whether a parked connection took nothing for stalledMs (what its
    // socket sent on counts as taken).
    static bool Stalled(TPortConnection& connection, int stalledMs, int64_t now);
    // Stops watching the socket and closes it; the record goes at the end of
    // the pass.
    void Unwatch(TPortConnection& connection);
    void SetParked(TPortConnection& connection, bool parked);
    void SetEvents(TPortConnection& connection, uint32_t events);
    void OutLog(const std::string& text) const;
    void LogConnect(const std::string& text) const;

    const TPortLogs logs_;

    // The owner's, set while the reactor is stopped.
    TReactor* reactor_ = nullptr;
    uint8_t tag_ = 0;
    std::shared_ptr<const common::TTlsContext> tls_;

    // Owned by the reactor thread while it runs.
    TAcceptGate acceptGate_;
    TPortRefusalLog refusals_;  // thins the lines of refused connections
    TWriteRounds rounds_;
    uint64_t bytesSent_ = 0;
    ConnectionMap connections_;
    int parkedCount_ = 0;  // connections waiting for their sockets to take more

  private:
    void Housekeep(int64_t now);
    // Listeners written without waiting need no looking after; every other
    // connection has a deadline or a stall to watch.
    bool WatchesConnections() const;

    std::atomic<int> stalledMs_{kStalledListenerMs};
    uint64_t nextId_;
    std::vector<uint64_t> ended_;  // records to free at the end of the pass
    TEarliestTimer housekeeping_;  // armed while there is something to watch
};

}  // namespace brivanta::server
