#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/net/LogFunction.h"
#include "server/net/Reactor.h"

namespace brivanta::server {

// Takes the connections waiting on a non-blocking listening socket that a
// reactor watches, a bounded number per pass so that a flood of arrivals
// cannot starve the connections already there. When the process is out of
// descriptors the socket is left unwatched for a moment instead of being
// spun on, and the failure is logged at most every 10 s. Owned by its port;
// Attach before the reactor runs, the rest on the reactor's thread.
class AcceptGate {
  public:
    // name: how the log calls the socket ("Stream listener").
    explicit AcceptGate(std::string name) : name_(std::move(name)) {}

    // Watches the listening socket under the port's tag and key; 0 or an errno value.
    int Attach(Reactor& reactor, uint8_t tag, int listenFd, uint64_t listenKey);
    // Hands each accepted descriptor to admit.
    void AcceptPending(int64_t now, const std::function<void(int fd)>& admit, const LogFn& log);
    // Watches the socket again once the pause is over.
    void ResumeWhenDue(int64_t now);
    bool Paused() const { return paused_; }

  private:
    void Watch(uint32_t events);

    const std::string name_;
    Reactor* reactor_ = nullptr;
    uint8_t tag_ = 0;
    int listenFd_ = -1;
    uint64_t listenKey_ = 0;
    bool paused_ = false;
    int64_t resumeAt_ = 0;
    int64_t lastLog_ = 0;
};

}  // namespace brivanta::server
