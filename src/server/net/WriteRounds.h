#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>

#include "server/net/Reactor.h"

namespace brivanta::server {

// When a port writes its listeners what was queued: blocks queued within the
// send interval of the last write round wait for the next round and go out
// together (fewer, larger writes cost less CPU per listener, at up to the
// interval more delivery latency); with interval 0 each wake-up writes at
// once. Owned by its port; SetInterval from any thread, the rest on the
// reactor's thread.
class WriteRounds {
  public:
    using Serve = std::function<void(int64_t now)>;

    void SetInterval(int ms) { intervalMs_ = ms; }

    // Something is due: writes now, or arms a reactor timer for the round.
    void Request(Reactor& reactor, int64_t now, const Serve& serve) {
        if (pending_) {
            return;
        }
        const int64_t at = std::max(now, lastRound_ + intervalMs_.load());
        if (at <= now) {
            Run(now, serve);
            return;
        }
        pending_ = true;
        timer_ = reactor.AddTimer(at, [this, serve](int64_t due) {
            timer_ = 0;
            Run(due, serve);
        });
    }
    // The reactor stopped (its timers are gone): the next round starts afresh.
    void Reset() {
        pending_ = false;
        timer_ = 0;
    }

  private:
    void Run(int64_t now, const Serve& serve) {
        pending_ = false;
        lastRound_ = now;
        serve(now);
    }

    std::atomic<int> intervalMs_{0};
    bool pending_ = false;
    int64_t lastRound_ = 0;
    Reactor::TimerId timer_ = 0;
};

}  // namespace brivanta::server
