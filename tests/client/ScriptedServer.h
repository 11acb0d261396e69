#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "LoopbackListener.h"
#include "common/TcpSocket.h"

namespace brivanta::client::testkit {

// A stream server on loopback that plays a script the test chooses: every
// accepted connection runs the script that is set at that moment, on a
// thread of its own, until the script returns or the connection is cut.
class ScriptedServer {
  public:
    // The connection's socket; a script returns when done (the connection is
    // then closed) and should end soon once Cut() reports true.
    struct Connection {
        int fd;
        const std::atomic<bool>& cut;
        bool Cut() const { return cut; }
        // Sends all of it; false once the peer is gone or the connection is cut.
        bool Send(const void* data, size_t size) const {
            const auto* next = static_cast<const uint8_t*>(data);
            while (size > 0 && !cut) {
                const ssize_t sent = send(fd, next, size, MSG_NOSIGNAL);
                if (sent <= 0) {
                    return false;
                }
                next += sent;
                size -= static_cast<size_t>(sent);
            }
            return size == 0;
        }
        bool Send(const std::vector<uint8_t>& bytes) const {
            return Send(bytes.data(), bytes.size());
        }
        // Waits until cut or the peer has closed.
        void Hold() const {
            char byte;
            while (!cut) {
                pollfd entry{fd, POLLIN, 0};
                if (poll(&entry, 1, 20) > 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                    return;
                }
            }
        }
    };
    using Script = std::function<void(const Connection&)>;

    explicit ScriptedServer(Script script) : script_(std::make_shared<Script>(std::move(script))) {
        listener_ = test::ListenOnLoopback(16, port_);
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    }

    ~ScriptedServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        acceptThread_.join();
        CutAll();
        std::lock_guard lock(mutex_);
        for (auto& session : sessions_) {
            session->thread.join();
            close(session->fd);
        }
        close(listener_);
    }

    uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_; }

    // The script for connections accepted from now on.
    void SetScript(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::make_shared<Script>(std::move(script));
    }

    // Ends every open connection: its script is told, its socket shut down.
    void CutAll() {
        std::lock_guard lock(mutex_);
        for (auto& session : sessions_) {
            session->cut = true;
            shutdown(session->fd, SHUT_RDWR);
        }
    }

    // A script that forwards the connection to a real server, both ways.
    static Script RelayTo(uint16_t port) {
        return [port](const Connection& connection) {
            common::TTcpSocket upstream;
            if (upstream.Connect("127.0.0.1", port, 2000) != 0) {
                return;
            }
            pollfd fds[2] = {{connection.fd, POLLIN, 0}, {upstream.Fd(), POLLIN, 0}};
            char buffer[65536];
            while (!connection.Cut() && poll(fds, 2, 50) >= 0) {
                for (int side = 0; side < 2; ++side) {
                    if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                        continue;
                    }
                    const ssize_t got = read(fds[side].fd, buffer, sizeof buffer);
                    const int to = side == 0 ? upstream.Fd() : connection.fd;
                    if (got <= 0 ||
                        send(to, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
                        return;
                    }
                }
            }
        };
    }

  private:
    struct Session {
        int fd = -1;
        std::atomic<bool> cut{false};
        std::thread thread;
    };

    void AcceptLoop() {
        while (!stopping_) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            ++accepted_;
            std::lock_guard lock(mutex_);
            auto session = std::make_unique<Session>();
            session->fd = fd;
            Session* running = session.get();
            session->thread = std::thread([running, script = script_] {
                (*script)(Connection{running->fd, running->cut});
                shutdown(running->fd, SHUT_RDWR);  // closed at the end, so never reused meanwhile
            });
            sessions_.push_back(std::move(session));
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::shared_ptr<Script> script_;                  // guarded by mutex_
    std::vector<std::unique_ptr<Session>> sessions_;  // guarded by mutex_
};

}  // namespace brivanta::client::testkit
