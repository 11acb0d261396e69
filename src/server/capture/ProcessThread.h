#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace brivanta::server {

// The server's audio thread: one pass of the send pipeline every 10 ms, at the
// highest priority the system grants. The pipeline keeps its own stages apart
// from the main thread's swaps.
class TProcessThread {
  public:
    using Pass = std::function<void()>;
    using LogFn = std::function<void(const std::string&)>;

    TProcessThread(Pass pass, LogFn log);
    // Terminates and joins the thread.
    ~TProcessThread();
    TProcessThread(const TProcessThread&) = delete;
    TProcessThread& operator=(const TProcessThread&) = delete;

    void Terminate();
    bool FWorking() const { return working_; }
    bool FFinished() const { return finished_; }

  private:
    void Execute();

    const Pass pass_;
    const LogFn log_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> working_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Raises the calling thread to real-time scheduling where permitted; silent
// when it is not.
void RaiseThreadPriority();

}  // namespace brivanta::server
