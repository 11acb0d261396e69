#include "server/icecast/IcecastConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/NameLookup.h"
#include "server/icecast/IcecastProtocol.h"

namespace brivanta::server {

namespace {

// A peer that stops acknowledging is given up after this long.
constexpr int kDeadPeerMs = 10000;
// How often a name lookup in progress is looked at.
constexpr int kLookupPollMs = 20;

}  // namespace

int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

IcecastConnection::StopEvent::StopEvent() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

IcecastConnection::StopEvent::~StopEvent() {
    if (fd >= 0) {
        close(fd);
    }
}

IcecastConnection::IcecastConnection(std::stop_token stop)
    : stop_(stop), onStop_(stop, [this] {
          const uint64_t one = 1;
          if (stopEvent_.fd >= 0) {
              // One write to a fresh eventfd cannot fail for lack of room.
              [[maybe_unused]] const ssize_t written = write(stopEvent_.fd, &one, sizeof one);
          }
      }) {}

int IcecastConnection::WaitReady(short events, int64_t deadlineMs) {
    for (;;) {
        if (stop_.stop_requested()) {
            return ECANCELED;
        }
        const int64_t left = deadlineMs - SteadyNowMs();
        if (left <= 0) {
            return ETIMEDOUT;
        }
        pollfd entries[2] = {{Socket().Fd(), events, 0}, {stopEvent_.fd, POLLIN, 0}};
        const int ready = poll(entries, stopEvent_.fd >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return errno;
        }
        if (ready > 0 && entries[0].revents != 0) {
            return 0;
        }
    }
}

int IcecastConnection::WaitForAddresses(const std::string& host, int64_t deadlineMs,
                                        std::vector<common::NetAddress>& addresses) {
    common::NameLookup lookup;
    lookup.Start(host);
    for (;;) {
        if (auto outcome = lookup.Result()) {
            addresses = std::move(outcome->addresses);
            return addresses.empty() ? common::kUnknownHost : 0;
        }
        const int64_t left = deadlineMs - SteadyNowMs();
        if (left <= 0) {
            return ETIMEDOUT;
        }
        pollfd entry{stopEvent_.fd, POLLIN, 0};
        poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, kLookupPollMs)));
        if (stop_.stop_requested()) {
            return ECANCELED;
        }
    }
}

int IcecastConnection::Connect(const std::string& host, uint16_t port, int timeoutMs) {
    const int64_t deadline = SteadyNowMs() + timeoutMs;
    std::vector<common::NetAddress> addresses;
    if (const int found = WaitForAddresses(host, deadline, addresses); found != 0) {
        return found;
    }
    attempt_.Start(std::move(addresses), port);
    int result = attempt_.Poll();
    while (result == EINPROGRESS) {
        if (const int waited = WaitReady(POLLOUT, deadline); waited != 0) {
            attempt_.Socket().Close();
            return waited;
        }
        result = attempt_.Poll();
    }
    if (result != 0) {
        return result;
    }
    attempt_.Socket().SetDeadPeerTimeout(kDeadPeerMs);
    return 0;
}

int IcecastConnection::Write(std::span<const uint8_t> bytes, int stallMs) {
    size_t done = 0;
    int64_t deadline = SteadyNowMs() + stallMs;
    while (done < bytes.size()) {
        const ssize_t sent = send(Socket().Fd(), bytes.data() + done, bytes.size() - done,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            deadline = SteadyNowMs() + stallMs;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const int waited = WaitReady(POLLOUT, deadline); waited != 0) {
                return waited;
            }
        } else if (sent < 0 && errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int IcecastConnection::ReadHead(std::string& head, int timeoutMs) {
    const int64_t deadline = SteadyNowMs() + timeoutMs;
    head.clear();
    char buffer[2048];
    for (;;) {
        const ssize_t got = recv(Socket().Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            head.append(buffer, static_cast<size_t>(got));
            if (HttpHeadEnd(head) != std::string::npos) {
                return 0;
            }
            if (head.size() > kMaxHeadBytes) {
                return EMSGSIZE;
            }
        } else if (got == 0) {
            // A peer may close right after an incomplete head; its status line still counts.
            return head.empty() ? ECONNRESET : 0;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int waited = WaitReady(POLLIN, deadline); waited != 0) {
                return waited;
            }
        } else if (errno != EINTR) {
            return errno;
        }
    }
}

}  // namespace brivanta::server
