/*
 * Serves one program's link socket: a background thread accepts connections from processes of the
 * same user, greets each and reads their frames. Other threads call Queue, Reply and Request,
 * which append shared frame buffers to a connection's out queue under mutex_. They then write a
 * byte to the wake pipe so that the thread's poll rebuilds its set with POLLOUT. Request blocks on
 * answered_ until Handle matches the peer's Reply by serial, or until Close or Stop gives up on
 * it. Start must succeed before the thread runs; Stop joins it, closes every descriptor and
 * removes the socket file.
 */
#include "link/LinkListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>

namespace brivanta::link {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// As many connects as the system lets wait for accept: a burst of control
// programs started at once all get in.
int ListenBacklog() {
    // An unreadable file, or a value of 0 or less, falls back to SOMAXCONN.
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    int backlog = 0;
    return limit >> backlog && backlog > 0 ? backlog : SOMAXCONN;
}

std::string ErrnoText(int code) {
    return std::strerror(code);
}

}  // namespace

TLinkListener::TLinkListener(Events events) : events_(std::move(events)) {}

TLinkListener::~TLinkListener() {
    Stop();
}

int TLinkListener::Start(const std::string& path, uint32_t ownIdentity,
                         TProgramDescription description, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which the memcpy below copies.
    if (path.size() >= sizeof(address.sun_path)) {
        error = "socket path too long: " + path;
        return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int wake[2];
    // Non-blocking so that Wake never blocks on a full pipe, and the loop's drain stops once the
    // pipe is empty.
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        const int code = errno;
        error = "cannot create a pipe: " + ErrnoText(code);
        return code;
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The name carries our process id, so a file already there is left by a
    // program that is gone.
    unlink(path.c_str());
    // unlink runs first because bind fails on an existing file, and chmod to 0600 narrows who may
    // connect before listen admits anyone. The || chain stops at the first failure, whose errno is
    // reported; a failing socket call lands here too.
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ||
        chmod(path.c_str(), 0600) != 0 || listen(listenFd_, ListenBacklog()) != 0) {
        const int code = errno;
        error = "cannot listen on " + path + ": " + ErrnoText(code);
        // Stop closes the pipe and any socket opened so far; the thread is not running yet.
        Stop();
        return code;
    }
    path_ = path;
    ownIdentity_ = ownIdentity;
    description_ = std::move(description);
    // The thread starts only after ownIdentity_ and description_ are set, since Accept reads them.
    thread_ = std::thread([this] { Run(); });
    return 0;
}

void TLinkListener::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) {
        // Joined before any descriptor closes, so the thread never polls or reads a closed or
        // reused one.
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    for (auto& [id, connection] : connections_) {
        close(connection->fd);
    }
    connections_.clear();
    // Each Request still waiting wakes at once instead of at its deadline, with no Reply result
    // recorded.
    for (auto& [serial, waiter] : waiters_) {
        waiter->done = true;
    }
    answered_.notify_all();
    for (int* fd : {&listenFd_, &wakeRead_, &wakeWrite_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    // path_ is set only after a successful Start, so a second Stop unlinks nothing.
    if (!path_.empty()) {
        unlink(path_.c_str());
        path_.clear();
    }
}

void TLinkListener::SetDescription(TProgramDescription description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

bool TLinkListener::Queue(uint32_t peer, std::shared_ptr<const std::vector<uint8_t>> frame) {
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = connections_.find(peer);
        // False for an unknown or dropped peer, or for one whose queue is too full.
        queued = found != connections_.end() && QueueLocked(peer, *found->second, std::move(frame));
    }
    // Woken outside the lock, since the loop must take mutex_ to see the new frame.
    Wake();
    return queued;
}

bool TLinkListener::Reply(uint32_t peer, uint32_t serial, int32_t result) {
    return Queue(peer, std::make_shared<const std::vector<uint8_t>>(
                           EncodeFrame(TFrameKind::Reply, 0, serial, ownIdentity_, result)));
}

std::optional<int32_t> TLinkListener::Request(uint32_t peer, TFrameKind kind, int32_t param,
                                              std::span<const uint8_t> payload, int timeoutMs) {
    // The deadline is taken before queueing, so time spent waiting for the lock counts too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Waiter waiter;
    waiter.peer = peer;
    uint32_t serial = 0;
    {
        std::unique_lock lock(mutex_);
        const auto found = connections_.find(peer);
        // A peer marked hung by an earlier time-out is refused at once. It costs no more waits
        // until a Reply from it clears the flag in Handle.
        if (found == connections_.end() || found->second->hung || found->second->dropped) {
            return std::nullopt;
        }
        serial = nextSerial_++;
        if (!QueueLocked(peer, *found->second,
                         std::make_shared<const std::vector<uint8_t>>(
                             EncodeFrame(kind, kFlagWait, serial, ownIdentity_, param, payload)))) {
            return std::nullopt;
        }
        // The Waiter lives on this stack; its pointer is erased from waiters_ under the lock
        // before returning, so Handle and Close never reach it afterwards.
        waiters_[serial] = &waiter;
    }
    Wake();
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups and against notifications meant for other
    // waiters.
    answered_.wait_until(lock, deadline, [&] { return waiter.done; });
    waiters_.erase(serial);
    // Time ran out: the peer is marked hung and logged, on its first time-out only.
    if (!waiter.done) {
        const auto found = connections_.find(peer);
        if (found != connections_.end() && !found->second->hung) {
            found->second->hung = true;
            Log("Local link: peer " + std::to_string(peer) + " did not answer within " +
                std::to_string(timeoutMs) + " ms; it is skipped until it answers");
        }
    }
    return waiter.result;
}

std::vector<TOpenPeer> TLinkListener::OpenPeers() const {
    std::vector<TOpenPeer> peers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, connection] : connections_) {
            if (!connection->dropped) {
                peers.push_back({id, connection->className});
            }
        }
    }
    std::sort(peers.begin(), peers.end(), [](const TOpenPeer& a, const TOpenPeer& b) {
        // Compared as signed 32-bit values, so an identity of 0x80000000 or above sorts before
        // small ones.
        return static_cast<int32_t>(a.Identity) < static_cast<int32_t>(b.Identity);
    });
    return peers;
}

