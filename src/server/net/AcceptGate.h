#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/net/NetContact.h"

namespace brivanta::server {

// Takes the connections waiting on a non-blocking listening socket that an
// epoll set watches, a bounded number per pass so that a flood of arrivals
// cannot starve the connections already there. When the process is out of
// descriptors the socket is left unwatched for a moment instead of being
// spun on, and the failure is logged at most every 10 s. Owned by the
// sender's loop thread.
class AcceptGate {
  public:
    // name: how the log calls the socket ("Stream listener").
    explicit AcceptGate(std::string name) : name_(std::move(name)) {}

    void Attach(int epollFd, int listenFd, uint64_t listenId);
    // Hands each accepted descriptor to admit.
    void AcceptPending(int64_t now, const std::function<void(int fd)>& admit, const LogFn& log);
    // Watches the socket again once the pause is over.
    void ResumeWhenDue(int64_t now);
    bool Paused() const { return paused_; }

  private:
    void Watch(uint32_t events);

    const std::string name_;
    int epollFd_ = -1;
    int listenFd_ = -1;
    uint64_t listenId_ = 0;
    bool paused_ = false;
    int64_t resumeAt_ = 0;
    int64_t lastLog_ = 0;
};

}  // namespace brivanta::server
