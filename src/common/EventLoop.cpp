/*
 * Runs tasks, timers and descriptor handlers on the one thread that drives the loop. Schedule
 * files each task in an agenda keyed by due time and a running order number, under mutex_, and
 * writes a byte to the wake pipe when the loop is asleep in poll(). Run alternates between taking
 * one due entry through TakeDue and calling ServeWatches, which sleeps until the next due time, a
 * ready descriptor or a wake byte. A timer stays alive by being re-inserted each time it is taken;
 * RemoveTimer only forgets its id, so the leftover entry is dropped when it comes due. RunGuarded
 * runs every task and handler outside the lock, catches what they throw and records the longest
 * run.
 */
#include "common/EventLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

namespace brivanta::common {

namespace {
// The largest int64 marks an empty agenda; ServeWatches turns it into a poll() with no time-out
// (-1).
constexpr int64_t kNothingDue = std::numeric_limits<int64_t>::max();
}

TEventLoop::TEventLoop(IClock& clock) : clock_(clock) {
    int ends[2];
    // Non-blocking ends let Wake write without stalling on a full pipe, and let the drain loop in
    // ServeWatches stop once the pipe is empty; close-on-exec keeps the pipe out of child
    // processes.
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::runtime_error("the event loop cannot make its wake pipe");
    }
    wakeRead_ = ends[0];
    wakeWrite_ = ends[1];
}

TEventLoop::~TEventLoop() {
    close(wakeRead_);
    close(wakeWrite_);
}

void TEventLoop::Schedule(int64_t due, Entry entry) {
    std::lock_guard lock(mutex_);
    // nextOrder_ breaks ties between equal due times, so two Posts in the same millisecond run in
    // the order they were made.
    agenda_.emplace(std::pair{due, nextOrder_++}, std::move(entry));
    Wake();
}

// Caller holds mutex_. One byte ends the loop's poll(); a full pipe already
// will.
void TEventLoop::Wake() {
    // Wake writes only while sleeping_ is set. A loop that is awake reads the agenda and the
    // watches under this same lock before its next poll(), so it sees the change without a byte.
    if (sleeping_) {
        const char byte = 1;
        [[maybe_unused]] const auto written = write(wakeWrite_, &byte, 1);
    }
}

void TEventLoop::Post(Task task) {
    Schedule(clock_.NowMs(), Entry{0, 0, std::make_shared<Task>(std::move(task))});
}

void TEventLoop::PostAfter(int64_t delayMs, Task task) {
    Schedule(clock_.NowMs() + std::max<int64_t>(delayMs, 0),
             Entry{0, 0, std::make_shared<Task>(std::move(task))});
}

TEventLoop::TimerId TEventLoop::AddTimer(int64_t intervalMs, Task task) {
    // An interval below 1 is raised to 1 ms, so a timer can never be rescheduled for the moment it
    // just fired.
    const int64_t interval = std::max<int64_t>(intervalMs, 1);
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextTimerId_++;
        // The id is marked live before its first entry exists; TakeDue drops any timer entry whose
        // id has left liveTimers_.
        liveTimers_.insert(id);
    }
    Schedule(clock_.NowMs() + interval,
             Entry{id, interval, std::make_shared<Task>(std::move(task))});
    return id;
}

void TEventLoop::RemoveTimer(TimerId id) {
    std::lock_guard lock(mutex_);
    liveTimers_.erase(id);
}

TEventLoop::WatchId TEventLoop::WatchFd(int fd, short events, FdHandler handler) {
    std::lock_guard lock(mutex_);
    const WatchId id = nextWatchId_++;
    watches_.emplace(id, Watch{fd, events, std::make_shared<FdHandler>(std::move(handler))});
    Wake();  // a sleeping poll() learns of the new descriptor
    return id;
}

void TEventLoop::Unwatch(WatchId id) {
    std::lock_guard lock(mutex_);
    watches_.erase(id);
}

void TEventLoop::Quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    Wake();
}

bool TEventLoop::TakeDue(int64_t now, Entry& entry) {
    std::lock_guard lock(mutex_);
    while (!agenda_.empty()) {
        auto first = agenda_.begin();
        const int64_t due = first->first.first;
        if (due > now) {
            return false;
        }
        Entry taken = std::move(first->second);
        agenda_.erase(first);
        // A timer is re-inserted before its task runs, so a RemoveTimer called from inside the
        // task still stops it: the new copy is skipped when it comes due.
        if (taken.id != 0) {
            if (!liveTimers_.contains(taken.id)) {
                continue;
            }
            // Example: interval 100 and due 1000. Taken at now 1050, it is next due at 1100. Taken
            // at now 1250, 1100 has already passed, so it is next due at 1350: one run, no
            // catch-up burst.
            int64_t next = due + taken.intervalMs;
            if (next <= now) {
                next = now + taken.intervalMs;
            }
            agenda_.emplace(std::pair{next, nextOrder_++}, taken);
        }
        entry = std::move(taken);
        return true;
    }
    return false;
}

