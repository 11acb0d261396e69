/*
 * Moves blocks from the loop thread to a TCP receiver through a bounded queue and a worker thread.
 * Send and Close only touch the queue and flags under the mutex, then wake the worker. Run takes
 * one block at a time and drops the lock while Forward connects, logs in and writes. Only the
 * socket's descriptor is shared, so the destructor can shut it down to end a blocked read or write
 * before joining.
 */
#include "client/external/ExternalPortSender.h"

#include <sys/socket.h>

#include <exception>

#include "common/NetAddress.h"

namespace brivanta::client {

namespace {

// Bounds the greeting and answer lines read during login.
constexpr size_t kMaxLineBytes = 4096;

// A failure of the connection to the receiver, naming it: "Extrenal: Connection
// refused (host:port)".
std::string FailureText(int code, const TExternalPortSender::Target& target) {
    return "Extrenal: " + common::SocketErrorText(code) + " (" +
           common::HostPortText(target.host, target.port) + ")";
}

}  // namespace

TExternalPortSender::TExternalPortSender(LogFn log)
    : log_(std::move(log)), thread_([this] { Run(); }) {}

TExternalPortSender::~TExternalPortSender() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (connectedFd_ >= 0) {
            shutdown(connectedFd_, SHUT_RDWR);  // wakes a read or write under way
        }
    }
    wake_.notify_all();
    // The woken thread sees stopping_, leaves its loop and returns, so the join ends.
    thread_.join();
}

void TExternalPortSender::Send(const Target& target, uint8_t type, std::vector<uint8_t> payload) {
    {
        std::lock_guard lock(mutex_);
        // A new block arriving with 256 already waiting pushes out the oldest, so the queue never
        // exceeds 256.
        if (waiting_.size() == kMaxWaitingBlocks) {
            waiting_.pop_front();  // the receiver lags far behind: the oldest is the least useful
        }
        waiting_.push_back(Block{target, type, std::move(payload)});
    }
    wake_.notify_all();
}

void TExternalPortSender::Close() {
    {
        std::lock_guard lock(mutex_);
        waiting_.clear();
        closeRequested_ = true;
    }
    wake_.notify_all();
}

void TExternalPortSender::Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // A Close request is handled before any waiting block, so blocks queued after Close go
        // over a fresh connection.
        if (closeRequested_) {
            closeRequested_ = false;
            // Done inline rather than through CloseSocket, which would lock mutex_ again while Run
            // already holds it.
            connectedFd_ = -1;
            socket_.Close();
            continue;
        }
        if (waiting_.empty()) {
            // A spurious wake only loops back, because every condition is checked again.
            wake_.wait(lock);
            continue;
        }
        Block block = std::move(waiting_.front());
        waiting_.pop_front();
        // The lock is released during network work, so Send and Close never wait on the network.
        lock.unlock();
        try {
            Forward(block);
        } catch (const std::exception& error) {  // e.g. no memory for the frame
            Log(std::string("Extrenal: ") + error.what());
            CloseSocket();
        }
        lock.lock();
    }
}

void TExternalPortSender::Forward(const Block& block) {
    // A block for a different target ends the old connection before logging in anew.
    if (socket_.IsOpen() && !(connectedTo_ == block.target)) {
        CloseSocket();
    }
    if (!socket_.IsOpen() && !Login(block.target)) {
        return;  // the block is dropped; the next one tries again
    }
    const auto length = static_cast<uint16_t>(block.payload.size());
    // Example: a 300-byte payload (0x012C) of type 7 gets the head bytes 0x2C, 0x01, 0x07, low
    // byte first.
    const uint8_t head[3] = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8),
                             block.type};
    const int result =
        socket_.WriteParts({std::span<const uint8_t>(head),
                            std::span<const uint8_t>(block.payload.data(), block.payload.size())});
    if (result != 0) {
        Log(FailureText(result, block.target));
        CloseSocket();
    }
}

// Connects and logs in; false (logged, connection closed) when that fails.
bool TExternalPortSender::Login(const Target& target) {
    connectedTo_ = target;
    int result = socket_.Connect(target.host, target.port, stepTimeoutMs_);
    if (result != 0) {
        Log(FailureText(result, target));
        CloseSocket();
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // Shared under the lock so the destructor can shut down the socket while the login reads
        // are still waiting.
        connectedFd_ = socket_.Fd();
    }
    socket_.SetDeadPeerTimeout(stepTimeoutMs_);
    std::string greeting;
    result = common::ReadLine(socket_, greeting, stepTimeoutMs_, kMaxLineBytes);
    if (result == 0) {
        // The password goes out only after a greeting line has been read.
        Log("Login to " + greeting);
        const std::string line = target.password + "\r\n";
        result = socket_.WriteAll(line.data(), line.size());
    }
    std::string answer;
    if (result == 0) {
        result = common::ReadLine(socket_, answer, stepTimeoutMs_, kMaxLineBytes);
    }
    if (result != 0) {
        Log(FailureText(result, target));
        CloseSocket();
        return false;
    }
    // An empty line admits the client. Any other answer is logged as the receiver's text, and the
    // connection is closed.
    if (!answer.empty()) {
        CloseSocket();
        Log(answer);
        return false;
    }
    return true;
}

void TExternalPortSender::CloseSocket() {
    std::lock_guard lock(mutex_);
    connectedFd_ = -1;
    socket_.Close();
}

// Nothing is logged once the owner is going: its log may be gone with it.
void TExternalPortSender::Log(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is read under the mutex because the destructor sets it from another thread.
        if (stopping_) {
            return;
        }
    }
    log_(text);
}

}  // namespace brivanta::client
