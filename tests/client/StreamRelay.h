#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackListener.h"
#include "common/TcpSocket.h"

namespace brivanta::client::testkit {

// How an outage of the relay looks to the client.
enum class Outage {
    Close,   // the connection is closed; new ones are closed at once
    Reset,   // the connection is reset; new ones are reset at once
    Stall,   // nothing moves either way; new connections wait unanswered
    Refuse,  // the connection is closed; nothing listens on the port
};

// A TCP relay on loopback that the test controls: every connection to it is
// forwarded to the target, both ways, until the test cuts it.
class StreamRelay {
  public:
    // fromAddress: the loopback address the relay connects to the target
    // from, so that the target sees the relays of two networks apart.
    explicit StreamRelay(uint16_t targetPort, std::string fromAddress = {})
        : targetPort_(targetPort), fromAddress_(std::move(fromAddress)) {
        listener_ = test::ListenOnLoopback(64, port_);
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    }

    ~StreamRelay() {
        stopping_ = true;
        mode_ = Mode::Normal;
        shutdown(listener_, SHUT_RDWR);
        acceptThread_.join();
        DropAll();
        for (auto& pump : pumps_) {
            pump.join();
        }
        close(listener_);
    }

    uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_; }

    // Cuts every relayed connection on both sides.
    void DropAll() {
        std::lock_guard lock(mutex_);
        for (const auto& [client, server] : open_) {
            shutdown(client, SHUT_RDWR);
            shutdown(server, SHUT_RDWR);
        }
    }

    // Puts the relay out of service for `ms` in the way of `kind`; returns
    // when it serves again.
    void Interrupt(Outage kind, int ms) {
        switch (kind) {
            case Outage::Close:
                mode_ = Mode::CloseNew;
                DropAll();
                break;
            case Outage::Reset:
                mode_ = Mode::ResetNew;
                ResetAll();
                break;
            case Outage::Stall:
                mode_ = Mode::Stall;
                break;
            case Outage::Refuse:
                mode_ = Mode::Closed;
                shutdown(listener_, SHUT_RDWR);
                DropAll();
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (kind == Outage::Refuse) {
            while (!acceptIdle_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            close(listener_);
            uint16_t samePort = port_;
            listener_ = test::ListenOnLoopback(64, samePort);
        }
        mode_ = Mode::Normal;
    }

  private:
    enum class Mode { Normal, CloseNew, ResetNew, Stall, Closed };

    // Closing with a zero linger sends a reset instead of a FIN.
    static void CloseWithReset(int fd) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd);
    }

    // The client sides are reset; the pumps close the server sides.
    void ResetAll() {
        std::lock_guard lock(mutex_);
        for (const auto& [client, server] : open_) {
            const linger abort{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            shutdown(server, SHUT_RDWR);
        }
    }

    void AcceptLoop() {
        while (!stopping_) {
            if (mode_ == Mode::Stall || mode_ == Mode::Closed) {
                acceptIdle_ = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            acceptIdle_ = false;
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) {
                continue;  // the listener was shut down: the mode says what next
            }
            if (mode_ == Mode::CloseNew) {
                close(client);
                continue;
            }
            if (mode_ == Mode::ResetNew || Abandoned(client)) {
                CloseWithReset(client);
                continue;
            }
            common::TTcpSocket upstream;
            if (upstream.Connect("127.0.0.1", targetPort_, 2000, fromAddress_) != 0) {
                close(client);
                continue;
            }
            const int server = dup(upstream.Fd());
            upstream.Close();
            ++accepted_;
            std::lock_guard lock(mutex_);
            open_.emplace_back(client, server);
            pumps_.emplace_back([this, client, server] { Pump(client, server); });
        }
    }

    // A connection that waited through a stall may have been given up by the
    // client already; relaying it would only make the server see a failed login.
    static bool Abandoned(int fd) {
        char byte;
        return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    void Pump(int client, int server) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[65536];
        for (;;) {
            if (mode_ == Mode::Stall) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (poll(fds, 2, 20) < 0) {
                break;
            }
            if (Forward(fds[0], server, buffer, sizeof buffer) ||
                Forward(fds[1], client, buffer, sizeof buffer)) {
                break;
            }
        }
        std::lock_guard lock(mutex_);
        std::erase(open_, std::make_pair(client, server));
        close(client);
        close(server);
    }

    // True when the connection has ended.
    static bool Forward(const pollfd& from, int to, char* buffer, size_t size) {
        if ((from.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return false;
        }
        const ssize_t got = read(from.fd, buffer, size);
        if (got <= 0) {
            return true;
        }
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t n =
                send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                return true;
            }
            sent += n;
        }
        return false;
    }

    const uint16_t targetPort_;
    const std::string fromAddress_;
    std::atomic<int> listener_{-1};
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<Mode> mode_{Mode::Normal};
    std::atomic<bool> acceptIdle_{false};  // the accept thread waits out the mode
    std::atomic<int> accepted_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::pair<int, int>> open_;  // client and server sides; guarded by mutex_
    std::vector<std::thread> pumps_;         // guarded by mutex_
};

}  // namespace brivanta::client::testkit
