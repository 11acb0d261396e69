/*
 * Opens a listening socket under a reactor's tag and key, then drains it in bounded passes.
 * AdmitArrivals runs only when NoteArrivals flagged news, and it stops watching the socket in two
 * cases: when the caller has no room, the socket is held; when the process is out of descriptors
 * or memory, it is paused for 100 ms. ResumeWhenDue and Release each watch the socket again only
 * once the other condition is also clear. Open resets these flags, so a reopened gate starts
 * watching with nothing held or paused.
 */
#include "server/net/AcceptGate.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/TcpSocket.h"

namespace brivanta::server {

namespace {

// The cap keeps one pass from delaying the events of connections already there; arrivals beyond it
// stay in the system's queue.
constexpr int kAcceptsPerPass = 64;
constexpr int kPauseMs = 100;
constexpr int kLogIntervalMs = 10000;

}  // namespace

int TAcceptGate::Open(TReactor& reactor, uint8_t tag, uint64_t key, const std::string& bindAddress,
                      uint16_t port) {
    // Closing first means a second Open neither leaks the previous socket nor leaves it watched.
    Close();
    int fd = -1;
    uint16_t localPort = 0;
    if (const int rc = common::OpenListener(bindAddress, port, true, fd, localPort); rc != 0) {
        return rc;
    }
    // A socket the reactor could not watch is closed here, because listenFd_ is not yet set and
    // Close would not see it.
    if (const int rc = reactor.Watch(tag, key, fd, EPOLLIN); rc != 0) {
        close(fd);
        return rc;
    }
    reactor_ = &reactor;
    tag_ = tag;
    listenKey_ = key;
    listenFd_ = fd;
    localPort_ = localPort;
    arrivals_ = false;
    paused_ = false;
    held_ = false;
    return 0;
}

void TAcceptGate::Close() {
    if (listenFd_ < 0) {
        return;
    }
    reactor_->Unwatch(listenFd_);
    close(listenFd_);
    listenFd_ = -1;
    localPort_ = 0;
}

void TAcceptGate::AdmitArrivals(int64_t now, const std::function<bool()>& mayTake,
                                const std::function<void(int fd)>& admit, const LogFn& log) {
    if (!arrivals_) {
        return;
    }
    arrivals_ = false;
    for (int i = 0; i < kAcceptsPerPass && !paused_; ++i) {
        if (!mayTake()) {
            held_ = true;
            Watch(0);
            return;
        }
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            admit(fd);
            continue;
        }
        // Only resource exhaustion pauses; any other error, such as EAGAIN once the queue is
        // empty, ends the pass with the socket still watched.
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

void TAcceptGate::ResumeWhenDue(int64_t now) {
    if (paused_ && now >= resumeAt_) {
        paused_ = false;
        // A socket still held for want of room stays unwatched here; Release watches it again
        // instead.
        if (!held_) {
            Watch(EPOLLIN);
        }
    }
}

void TAcceptGate::Release() {
    if (held_) {
        held_ = false;
        if (!paused_) {
            Watch(EPOLLIN);
        }
    }
}

void TAcceptGate::Watch(uint32_t events) {
    reactor_->Rewatch(tag_, listenKey_, listenFd_, events);
}

}  // namespace brivanta::server
