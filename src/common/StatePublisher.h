#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brivanta::common {

// What an engine shows, published as immutable snapshots: the engine edits its
// working copy on its loop thread and publishes it; any thread takes the
// latest snapshot, which never changes once published; subscribers are told
// of every publish.
//
// Threads: Publish on the engine's loop thread; the listeners run there,
// right after the publish, and must not block (a window posts to its own
// thread, a link queues a frame). Current, Subscribe and Unsubscribe from any
// thread; once Unsubscribe returns the listener is not called again (it may
// be called from within a listener). A listener that throws is reported to
// the error handler and the others are still told.
template <typename State>
class TStatePublisher {
  public:
    using Snapshot = std::shared_ptr<const State>;
    using Listener = std::function<void(const Snapshot&)>;
    using SubscriptionId = uint64_t;
    using ErrorHandler = std::function<void(const std::string&)>;

    explicit TStatePublisher(State initial = State{})
        : current_(std::make_shared<const State>(std::move(initial))) {}
    TStatePublisher(const TStatePublisher&) = delete;
    TStatePublisher& operator=(const TStatePublisher&) = delete;

    // Set before the first publish.
    void SetErrorHandler(ErrorHandler handler) { onError_ = std::move(handler); }

    Snapshot Current() const {
        std::lock_guard lock(currentMutex_);
        return current_;
    }

    SubscriptionId Subscribe(Listener listener) {
        std::lock_guard lock(listenersMutex_);
        const SubscriptionId id = nextId_++;
        listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
        return id;
    }

    void Unsubscribe(SubscriptionId id) {
        std::lock_guard lock(listenersMutex_);
        listeners_.erase(id);
    }

    void Publish(State next) {
        Snapshot snapshot = std::make_shared<const State>(std::move(next));
        {
            std::lock_guard lock(currentMutex_);
            current_ = snapshot;
        }
        // Held while the listeners run, so that Unsubscribe from another
        // thread waits for a notification in progress; recursive, so that a
        // listener may unsubscribe itself.
        std::lock_guard lock(listenersMutex_);
        std::vector<std::pair<SubscriptionId, std::shared_ptr<Listener>>> listeners(
            listeners_.begin(), listeners_.end());
        for (const auto& [id, listener] : listeners) {
            if (listeners_.contains(id)) {
                Notify(*listener, snapshot);
            }
        }
    }

  private:
    void Notify(const Listener& listener, const Snapshot& snapshot) {
        try {
            listener(snapshot);
        } catch (const std::exception& e) {
            if (onError_) {
                onError_(std::string("State listener failed: ") + e.what());
            }
        } catch (...) {
            if (onError_) {
                onError_("State listener failed");
            }
        }
    }

    ErrorHandler onError_;

    mutable std::mutex currentMutex_;
    Snapshot current_;  // guarded by currentMutex_

    std::recursive_mutex listenersMutex_;
    std::map<SubscriptionId, std::shared_ptr<Listener>> listeners_;  // guarded by listenersMutex_
    SubscriptionId nextId_ = 1;                                      // guarded by listenersMutex_
};

}  // namespace brivanta::common
