#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/TcpSocket.h"

namespace brivanta::common {

// One accepted connection. Its socket belongs to the connection's own thread;
// Close() may be called from any thread.
class TTcpConnection {
  public:
    TTcpConnection(TTcpSocket socket, std::optional<TNetEndpoint> peer)
        : socket_(std::move(socket)),
          peer_(peer.value_or(TNetEndpoint{})),
          peerAddress_(peer_.address.Text()) {}

    TTcpSocket& Socket() { return socket_; }
    const TNetAddress& Peer() const { return peer_.address; }
    // Dotted IPv4 (IPv4 peers on an IPv6 socket too) or compressed IPv6.
    const std::string& PeerAddress() const { return peerAddress_; }
    uint16_t PeerPort() const { return peer_.port; }
    // "a.b.c.d:port" or "[ipv6]:port".
    std::string PeerText() const { return peer_.Text(); }

    // Closes the connection and asks its thread to end after the running
    // handler; the disconnect handler follows.
    void Close();
    bool CloseRequested() const { return closeRequested_; }

    // Called once by the connection's thread after its last handler.
    void Release();

  private:
    std::mutex closeMutex_;  // orders Close() on other threads against Release()
    TTcpSocket socket_;
    const TNetEndpoint peer_;
    const std::string peerAddress_;
    std::atomic<bool> closeRequested_{false};
};

// The events of a connection, all called on that connection's own thread:
// onConnect once, then onExecute again and again while the connection lives,
// then onDisconnect once. An exception escaping onConnect or onExecute goes to
// onException and ends the connection. Unset handlers are skipped.
struct TTcpServerHandlers {
    std::function<void(TTcpConnection&)> onConnect;
    std::function<void(TTcpConnection&)> onExecute;
    std::function<void(TTcpConnection&)> onDisconnect;
    std::function<void(TTcpConnection&, const std::string& message)> onException;
};

// A listener (IPv4, IPv6 or both, as OpenListener binds) that gives every
// connection a thread of its own.
// Start() and Stop() belong to one owning thread; the other members may be
// called from any thread, handlers included.
class TTcpServer {
  public:
    explicit TTcpServer(TTcpServerHandlers handlers);
    ~TTcpServer();
    TTcpServer(const TTcpServer&) = delete;
    TTcpServer& operator=(const TTcpServer&) = delete;

    // Listens on bindAddress:port (port 0 = any free port), as OpenListener
    // does; 0 or an errno value.
    int Start(const std::string& bindAddress, uint16_t port);

    // Enters the stopping state (new connections are closed at once, existing
    // ones are closed now), then joins the listener and every connection thread.
    void Stop();

    bool Active() const { return active_; }
    bool Stopping() const { return stopping_; }
    uint16_t LocalPort() const { return localPort_; }

    // Whether a peer that shuts down its sending side ends the connection (the
    // default). A server whose peers stop writing after a handshake turns this
    // off: its connections then end on a reset or when a write fails.
    void SetHalfCloseEnds(bool ends) { halfCloseEnds_ = ends; }

    // Connections beyond the limit are closed on arrival; 0 = no limit. The
    // count is taken on the accepting thread, so of simultaneous arrivals the
    // ones past the limit, in their order, are refused.
    void SetMaxConnections(int limit) { maxConnections_ = limit; }
    // What a connection refused for the limit is sent before it is closed
    // (default: nothing). Set before Start().
    void SetRefusalReply(std::string reply) { refusalReply_ = std::move(reply); }
    int MaxConnections() const { return maxConnections_; }
    int ConnectionCount() const;

  private:
    struct Peer {
        std::shared_ptr<TTcpConnection> connection;
        std::thread thread;
    };

    void AcceptLoop();
    void Admit(int fd);
    void Refuse(int fd) const;
    void RunConnection(const std::shared_ptr<TTcpConnection>& connection);
    void CallGuarded(const std::function<void(TTcpConnection&)>& handler,
                     TTcpConnection& connection, bool& failed);
    bool PeerGone(TTcpConnection& connection) const;
    void Retire(const TTcpConnection* connection);
    void JoinRetired();

    const TTcpServerHandlers handlers_;
    std::atomic<bool> active_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> maxConnections_{0};
    std::atomic<bool> halfCloseEnds_{true};
    std::string refusalReply_;  // written only while the listener is stopped
    uint16_t localPort_ = 0;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};  // a pipe that wakes the accept loop for Stop()
    std::thread acceptThread_;

    mutable std::mutex peersMutex_;
    std::list<Peer> running_;  // guarded by peersMutex_
    std::list<Peer> retired_;  // guarded by peersMutex_; threads that ended, still to join
};

}  // namespace brivanta::common