void TEventLoop::RunGuarded(const Task& task) {
    const auto started = std::chrono::steady_clock::now();
    // The destructor records the duration even when the task throws. The compare-exchange loop
    // raises longestTaskUs_ only for a longer run, and retries when another thread changes the
    // value meanwhile.
    struct TaskTimer {
        std::chrono::steady_clock::time_point started;
        std::atomic<int64_t>& longest;
        ~TaskTimer() {
            const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
            int64_t seen = longest.load();
            while (us > seen && !longest.compare_exchange_weak(seen, us)) {
            }
        }
    } timer{started, longestTaskUs_};
    try {
        task();
    } catch (const std::exception& e) {
        if (onError_) {
            onError_(e.what());
        }
    } catch (...) {
        if (onError_) {
            onError_("unknown exception in a loop task");
        }
    }
}

int64_t TEventLoop::NextDue() const {
    std::lock_guard lock(mutex_);
    return agenda_.empty() ? kNothingDue : agenda_.begin()->first.first;
}

void TEventLoop::RunTasksDue() {
    const int64_t now = clock_.NowMs();
    Entry entry;
    while (TakeDue(now, entry)) {
        RunGuarded(*entry.task);
        // Clearing entry releases the task before the next take. Every take in this call uses the
        // same now, so tasks posted for that time run in this call too.
        entry = Entry{};
    }
}

void TEventLoop::RunDue() {
    RunTasksDue();
    // With mayWait false the poll() has a zero time-out, so only descriptors ready now are served.
    if (ServeWatches(false)) {
        RunTasksDue();
    }
}

bool TEventLoop::ServeWatches(bool mayWait) {
    std::vector<pollfd> polled;
    std::vector<WatchId> ids;
    int timeoutMs = 0;
    {
        std::lock_guard lock(mutex_);
        if (mayWait) {
            if (quit_) {
                return false;
            }
            // Read under the lock that Schedule takes: a task posted from now
            // on wakes the poll() below.
            const int64_t next = agenda_.empty() ? kNothingDue : agenda_.begin()->first.first;
            // Example: a task due in 250 ms gives a 250 ms poll; an overdue one gives 0; one more
            // than 60 s away gives 60000, after which Run computes the wait again.
            timeoutMs =
                next == kNothingDue
                    ? -1
                    : static_cast<int>(std::clamp<int64_t>(next - clock_.NowMs(), 0, 60000));
        }
        polled.push_back(pollfd{wakeRead_, POLLIN, 0});
        for (const auto& [id, watch] : watches_) {
            polled.push_back(pollfd{watch.fd, watch.events, 0});
            ids.push_back(id);
        }
        // With no watches and no time to wait, there is nothing to poll.
        if (ids.empty() && timeoutMs == 0) {
            return false;
        }
        // sleeping_ is set under the same lock that read the agenda, so any Schedule after this
        // point writes a wake byte.
        sleeping_ = timeoutMs != 0;
    }
    const int ready = poll(polled.data(), polled.size(), timeoutMs);
    {
        std::lock_guard lock(mutex_);
        sleeping_ = false;
    }
    if (ready <= 0) {
        return false;  // a time-out, or EINTR: the caller's loop comes back
    }
    if (polled[0].revents != 0) {
        char drained[64];
        // Several Wakes during one sleep leave several bytes; all of them are read so the next
        // poll() does not return at once.
        while (read(wakeRead_, drained, sizeof drained) > 0) {
        }
    }
    bool served = false;
    // polled[0] is the wake pipe, so watch i sits at polled[i + 1].
    for (size_t i = 0; i < ids.size(); ++i) {
        const short events = polled[i + 1].revents;
        if (events == 0) {
            continue;
        }
        // Holding a copy of the shared pointer keeps the handler alive while it runs, even when it
        // unwatches itself.
        std::shared_ptr<FdHandler> handler;
        {
            std::lock_guard lock(mutex_);
            const auto found = watches_.find(ids[i]);
            if (found == watches_.end()) {
                continue;  // unwatched by a handler before it
            }
            handler = found->second.handler;
        }
        RunGuarded([&handler, events] { (*handler)(events); });
        served = true;
    }
    return served;
}

void TEventLoop::Run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (quit_) {
                return;
            }
        }
        Entry entry;
        // One entry runs per turn, then quit_ is checked again, so Quit takes effect after the
        // task that is running.
        if (TakeDue(clock_.NowMs(), entry)) {
            RunGuarded(*entry.task);
            continue;
        }
        ServeWatches(true);
    }
}

// Bytes that came while the clock stood still are served at the first step
// after it moved, as a loop running in real time would have seen them then.
void TEventLoop::AdvanceVirtual(TVirtualClock& clock, int64_t ms) {
    // Each step moves the clock to the next due time, never backward, and calls RunDue. NextDue is
    // read again each time, so tasks posted on the way that fall before the target also get their
    // step.
    const int64_t target = clock.NowMs() + ms;
    RunTasksDue();
    for (;;) {
        const int64_t next = NextDue();
        if (next > target) {
            break;
        }
        clock.SetMs(std::max(next, clock.NowMs()));
        RunDue();
    }
    clock.SetMs(target);
    RunDue();
}

}  // namespace brivanta::common
