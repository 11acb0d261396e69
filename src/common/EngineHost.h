#pragma once

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "common/Clock.h"
#include "common/EventLoop.h"

namespace brivanta::common {

// Hosts an engine: the event loop that is the engine's main thread, the
// thread that drives it, and the one door for commands. A window, the local
// link and a signal handler all post through it; the engine publishes what
// they show as snapshots (TStatePublisher) and its events in its TEventLog.
//
// The loop is driven either by a thread the host starts and joins
// (StartThread, StopThread) or by the caller (Run; headless programs), or
// step by step on a TVirtualClock in tests (Loop().AdvanceVirtual).
//
// Threads: Post, Call, Quit and OnLoopThread from any thread; StartThread and
// StopThread from the thread that owns the host, never from the loop.
class TEngineHost {
  public:
    explicit TEngineHost(IClock& clock) : loop_(clock) {}
    // Ends a started loop thread.
    ~TEngineHost() { StopThread(); }
    TEngineHost(const TEngineHost&) = delete;
    TEngineHost& operator=(const TEngineHost&) = delete;

    TEventLoop& Loop() { return loop_; }
    IClock& Clock() { return loop_.Clock(); }

    // Any thread: runs the command on the loop, after those posted before it.
    void Post(TEventLoop::Task command) { loop_.Post(std::move(command)); }

    // Any thread but the loop's, while the loop is driven: runs fn on the loop
    // and returns its result (an exception fn throws is rethrown here).
    template <typename Fn>
    auto Call(Fn fn) {
        auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
        auto result = task->get_future();
        loop_.Post([task] { (*task)(); });
        return result.get();
    }

    // Starts the thread that drives the loop until StopThread.
    void StartThread();
    // Runs last (if set) on the loop, then ends the loop and joins its thread.
    // Does nothing when no thread runs.
    void StopThread(TEventLoop::Task last = {});

    // Drives the loop on the calling thread until Quit.
    void Run();
    void Quit() { loop_.Quit(); }

    bool OnLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

  private:
    void Drive();

    TEventLoop loop_;
    std::thread thread_;                       // owner's thread only
    std::atomic<std::thread::id> loopThread_;  // the thread driving the loop now
};

}  // namespace brivanta::common
