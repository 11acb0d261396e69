/*
 * Copies the engine's log rows, connection rows, listener count and connection events into the
 * working state. Tick paces the copying: log rows on every tick while the log shows them, and
 * connections and the log file on every fifth tick. ConnectionsChanged restarts that count, so the
 * refresh comes on the very next tick.
 */
#include "server/engine/ViewRefresh.h"

#include <memory>
#include <string>
#include <vector>

#include "server/engine/ConnectionsView.h"

namespace brivanta::server {

// Runs in every phase: the failures of a start-up that keeps retrying reach
// the file and stdout while the server waits.
void TViewRefresh::Tick(TServerState& s) {
    // exchange reads and clears the flag in one step, so a change the reactor sets between two
    // ticks is seen once.
    if (changed_.exchange(false)) {
        ticks_ = 0;
    }
    // Keeps ticks_ in 0..4. After a change, tick 0 refreshes, ticks 1 to 4 do not, and the fifth
    // wraps to 0 again.
    ticks_ %= 5;
    if (log_.ShowLog()) {
        LogRows(s);
    }
    if (ticks_ == 0) {
        Connections(s);
        log_.OutLogToFile();
    }
    ++ticks_;
}

void TViewRefresh::LogRows(TServerState& s) const {
    s.logRows.assign(log_.Rows().begin(), log_.Rows().end());
    s.logRowsAdded = log_.RowsAdded();
}

void TViewRefresh::Connections(TServerState& s) {
    std::vector<TClientSlot> slots = registry_.Slots();
    int listeners = 0;
    for (const TClientSlot& slot : slots) {
        // Only online slots count as listeners; the bans are appended after the count, so they are
        // never counted.
        listeners += slot.state == ssOnline ? 1 : 0;
    }
    const std::vector<TClientSlot> bans = registry_.Bans();
    slots.insert(slots.end(), bans.begin(), bans.end());
    s.connections = std::make_shared<const std::vector<TConnectionRow>>(
        ConnectionRows(slots, registry_.FNow()));
    s.listeners = listeners;
    // The event list is copied only when the log's added count moved, so an unchanged list keeps
    // its published pointer.
    if (const uint64_t added = log_.HelloAdded(); added != helloShown_) {
        helloShown_ = added;
        s.helloLines = std::make_shared<const std::vector<std::string>>(log_.HelloLines());
    }
}

void TViewRefresh::Meters(TServerState& s, const TSendChainBuilder::Levels& levels) {
    s.capturing = levels.capturing;
    s.levelLeft = levels.left;
    s.levelRight = levels.right;
}

}  // namespace brivanta::server
