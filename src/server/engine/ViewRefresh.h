#pragma once

#include <atomic>
#include <cstdint>

#include "server/chain/SendChainBuilder.h"
#include "server/engine/ServerLog.h"
#include "server/engine/ServerState.h"
#include "server/net/ListenerRegistry.h"

namespace brivanta::server {

// The views the engine publishes beside its labels: the log rows, the
// connections view (slots and refusals) with the listener count, and the
// connection event list; and when each is refreshed: the log rows when new
// entries came, the connections view and the log file every fifth work
// tick, at once after a connection changed.
//
// Threads: the engine's loop thread, except ConnectionsChanged (any thread:
// the stream port calls it from its reactor).
class TViewRefresh {
  public:
    TViewRefresh(TServerLog& log, const TListenerRegistry& registry)
        : log_(log), registry_(registry) {}

    void ConnectionsChanged() { changed_ = true; }
    // One work tick, in every phase of the start-up.
    void Tick(TServerState& s);
    void LogRows(TServerState& s) const;
    void Connections(TServerState& s);
    // Both at once.
    void Refresh(TServerState& s) {
        LogRows(s);
        Connections(s);
    }
    // The capture's levels.
    static void Meters(TServerState& s, const TSendChainBuilder::Levels& levels);

  private:
    TServerLog& log_;
    const TListenerRegistry& registry_;
    std::atomic<bool> changed_{false};
    int ticks_ = 0;
    uint64_t helloShown_ = 0;  // the connection events in the published list
};

}  // namespace brivanta::server
