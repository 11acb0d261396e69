#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace brivanta::server {

// What the processing thread waits on between two passes.
class IPassWait {
  public:
    virtual ~IPassWait() = default;
    // Processing thread: returns when work is due, when Interrupt is called,
    // or after maxMs at the latest; true when woken before the wait was over.
    virtual bool WaitForWork(int64_t maxMs) = 0;
    // Any thread: ends the wait under way, or the next one, at once.
    virtual void Interrupt() = 0;
};

// The server's audio thread: a pass of the send pipeline each time work is
// due, at the highest priority the system grants. Between passes it waits on
// the given wait (the pipeline, woken by the capture device), at most
// kMaxWaitMs, so that a stalled device never stops it; without one it passes
// every 10 ms. The pipeline keeps its own stages apart from the main thread's
// swaps.
class TProcessThread {
  public:
    using Pass = std::function<void()>;
    using LogFn = std::function<void(const std::string&)>;

    static constexpr int64_t kMaxWaitMs = 100;

    // wait, when given, must outlive the thread.
    TProcessThread(Pass pass, LogFn log, IPassWait* wait = nullptr);
    // Terminates and joins the thread.
    ~TProcessThread();
    TProcessThread(const TProcessThread&) = delete;
    TProcessThread& operator=(const TProcessThread&) = delete;

    void Terminate();
    bool FWorking() const { return working_; }
    bool FFinished() const { return finished_; }

  private:
    void Execute();
    void RunPass();

    const Pass pass_;
    const LogFn log_;
    const std::unique_ptr<IPassWait> ownWait_;  // the fixed interval, when no wait was given
    IPassWait& wait_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> working_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Raises the calling thread to real-time scheduling where permitted; silent
// when it is not.
void RaiseThreadPriority();

}  // namespace brivanta::server
