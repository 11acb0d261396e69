#pragma once

#include <utility>

#include "common/StatePublisher.h"
#include "server/engine/ServerState.h"

namespace brivanta::server {

// The engine's state on its way out: a working copy that the loop thread
// changes step by step, published as one snapshot by Commit when something
// changed. The publisher hands snapshots to any thread.
//
// Threads: Change, Working and Commit on the engine's loop thread; the
// publisher's own calls from any thread.
class StateBoard {
  public:
    using Publisher = common::StatePublisher<TServerState>;

    template <typename Fn>
    void Change(Fn change) {
        change(working_);
        changed_ = true;
    }
    const TServerState& Working() const { return working_; }
    void Commit() {
        if (changed_) {
            changed_ = false;
            publisher_.Publish(working_);
        }
    }
    Publisher& Published() { return publisher_; }
    const Publisher& Published() const { return publisher_; }

  private:
    TServerState working_;
    bool changed_ = false;
    Publisher publisher_;
};

}  // namespace brivanta::server
