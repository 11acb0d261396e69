#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/Clock.h"

namespace brivanta::common {

class TVirtualClock;

// A single-threaded event loop: posted tasks, one-shot delayed tasks,
// repeating timers and watched file descriptors, all run on the thread that
// drives the loop, in due order. Engines run on one of these; what they call
// their main thread is this loop. The loop sleeps in poll() on the watched
// descriptors and a wake pipe until the next task is due, so a socket that
// becomes readable is served at once.
//
// Threads: Post, PostAfter, AddTimer, RemoveTimer, WatchFd, Unwatch and Quit
// may be called from any thread. Run, RunDue and AdvanceVirtual drive the
// loop; only one thread may drive a loop at a time. Tasks and handlers never
// run with the loop's lock held, so they may post, add or remove timers and
// watches freely.
class TEventLoop {
  public:
    using Task = std::function<void()>;
    using TimerId = uint64_t;
    using ErrorHandler = std::function<void(const std::string&)>;
    using WatchId = uint64_t;
    // Called with the poll events that came (POLLIN, POLLOUT, POLLHUP, ...).
    using FdHandler = std::function<void(short)>;

    explicit TEventLoop(IClock& clock);
    ~TEventLoop();
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;

    IClock& Clock() { return clock_; }

    // Runs the task as soon as possible, after tasks posted before it.
    void Post(Task task);
    // Runs the task once, delayMs from now.
    void PostAfter(int64_t delayMs, Task task);
    // Runs the task every intervalMs (at least 1 ms) from now until removed. A
    // timer that falls behind fires once and is rescheduled from the current
    // time; it never fires in a burst to catch up.
    TimerId AddTimer(int64_t intervalMs, Task task);
    // Stops a timer; removing an unknown or already removed id does nothing.
    void RemoveTimer(TimerId id);

    // Calls the handler on the loop's thread whenever fd has any of the poll
    // events (POLLIN, POLLOUT) or an error or hang-up, until unwatched. The
    // descriptor stays the caller's; unwatch it before closing it. Readiness
    // is level-triggered: a handler that leaves data unread is called again.
    WatchId WatchFd(int fd, short events, FdHandler handler);
    // Stops a watch; an unknown or already removed id does nothing. A handler
    // of the same pass that has not run yet no longer runs.
    void Unwatch(WatchId id);

    // Called with the text of an exception that a task let escape; the loop
    // goes on. Set before the loop runs.
    void SetErrorHandler(ErrorHandler handler) { onError_ = std::move(handler); }

    // Drives the loop on the calling thread, waiting in real time, until Quit.
    void Run();
    // Makes Run return after the task that is running now.
    void Quit();

    // Runs every task and timer that is due at the clock's current time,
    // including ones that become due because earlier ones posted them, then
    // serves the watched descriptors that are ready now (without waiting) and
    // the tasks their handlers made due.
    void RunDue();
    // For tests on a virtual clock: moves the clock forward by ms, stopping
    // at each due time on the way to run what is due then and serve the
    // descriptors that are ready.
    void AdvanceVirtual(TVirtualClock& clock, int64_t ms);

    // Any thread: the real time the longest task took since the last call, in
    // microseconds; how long a command may have waited behind one task.
    int64_t TakeLongestTaskUs() { return longestTaskUs_.exchange(0); }

  private:
    struct Entry {
        TimerId id = 0;          // 0 for one-shot tasks
        int64_t intervalMs = 0;  // 0 for one-shot tasks
        std::shared_ptr<Task> task;
    };
    // Entries by (due time, order of scheduling).
    using Agenda = std::multimap<std::pair<int64_t, uint64_t>, Entry>;
    struct Watch {
        int fd = -1;
        short events = 0;
        std::shared_ptr<FdHandler> handler;
    };

    void Schedule(int64_t due, Entry entry);
    void Wake();
    bool TakeDue(int64_t now, Entry& entry);
    void RunTasksDue();
    void RunGuarded(const Task& task);
    int64_t NextDue() const;
    // Runs the handlers of the watched descriptors that are ready, after
    // sleeping in poll() until one is, a task is due or Wake() when mayWait;
    // true when a handler ran.
    bool ServeWatches(bool mayWait);

    IClock& clock_;
    ErrorHandler onError_;
    // Written by Wake() while the loop sleeps in poll(); read and emptied by
    // the loop.
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

    mutable std::mutex mutex_;
    Agenda agenda_;                     // guarded by mutex_
    std::map<WatchId, Watch> watches_;  // guarded by mutex_
    WatchId nextWatchId_ = 1;           // guarded by mutex_
    bool sleeping_ = false;             // the loop is in poll(); guarded by mutex_
    std::set<TimerId> liveTimers_;      // guarded by mutex_
    uint64_t nextOrder_ = 0;            // guarded by mutex_
    TimerId nextTimerId_ = 1;           // guarded by mutex_
    bool quit_ = false;                 // guarded by mutex_
    std::atomic<int64_t> longestTaskUs_{0};
};

}  // namespace brivanta::common