bool TLinkListener::QueueLocked(uint32_t id, Connection& connection,
                                std::shared_ptr<const std::vector<uint8_t>> frame) {
    if (connection.dropped) {
        return false;
    }
    // The limit is checked before adding, so the queue may pass kMaxQueuedBytes by one frame; once
    // it is over, the peer is dropped instead of growing further. The caller holds mutex_.
    if (connection.outBytes > kMaxQueuedBytes) {
        // The link thread closes it at its next turn.
        connection.dropped = true;
        Log("Local link: peer " + std::to_string(id) +
            " stopped reading; its connection is closed");
        return false;
    }
    connection.outBytes += frame->size();
    connection.out.push_back(std::move(frame));
    return true;
}

void TLinkListener::Wake() {
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        // One byte is enough: if the pipe is full the write fails, but the unread bytes already
        // wake the poll.
        [[maybe_unused]] const ssize_t n = write(wakeWrite_, &byte, 1);
    }
}

void TLinkListener::Log(const std::string& text) const {
    if (events_.log) {
        events_.log(text);
    }
}

void TLinkListener::Run() {
    // An exception ends only the thread, with a log line, instead of terminating the process.
    try {
        Loop();
    } catch (const std::exception& e) {
        Log(std::string("Local link stopped: ") + e.what());
    }
}

void TLinkListener::Loop() {
    std::vector<pollfd> fds;
    std::vector<uint32_t> ids;  // the connection of fds[i + 2]
    for (;;) {
        // The set is rebuilt every turn because connections come and go: slot 0 is the wake pipe,
        // slot 1 the listening socket, and slot i + 2 the connection ids[i].
        fds.assign({{wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}});
        ids.clear();
        std::vector<uint32_t> dropped;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            for (const auto& [id, connection] : connections_) {
                if (connection->dropped) {
                    dropped.push_back(id);
                    continue;
                }
                // POLLOUT is requested only when frames are waiting, so a writable idle socket
                // does not wake the loop over and over.
                const short events = connection->out.empty() ? POLLIN : (POLLIN | POLLOUT);
                fds.push_back({connection->fd, events, 0});
                ids.push_back(id);
            }
        }
        // Closed after the lock is released, because Close takes mutex_ itself.
        for (const uint32_t id : dropped) {
            Close(id, {});
        }
        // An infinite wait: activity on some descriptor, including a Wake, or a signal ends it.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log("Local link: poll failed: " + ErrnoText(errno));
            return;
        }
        if (fds[0].revents != 0) {
            char drain[256];
            // Drained until empty so that earlier Wakes do not keep the next poll returning at
            // once.
            while (read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents != 0) {
            Accept();
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            const short revents = fds[i + 2].revents;
            if (revents == 0) {
                continue;
            }
            Connection* connection = nullptr;
            {
                std::lock_guard lock(mutex_);
                // Connections are held by unique_ptr and erased only on this thread, or by Stop
                // after the join, so the pointer stays valid for this turn.
                connection = connections_.at(ids[i]).get();
            }
            // Queued frames are written before reading; a failed write closes the connection and
            // skips its input.
            if ((revents & POLLOUT) != 0 && !Flush(*connection)) {
                Close(ids[i], {});
                continue;
            }
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadFrom(ids[i], *connection)) {
                Close(ids[i], {});
            }
        }
    }
}

void TLinkListener::Accept() {
    for (;;) {
        // The listening socket is non-blocking, so the loop takes every pending connect and stops
        // at EAGAIN.
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                Log("Local link: accept failed: " + ErrnoText(errno));
            }
            return;
        }
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        // Processes running as another user, or whose credentials cannot be read, are closed at
        // once.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
            credentials.uid != geteuid()) {
            Log("Local link: refused a connection from user id " + std::to_string(credentials.uid) +
                " (process " + std::to_string(credentials.pid) + ")");
            close(fd);
            continue;
        }
        // nextIdentity_ is touched only on this thread, so it needs no lock.
        const uint32_t id = nextIdentity_++;
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        std::lock_guard lock(mutex_);
        // The Greeting is queued first, so it is the first frame the peer reads; its Param carries
        // the new id, which TLinkClient keeps as its identity. The lock covers description_, which
        // SetDescription may change.
        const auto greeting = std::make_shared<const std::vector<uint8_t>>(
            EncodeFrame(TFrameKind::Greeting, 0, 0, ownIdentity_, static_cast<int32_t>(id),
                        EncodeGreeting(description_)));
        QueueLocked(id, *connection, greeting);
        connections_.emplace(id, std::move(connection));
    }
}

