#pragma once

#include <cstdint>
#include <utility>

#include "server/net/Reactor.h"

namespace brivanta::server {

// One reactor timer, kept for the earliest time asked of it: asked for a
// later time it stays; asked for an earlier one it moves. The reactor's
// thread only (or while it is stopped).
class TEarliestTimer {
  public:
    void ArmBy(TReactor& reactor, int64_t at, TReactor::Handler handler) {
        if (id_ != 0) {
            if (at_ <= at) {
                return;
            }
            reactor.CancelTimer(id_);
        }
        at_ = at;
        id_ = reactor.AddTimer(at, [this, handler = std::move(handler)](int64_t now) {
            id_ = 0;
            handler(now);
        });
    }
    // The reactor stopped (its timers are gone).
    void Reset() { id_ = 0; }

  private:
    TReactor::TimerId id_ = 0;
    int64_t at_ = 0;
};

}  // namespace brivanta::server
