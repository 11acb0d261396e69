#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/EngineHost.h"
#include "common/StatePublisher.h"
#include "common/StateSource.h"

namespace brivanta::common {

// What both engines share about being hosted: commands posted through the
// host into the loop, an alive guard so that a command left in the loop after
// the engine is gone (or closed) does nothing, and the engine's state as a
// working copy published as one immutable snapshot per change.
//
// Engine derives from THostedEngine<Engine, State, Face>; Face is the
// engine's control face (an IStateSource<State> with the engine's commands),
// which the engine implements and hands to its users instead of itself.
//
// Threads: PostCommand, State, Subscribe and Unsubscribe from any thread;
// everything else on the loop thread. Commands run on the loop in the order
// posted; subscribers are called on the loop after each publish and must not
// block. The engine is destroyed on the loop thread or after the loop has
// stopped.
template <typename Engine, typename StateType, typename Face = IStateSource<StateType>>
class THostedEngine : public Face {
    static_assert(std::is_base_of_v<IStateSource<StateType>, Face>);

  public:
    using Snapshot = std::shared_ptr<const StateType>;
    using Publisher = TStatePublisher<StateType>;

    THostedEngine(const THostedEngine&) = delete;
    THostedEngine& operator=(const THostedEngine&) = delete;

    // The latest published state.
    Snapshot State() const final { return publisher_.Current(); }
    typename Publisher::SubscriptionId Subscribe(typename Publisher::Listener listener) final {
        return publisher_.Subscribe(std::move(listener));
    }
    void Unsubscribe(typename Publisher::SubscriptionId id) final { publisher_.Unsubscribe(id); }

  protected:
    explicit THostedEngine(TEngineHost& host, StateType initial = StateType{})
        : host_(host), state_(initial), publisher_(std::move(initial)) {}
    ~THostedEngine() override = default;

    // Runs command(engine) on the loop, then publishes what it changed; it
    // does nothing once the engine is closed or gone.
    template <typename Command>
    void PostCommand(Command command) {
        host_.Post([weak = std::weak_ptr(alive_), command = std::move(command)] {
            if (auto self = weak.lock(); self && !(*self)->closed_) {
                std::invoke(command, static_cast<Engine&>(**self));
                (*self)->Commit();
            }
        });
    }

    // Changes the working copy; Commit publishes it.
    template <typename Change>
    void Publish(Change change) {
        change(state_);
        changed_ = true;
    }
    // Publishes the working copy when a Publish changed it since the last
    // publish.
    void Commit() {
        if (changed_) {
            changed_ = false;
            publisher_.Publish(state_);
        }
    }
    // The working copy, for an engine that edits it in place and publishes
    // it only when it differs from the latest snapshot.
    StateType& Draft() { return state_; }
    void CommitIfDifferent() {
        if (!(state_ == *publisher_.Current())) {
            changed_ = false;
            publisher_.Publish(state_);
        }
    }
    const StateType& Working() const { return state_; }
    Publisher& StatePublisherOf() { return publisher_; }

    // No command runs after this.
    void MarkClosed() { closed_ = true; }
    bool Closed() const { return closed_; }

    TEngineHost& host_;

  private:
    StateType state_;  // loop thread: the working copy
    bool changed_ = false;
    bool closed_ = false;
    Publisher publisher_;
    // Commands hold it weakly.
    std::shared_ptr<THostedEngine*> alive_ = std::make_shared<THostedEngine*>(this);
};

}  // namespace brivanta::common
