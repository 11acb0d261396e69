#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/LinkFrame.h"

namespace brivanta::link {

// One open connection as the owner sees it.
struct TOpenPeer {
    uint32_t Identity = 0;
    std::string ClassName;  // what the peer announced; empty until it does
};

// The program's side of the link's transport: listens on a Unix-domain
// socket, greets every connecting peer with the program's description and an
// identity of its own, reads the peers' frames and writes queued frames.
//
// Threads: all socket I/O runs on the listener's own thread ("link thread"),
// which never waits for anyone. The arrival callback runs there and must only
// hand the frame on (the owner posts it into its loop). Queue, Reply, Request,
// OpenPeers and SetDescription may be called from any thread; Start and Stop
// belong to the owner.
class TLinkListener {
  public:
    struct Events {
        // Link thread: a Command or Data frame; its Sender is the connection's
        // identity, whatever the peer wrote there.
        std::function<void(TFrame frame)> onArrival;
        // Any thread: a failure the user should hear about.
        std::function<void(const std::string&)> log;
    };

    // Bytes that may wait for a peer that does not read; the next frame
    // beyond them drops the peer.
    static constexpr size_t kMaxQueuedBytes = 8u * 1024 * 1024;

    explicit TLinkListener(Events events);
    ~TLinkListener();
    TLinkListener(const TLinkListener&) = delete;
    TLinkListener& operator=(const TLinkListener&) = delete;

    // Listens on `path` (mode 0600; a stale file there is replaced) and starts
    // the link thread. 0 or an errno value; `error` says why.
    int Start(const std::string& path, uint32_t ownIdentity, TProgramDescription description,
              std::string& error);
    // Ends the link thread, closes every connection and removes the socket.
    void Stop();

    // What the greeting tells peers that connect from now on.
    void SetDescription(TProgramDescription description);

    // Queues an encoded frame for a peer; false when the peer is gone or has
    // just been dropped because it stopped reading.
    bool Queue(uint32_t peer, std::shared_ptr<const std::vector<uint8_t>> frame);
    // Answers a peer's request.
    bool Reply(uint32_t peer, uint32_t serial, int32_t result);
    // Sends a Command or Data frame with Wait and waits up to timeoutMs for its
    // Reply. nullopt for a gone peer, a hung one (no answer to an earlier
    // request yet: returns at once) and on time-out, which makes the peer hung.
    std::optional<int32_t> Request(uint32_t peer, TFrameKind kind, int32_t param,
                                   std::span<const uint8_t> payload, int timeoutMs);

    // The open connections, by identity compared as signed 32-bit numbers.
    std::vector<TOpenPeer> OpenPeers() const;

  private:
    struct Connection {
        int fd = -1;
        std::string className;                                        // guarded
        std::deque<std::shared_ptr<const std::vector<uint8_t>>> out;  // guarded
        size_t outBytes = 0;                                          // guarded
        size_t frontWritten = 0;                                      // guarded
        bool hung = false;                                            // guarded
        bool dropped = false;                                         // guarded: close soon
        std::vector<uint8_t> input;                                   // link thread
    };
    struct Waiter {
        uint32_t peer = 0;
        bool done = false;
        std::optional<int32_t> result;
    };

    void Run();
    void Loop();
    void Accept();
    // Each returns false when the connection must close.
    bool ReadFrom(uint32_t id, Connection& connection);
    bool Handle(uint32_t id, Connection& connection, TFrame frame);
    bool Flush(Connection& connection);
    void Close(uint32_t id, const std::string& reason);
    bool QueueLocked(uint32_t id, Connection& connection,
                     std::shared_ptr<const std::vector<uint8_t>> frame);
    void Wake();
    void Log(const std::string& text) const;

    Events events_;
    std::string path_;
    uint32_t ownIdentity_ = 0;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    TProgramDescription description_;  // guarded
    std::map<uint32_t, std::unique_ptr<Connection>>
        connections_;                      // guarded; changed on link thread
    std::map<uint32_t, Waiter*> waiters_;  // guarded, by serial
    uint32_t nextIdentity_ = 1;            // link thread
    uint32_t nextSerial_ = 1;              // guarded
    bool stopping_ = false;                // guarded
};

}  // namespace brivanta::link
