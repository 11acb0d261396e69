/*
 * Runs one epoll loop on its own thread. Each event's 64-bit data packs the hosting client's tag,
 * in the top 8 bits, and the client's key, in the rest. RunOnce uses the tag to route the event to
 * that client. Wake-ups from other threads set a flag and then write to one eventfd, which the
 * loop drains before running the flagged handlers. Timers sit in a multimap ordered by due time,
 * and the earliest one sets epoll_wait's timeout. Each pass ends by calling every client's
 * OnPassEnd.
 */
#include "server/net/Reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>

#include "common/Priority.h"
#include "common/TcpSocket.h"

namespace brivanta::server {

namespace {

constexpr int kMaxEvents = 256;
constexpr int kTagShift = 56;
constexpr uint64_t kKeyMask = (uint64_t{1} << kTagShift) - 1;
// The eventfd's key: above every client's tag.
constexpr uint64_t kWakeKey = ~uint64_t{0};

// Keys are cut to their low 56 bits. For example, tag 2 and key 5 give 0x0200000000000005.
uint64_t EventData(uint8_t tag, uint64_t key) {
    return (uint64_t{tag} << kTagShift) | (key & kKeyMask);
}

}  // namespace

TReactor::TReactor(LogFn log)
    : log_(std::move(log)),
      epollFd_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    // If either descriptor could not be made, nothing is registered and Start later reports
    // EMFILE.
    epoll_event event{EPOLLIN, {.u64 = kWakeKey}};
    if (epollFd_ >= 0 && wakeFd_ >= 0) {
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
    }
}

TReactor::~TReactor() {
    Stop();
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
    if (epollFd_ >= 0) {
        close(epollFd_);
    }
}

int64_t TReactor::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint8_t TReactor::Host(IReactorClient& client) {
    clients_.push_back(&client);
    // The tag is the client's index in clients_, which RunOnce recovers with data >> kTagShift.
    return static_cast<uint8_t>(clients_.size() - 1);
}

TReactor::WakeId TReactor::AddWake(Handler handler) {
    wakes_.emplace_back().handler = std::move(handler);
    return wakes_.size() - 1;
}

void TReactor::Wake(WakeId id) {
    // The flag is stored before the eventfd write, so the loop that wakes on the write finds it
    // set. Several Wake calls before the loop runs add up in the eventfd counter but lead to one
    // handler run.
    wakes_[id].pending.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wakeFd_, &one, sizeof(one));
}

int TReactor::Watch(uint8_t tag, uint64_t key, int fd, uint32_t events) {
    epoll_event event{events, {.u64 = EventData(tag, key)}};
    return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) < 0 ? errno : 0;
}

int TReactor::Rewatch(uint8_t tag, uint64_t key, int fd, uint32_t events) {
    epoll_event event{events, {.u64 = EventData(tag, key)}};
    return epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event) < 0 ? errno : 0;
}

void TReactor::Unwatch(int fd) {
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

TReactor::TimerId TReactor::AddTimer(int64_t dueMs, Handler handler) {
    const TimerId id = nextTimer_++;
    timers_.emplace(dueMs, Timer{id, std::move(handler)});
    return id;
}

void TReactor::CancelTimer(TimerId id) {
    const auto found = std::find_if(timers_.begin(), timers_.end(),
                                    [id](const auto& entry) { return entry.second.id == id; });
    if (found != timers_.end()) {
        timers_.erase(found);
    }
}

int TReactor::Start() {
    if (running_) {
        return EALREADY;
    }
    if (epollFd_ < 0 || wakeFd_ < 0) {
        return EMFILE;
    }
    stopping_ = false;
    running_ = true;
    // On failure of either fd the thread is never started and running_ stays false.
    thread_ = std::thread([this] { Loop(); });
    return 0;
}

void TReactor::Stop() {
    if (!running_) {
        return;
    }
    stopping_ = true;
    const uint64_t one = 1;
    // The write makes a blocked epoll_wait return, so the loop sees stopping_ without waiting for
    // a timer.
    [[maybe_unused]] const auto written = write(wakeFd_, &one, sizeof(one));
    thread_.join();
    // Timers are cleared only after the join, because timers_ belongs to the loop thread while it
    // runs.
    timers_.clear();
    running_ = false;
}

void TReactor::Loop() {
    common::RaiseThreadPriorityOneStep();
    while (!stopping_) {
        Guarded([this] { RunOnce(); });
    }
    // Clients are told of the stop on the loop thread itself, after the last pass and before
    // Stop's join returns.
    for (IReactorClient* client : clients_) {
        Guarded([client] { client->OnStop(); });
    }
}

void TReactor::Guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        log_(std::string("Stream sender: ") + error.what());
    } catch (...) {
        log_("Stream sender: unknown error");
    }
}

int TReactor::TimeoutMs(int64_t now) const {
    if (timers_.empty()) {
        return -1;  // nothing due: sleep until something happens
    }
    // The wait is held to between 0 and 60000 ms. For example, with a timer due at now+25 the wait
    // is 25. An overdue timer gives 0, and one due in two minutes gives 60000, after which the
    // loop recomputes.
    return static_cast<int>(std::clamp<int64_t>(timers_.begin()->first - now, 0, 60000));
}

void TReactor::RunOnce() {
    epoll_event events[kMaxEvents];
    const int count = epoll_wait(epollFd_, events, kMaxEvents, TimeoutMs(NowMs()));
    // On EINTR, count is -1, so no event is handled, but timers and pass ends still run. Any other
    // error skips the whole pass.
    if (count < 0 && errno != EINTR) {
        log_("Stream sender: " + common::SocketErrorText(errno));
        return;
    }
    const int64_t now = NowMs();
    bool woken = false;
    for (int i = 0; i < count; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == kWakeKey) {
            uint64_t drained = 0;
            // One read of the non-blocking eventfd returns the whole counter and resets it to
            // zero.
            [[maybe_unused]] const auto got = read(wakeFd_, &drained, sizeof(drained));
            woken = true;
        } else {
            clients_[data >> kTagShift]->OnEvent(data & kKeyMask, events[i].events, now);
        }
    }
    if (woken) {
        RunWakes(now);
    }
    // Timers run after the wake-up handlers, and every client's OnPassEnd runs after both, so it
    // sees all changes made in the pass.
    RunTimers(now);
    for (IReactorClient* client : clients_) {
        client->OnPassEnd(now);
    }
}

void TReactor::RunWakes(int64_t now) {
    for (WakeSlot& slot : wakes_) {
        // exchange clears the flag before the handler runs, so a Wake that comes during the
        // handler schedules a later run.
        if (slot.pending.exchange(false, std::memory_order_acq_rel)) {
            slot.handler(now);
        }
    }
}

// One at a time, so that a handler may cancel a timer due in the same pass;
// a timer added by a handler runs in a later pass, even when due already.
void TReactor::RunTimers(int64_t now) {
    const TimerId addedBefore = nextTimer_;
    for (auto it = timers_.begin(); it != timers_.end() && it->first <= now;) {
        // Ids at or above addedBefore were added during this pass, so they are skipped. For
        // example, with nextTimer_ at 7 on entry, a timer given id 7 by a handler waits for the
        // next pass.
        if (it->second.id >= addedBefore) {
            ++it;
            continue;
        }
        Handler handler = std::move(it->second.handler);
        timers_.erase(it);
        handler(now);
        // The scan restarts from the front because the handler may have erased other entries.
        it = timers_.begin();
    }
}

}  // namespace brivanta::server
