#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>

#include "server/net/BatchingRule.h"
#include "server/net/EarliestTimer.h"
#include "server/net/Reactor.h"

namespace brivanta::server {

// When a port writes each of its listeners what was queued, by the
// TBatchingRule: a pass over the listeners writes those whose round is due
// and notes the earliest round of the others, and one reactor timer brings
// the next pass then. While every listener waits for a round, a block
// queued before the earliest one needs no pass at all. Owned by its port;
// SetSendInterval from any thread, the rest on the reactor's thread.
class TWriteRounds {
  public:
    using Serve = std::function<void(int64_t now)>;

    // TBatchingRule::kAuto, or the same spacing in ms for every listener.
    void SetSendInterval(int ms) { sendInterval_ = ms; }

    // Whether a pass now would find no listener due: the last pass left
    // none that takes each block at once, its earliest round is still to
    // come, and neither the number of listeners nor the interval changed.
    bool NoneDue(int listeners, int64_t now) const {
        return now < quietUntil_ && listeners == passListeners_ && sendInterval_ == passInterval_;
    }
    // A listener was written out of turn (admitted, or its socket took more
    // again): its next round may come before the earliest noted, so the
    // next wake makes a pass.
    void Recheck() { quietUntil_ = 0; }
    // A pass begins: the interval and the number of listeners it spaces by.
    void BeginPass(int listeners) {
        passInterval_ = sendInterval_;
        passListeners_ = listeners;
        earliest_ = kNever;
        atOnce_ = false;
    }
    // Whether a listener whose last round was at lastRound, announcing
    // bufferMs, is due now; when it is not, its round is noted for the timer.
    bool Due(int64_t lastRound, int bufferMs, int64_t now) {
        const int spacing = TBatchingRule::SpacingMs(passInterval_, bufferMs, passListeners_);
        atOnce_ = atOnce_ || spacing == 0;
        const int64_t next = TBatchingRule::NextRoundMs(lastRound, spacing);
        if (next <= now) {
            return true;
        }
        earliest_ = std::min(earliest_, next);
        return false;
    }
    // The pass ended: the timer is set for the earliest round noted, unless
    // one is already set no later.
    void EndPass(TReactor& reactor, const Serve& serve) {
        quietUntil_ = atOnce_ || earliest_ == kNever ? 0 : earliest_;
        if (earliest_ != kNever) {
            // The timer may stay armed for a round earlier than quietUntil_
            // (its listener was written out of turn since): when it fires,
            // the pass is made, and notes the rounds afresh.
            timer_.ArmBy(reactor, earliest_, [this, serve](int64_t now) {
                quietUntil_ = 0;
                serve(now);
            });
        }
    }
    // The reactor stopped (its timers are gone).
    void Reset() {
        timer_.Reset();
        quietUntil_ = 0;
    }

  private:
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

    std::atomic<int> sendInterval_{TBatchingRule::kAuto};
    int passInterval_ = TBatchingRule::kAuto;
    int passListeners_ = 0;
    int64_t earliest_ = kNever;
    bool atOnce_ = false;     // the pass met a listener that takes each block at once
    int64_t quietUntil_ = 0;  // no listener is due before this
    TEarliestTimer timer_;
};

}  // namespace brivanta::server
