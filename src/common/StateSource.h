#pragma once

#include <memory>

#include "common/StatePublisher.h"

namespace brivanta::common {

// The state of an engine as the engine's users see it: the latest published
// snapshot and word of each new one. An engine's control face (what a window
// or a control link holds) extends it with the engine's commands.
//
// Threads: any thread. Listeners run on the engine's loop thread and must not
// block.
template <typename StateType>
class IStateSource {
  public:
    using Snapshot = std::shared_ptr<const StateType>;
    using Listener = typename TStatePublisher<StateType>::Listener;
    using SubscriptionId = typename TStatePublisher<StateType>::SubscriptionId;

    virtual ~IStateSource() = default;

    virtual Snapshot State() const = 0;
    virtual SubscriptionId Subscribe(Listener listener) = 0;
    // Once it returns, the listener is not called again.
    virtual void Unsubscribe(SubscriptionId id) = 0;
};

}  // namespace brivanta::common
