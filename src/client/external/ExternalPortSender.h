#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/TcpSocket.h"

namespace brivanta::client {

// Forwards the stream's external data blocks to a receiver on the LAN: one
// connection, opened by the first block and kept; on each new connection the
// receiver's greeting line is logged, the password goes out as a line and an
// empty answer admits the client. Each block goes out as a 2-byte length (of
// the payload), the type byte and the payload.
//
// Threads: Send and Close are called on the client's loop thread and never
// wait for the network: the connection, its login and the writes run on a
// thread of the sender's own, each step bounded to kStepTimeoutMs, so a dead
// receiver never holds playback. Log lines come from that thread.
class TExternalPortSender {
  public:
    using LogFn = std::function<void(const std::string&)>;
    struct Target {
        std::string host;
        uint16_t port = 0;
        std::string password;
        bool operator==(const Target&) const = default;
    };

    static constexpr int kStepTimeoutMs = 5000;
    // Blocks waiting for the thread at most; beyond them the oldest go.
    static constexpr size_t kMaxWaitingBlocks = 256;

    explicit TExternalPortSender(LogFn log);
    // Ends the thread; blocks still waiting are dropped. A read or write under
    // way is cut short; a connect under way ends within its step.
    ~TExternalPortSender();
    TExternalPortSender(const TExternalPortSender&) = delete;
    TExternalPortSender& operator=(const TExternalPortSender&) = delete;

    void SetStepTimeout(int ms) { stepTimeoutMs_ = ms; }
    // Queues one block for the target (a changed target closes the old
    // connection first).
    void Send(const Target& target, uint8_t type, std::vector<uint8_t> payload);
    // The client stops: waiting blocks are dropped and the connection closes.
    void Close();

  private:
    struct Block {
        Target target;
        uint8_t type = 0;
        std::vector<uint8_t> payload;
    };

    void Run();
    void Forward(const Block& block);
    bool Login(const Target& target);
    void CloseSocket();
    void Log(const std::string& text);

    const LogFn log_;
    int stepTimeoutMs_ = kStepTimeoutMs;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Block> waiting_;    // guarded by mutex_
    bool closeRequested_ = false;  // guarded by mutex_
    bool stopping_ = false;        // guarded by mutex_
    int connectedFd_ = -1;         // guarded by mutex_: the socket while connected, for the stop

    // The sender's thread only (closed under mutex_).
    common::TTcpSocket socket_;
    Target connectedTo_;

    std::thread thread_;
};

}  // namespace brivanta::client
