#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "server/net/LogFunction.h"

namespace brivanta::server {

// A port the reactor hosts: it receives the events of the descriptors it
// watches, by the key it gave each, and is told when every pass ends and
// when the reactor stops. All three run on the reactor's thread.
class IReactorClient {
  public:
    virtual ~IReactorClient() = default;
    virtual void OnEvent(uint64_t key, uint32_t events, int64_t now) = 0;
    // After every pass: e.g. free the records of connections ended in it.
    virtual void OnPassEnd(int64_t now) = 0;
    // The reactor stops: end every connection and free its record, and
    // forget the timers (the reactor drops them). The listening socket
    // stays the owner's to close.
    virtual void OnStop() = 0;
};

// One event loop thread for the network outputs: an epoll set, wake-ups
// that any thread may signal through one eventfd, and one-shot timers. The
// ports it hosts are equals: each watches its own descriptors under keys of
// its own and none sees another's.
//
// Threads: Host and AddWake come before Start, on the owner's thread. Start
// and Stop belong to the owner's thread; Stop joins the loop. Wake may be
// called from any thread at any time while the reactor exists. Watch,
// Rewatch and Unwatch may be called before Start or on the loop thread;
// AddTimer and CancelTimer on the loop thread only (or while it is stopped).
// The hosted clients, the wake-up functions and the timers run on the loop
// thread. An exception that escapes one of them is logged and the loop goes
// on.
//
// Ownership: the owner keeps the hosted clients alive for as long as the
// reactor (they are not owned). Timers left at Stop are dropped.
class TReactor {
  public:
    using Handler = std::function<void(int64_t now)>;
    using WakeId = size_t;
    using TimerId = uint64_t;

    // log: where an escaped error goes, prefixed with "Stream sender: ".
    explicit TReactor(LogFn log);
    ~TReactor();
    TReactor(const TReactor&) = delete;
    TReactor& operator=(const TReactor&) = delete;

    // The steady clock every deadline of the hosted ports is on, in ms.
    static int64_t NowMs();

    // Before Start. The client's tag, which names it in Watch (at most 255 clients).
    uint8_t Host(IReactorClient& client);
    // Before Start: a function run on the loop thread once after one or
    // more Wake(id) calls.
    WakeId AddWake(Handler handler);
    // Any thread: asks the loop to run the wake-up function soon.
    void Wake(WakeId id);

    // 0 or an errno value. key must be below 2^56.
    int Watch(uint8_t tag, uint64_t key, int fd, uint32_t events);
    int Rewatch(uint8_t tag, uint64_t key, int fd, uint32_t events);
    void Unwatch(int fd);

    // Runs handler once at dueMs (on NowMs' clock) or soon after.
    TimerId AddTimer(int64_t dueMs, Handler handler);
    void CancelTimer(TimerId id);

    // 0 or an errno value (the epoll set or the eventfd could not be made).
    int Start();
    // Runs every client's OnStop on the loop thread, then joins it.
    void Stop();
    bool Running() const { return running_; }

  private:
    struct WakeSlot {
        std::atomic<bool> pending{false};
        Handler handler;
    };
    struct Timer {
        TimerId id;
        Handler handler;
    };

    void Loop();
    void RunOnce();
    int TimeoutMs(int64_t now) const;
    void RunWakes(int64_t now);
    void RunTimers(int64_t now);
    void Guarded(const std::function<void()>& work);

    const LogFn log_;
    const int epollFd_;
    const int wakeFd_;
    std::vector<IReactorClient*> clients_;
    std::deque<WakeSlot> wakes_;  // never moves: Wake reads it from any thread
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;

    // Owned by the loop thread.
    std::multimap<int64_t, Timer> timers_;  // by due time
    TimerId nextTimer_ = 1;
};

}  // namespace brivanta::server
