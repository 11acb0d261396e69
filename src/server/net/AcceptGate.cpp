#include "server/net/AcceptGate.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/TcpSocket.h"

namespace brivanta::server {

namespace {

constexpr int kAcceptsPerPass = 64;
constexpr int kPauseMs = 100;
constexpr int kLogIntervalMs = 10000;

}  // namespace

int AcceptGate::Attach(Reactor& reactor, uint8_t tag, int listenFd, uint64_t listenKey) {
    reactor_ = &reactor;
    tag_ = tag;
    listenFd_ = listenFd;
    listenKey_ = listenKey;
    paused_ = false;
    return reactor.Watch(tag, listenKey, listenFd, EPOLLIN);
}

void AcceptGate::AcceptPending(int64_t now, const std::function<void(int fd)>& admit,
                               const LogFn& log) {
    for (int i = 0; i < kAcceptsPerPass && !paused_; ++i) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            admit(fd);
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The pending connection stays queued; wait instead of spinning on it.
            if (now - lastLog_ >= kLogIntervalMs) {
                log(name_ + " cannot accept: " + common::SocketErrorText(errno));
                lastLog_ = now;
            }
            Watch(0);
            paused_ = true;
            resumeAt_ = now + kPauseMs;
        }
        return;
    }
}

void AcceptGate::ResumeWhenDue(int64_t now) {
    if (paused_ && now >= resumeAt_) {
        Watch(EPOLLIN);
        paused_ = false;
    }
}

void AcceptGate::Watch(uint32_t events) {
    reactor_->Rewatch(tag_, listenKey_, listenFd_, events);
}

}  // namespace brivanta::server