bool TLinkListener::ReadFrom(uint32_t id, Connection& connection) {
    uint8_t chunk[kReadChunk];
    // MSG_DONTWAIT means one read per readiness, never blocking the loop.
    const ssize_t got = recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    // 0 is an orderly close by the peer; Loop then closes the connection.
    if (got == 0) {
        return false;
    }
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    auto& input = connection.input;
    input.insert(input.end(), chunk, chunk + got);
    size_t used = 0;
    for (;;) {
        TFrameHeader header;
        const auto rest = std::span<const uint8_t>(input).subspan(used);
        const THeaderCheck check = DecodeHeader(rest, header);
        if (check == THeaderCheck::Malformed || check == THeaderCheck::Oversized) {
            Close(id, check == THeaderCheck::Oversized
                          ? "sent a frame larger than " + std::to_string(kMaxPayload) + " bytes"
                          : "sent a malformed frame");
            return true;  // already closed
        }
        // An incomplete frame waits in input for the next read.
        if (check == THeaderCheck::NeedMore || rest.size() < kHeaderSize + header.PayloadSize()) {
            break;
        }
        TFrame frame{
            header,
            {rest.begin() + kHeaderSize,
             rest.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + header.PayloadSize())}};
        // used counts the consumed bytes; they are erased once, after the loop.
        used += kHeaderSize + header.PayloadSize();
        if (!Handle(id, connection, std::move(frame))) {
            return true;  // already closed
        }
    }
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
}

bool TLinkListener::Handle(uint32_t id, Connection& connection, TFrame frame) {
    switch (frame.Header.Kind) {
        case TFrameKind::Hello: {
            // className is written under the lock because OpenPeers reads it from other threads;
            // it keeps at most 252 bytes.
            std::lock_guard lock(mutex_);
            connection.className.assign(
                frame.Payload.begin(),
                frame.Payload.begin() +
                    static_cast<std::ptrdiff_t>(std::min(frame.Payload.size(), kClassNameMax)));
            return true;
        }
        case TFrameKind::Command:
        case TFrameKind::Data:
        case TFrameKind::Restore:
        case TFrameKind::StatusRequest:
            // Sender is replaced by the id this listener assigned, whatever the peer wrote there;
            // onArrival runs on the link thread.
            frame.Header.Sender = id;
            if (events_.onArrival) {
                events_.onArrival(std::move(frame));
            }
            return true;
        case TFrameKind::Reply: {
            std::lock_guard lock(mutex_);
            // Any Reply clears hung, so a late answer lets Request reach this peer again.
            connection.hung = false;
            const auto found = waiters_.find(frame.Header.Serial);
            // The serial must belong to a Request sent to this same peer; a Reply to another
            // peer's request is ignored.
            if (found != waiters_.end() && found->second->peer == id) {
                found->second->result = frame.Header.Param;
                found->second->done = true;
                answered_.notify_all();
            }
            return true;
        }
        // Greeting and Status go only from program to peer, so a peer that sends them is closed.
        case TFrameKind::Greeting:
        case TFrameKind::Status:
            break;
    }
    Close(id, "sent a malformed frame");
    return false;
}

bool TLinkListener::Flush(Connection& connection) {
    // Under the lock because other threads append to out and read outBytes.
    std::lock_guard lock(mutex_);
    while (!connection.out.empty()) {
        const auto& front = *connection.out.front();
        const ssize_t sent =
            send(connection.fd, front.data() + connection.frontWritten,
                 front.size() - connection.frontWritten, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            // A full socket buffer is not an error; the rest goes out at the next POLLOUT.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        connection.frontWritten += static_cast<size_t>(sent);
        // On a partial send, frontWritten keeps the position so the next Flush resumes mid-frame.
        if (connection.frontWritten < front.size()) {
            return true;
        }
        // outBytes drops only once a frame has been fully sent.
        connection.outBytes -= front.size();
        connection.frontWritten = 0;
        connection.out.pop_front();
    }
    return true;
}

void TLinkListener::Close(uint32_t id, const std::string& reason) {
    if (!reason.empty()) {
        // Logged before taking the lock; Log uses only events_.
        Log("Local link: peer " + std::to_string(id) + " " + reason + "; its connection is closed");
    }
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) {
        return;
    }
    close(found->second->fd);
    connections_.erase(found);
    // Requests waiting on this peer wake now instead of at their deadlines.
    for (auto& [serial, waiter] : waiters_) {
        if (waiter->peer == id) {
            waiter->done = true;
        }
    }
    answered_.notify_all();
}

}  // namespace brivanta::link
