/*
 * Connects a control program to one running program over a Unix stream socket and exchanges
 * length-prefixed frames with it, all on the calling thread. Connect opens the socket, retrying
 * briefly while the program refuses for a moment, and then reads until the Greeting arrives. Every
 * later call writes its frame with Write and, when it expects an answer, reads through ReadUntil,
 * ReadSome and TakeFrames, which hand each complete frame to Dispatch. Dispatch files Replies and
 * Status frames by serial in replies_ and statuses_, where the waiting call picks them up. It
 * passes arriving Command and Data frames to the handler or to the arrivals_ queue.
 */
#include "link/LinkClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace brivanta::link {

namespace {

// Each connection's send time-out; ConnectOnce turns it into whole seconds, so 5000 gives a limit
// of 5 s and 0 µs.
constexpr int kWriteTimeoutMs = 5000;
// Retry window and pause for ConnectRetrying: about 2 s of tries 10 ms apart, up to roughly 200
// connect attempts.
constexpr auto kConnectRetryFor = std::chrono::seconds(2);
constexpr auto kConnectRetryPause = std::chrono::milliseconds(10);

// A program refuses for a moment while its backlog is full (a burst of
// connects) or while it starts (its socket is there but not listening yet).
bool RefusedForAMoment(int code, const std::string& path) {
    // EAGAIN is always retried. ECONNREFUSED is retried only while the path still exists, so a
    // missing socket file fails at once. A file left by a program that is gone is retried for the
    // full window before Connect reports ECONNREFUSED.
    return code == EAGAIN || (code == ECONNREFUSED && access(path.c_str(), F_OK) == 0);
}

// A connected socket in fd, or the errno value of the failure.
int ConnectOnce(const sockaddr_un& address, int& fd) {
    // A fresh socket on every try: on failure the socket is closed and fd set to -1, so a failed
    // attempt leaves nothing open.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    // A program that stops reading must not hold a writer for ever; this also
    // bounds the wait for room in a full backlog.
    timeval limit{kWriteTimeoutMs / 1000, 0};
    // The result is ignored; if the option cannot be set, sends simply have no time limit.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // errno is saved before close can overwrite it.
        const int code = errno;
        close(fd);
        fd = -1;
        return code;
    }
    return 0;
}

// ConnectOnce, tried again while the program refuses for a moment.
int ConnectRetrying(const sockaddr_un& address, const std::string& path, int& fd) {
    // The deadline is fixed before the first try, so the window counts from the first connect, not
    // from each retry.
    const auto retryUntil = std::chrono::steady_clock::now() + kConnectRetryFor;
    int code = ConnectOnce(address, fd);
    while (code != 0 && RefusedForAMoment(code, path) &&
           std::chrono::steady_clock::now() < retryUntil) {
        std::this_thread::sleep_for(kConnectRetryPause);
        code = ConnectOnce(address, fd);
    }
    return code;
}

}  // namespace

int TLinkClient::Connect(const std::string& path, int timeoutMs) {
    // Closing first means a reused object starts with no socket, no buffered input and cleared
    // greeting flags.
    Close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path of exactly sizeof(sun_path) bytes is
    // refused; the memcpy below copies that NUL too.
    if (path.size() >= sizeof(address.sun_path)) {
        return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (const int code = ConnectRetrying(address, path, fd_); code != 0) {
        return code;
    }
    if (!ReadUntil(timeoutMs, [this] { return greeted_ || badGreeting_; })) {
        // ReadSome closes the socket when the program hangs up or sends something that is no
        // frame. A still-open socket therefore means the time ran out, and a closed one means the
        // connection ended.
        const int code = IsOpen() ? ETIMEDOUT : ECONNRESET;
        Close();
        return code;
    }
    // A greeting with another magic or version, or of the wrong length, sets badGreeting_ in
    // Dispatch.
    if (badGreeting_) {
        Close();
        return EPROTO;
    }
    return 0;
}

void TLinkClient::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    input_.clear();
    greeted_ = false;
    badGreeting_ = false;
}

int TLinkClient::Announce(const std::string& className) {
    // At most kClassNameMax (252) bytes are sent; a 300-byte name goes out as its first 252 bytes.
    const auto name = std::span(reinterpret_cast<const uint8_t*>(className.data()),
                                std::min(className.size(), kClassNameMax));
    return Write(EncodeFrame(TFrameKind::Hello, 0, 0, identity_, 0, name));
}

int TLinkClient::Join() {
    // Join and Leave are Command frames without the wait flag, under serial 0. The Param is Code
    // 32767 with Value 0 for join or 1 for leave, e.g. MakeParam(32767, 1) = 32767 × 65536 + 1 =
    // 2147418113.
    return Write(
        EncodeFrame(TFrameKind::Command, 0, 0, identity_, MakeParam(LINK_CONTROL, LINK_JOIN)));
}

int TLinkClient::Leave() {
    return Write(
        EncodeFrame(TFrameKind::Command, 0, 0, identity_, MakeParam(LINK_CONTROL, kLinkLeave)));
}

int TLinkClient::AskToShowWindow() {
    return Write(EncodeFrame(TFrameKind::Restore, 0, 0, identity_, 0));
}

std::optional<int32_t> TLinkClient::SendCommand(int32_t code, int32_t value, bool wait,
                                                int timeoutMs) {
    // A serial is taken even without wait, so serials stay distinct among this object's requests.
    const uint32_t serial = nextSerial_++;
    if (Write(EncodeFrame(TFrameKind::Command, wait ? kFlagWait : 0, serial, identity_,
                          MakeParam(code, value))) != 0) {
        return std::nullopt;
    }
    // Without wait no Reply is read; 0 only means the frame was written.
    if (!wait) {
        return 0;
    }
    // Other frames read meanwhile are still dispatched, so arrivals and other replies are kept or
    // answered while this call waits.
    if (!ReadUntil(timeoutMs, [&] { return replies_.contains(serial); })) {
        return std::nullopt;
    }
    // extract removes the entry, so each reply is returned once.
    return replies_.extract(serial).mapped();
}

std::optional<int32_t> TLinkClient::SendData(int32_t code, int32_t value,
                                             std::span<const uint8_t> bytes, int timeoutMs) {
    const uint32_t serial = nextSerial_++;
    // Data always sets kFlagWait, so the program answers every block.
    if (Write(EncodeFrame(TFrameKind::Data, kFlagWait, serial, identity_, MakeParam(code, value),
                          bytes)) != 0) {
        return std::nullopt;
    }
    if (!ReadUntil(timeoutMs, [&] { return replies_.contains(serial); })) {
        return std::nullopt;
    }
    return replies_.extract(serial).mapped();
}

std::optional<std::string> TLinkClient::RequestStatus(int timeoutMs) {
    const uint32_t serial = nextSerial_++;
    if (Write(EncodeFrame(TFrameKind::StatusRequest, 0, serial, identity_, 0)) != 0) {
        return std::nullopt;
    }
    if (!ReadUntil(timeoutMs, [&] { return statuses_.contains(serial); })) {
        return std::nullopt;
    }
    return statuses_.extract(serial).mapped();
}

std::optional<TLinkArrival> TLinkClient::NextArrival(int timeoutMs) {
    // Arrivals are queued only while no handler is set; with a handler set, this waits until the
    // time-out or the end of the connection.
    if (!ReadUntil(timeoutMs, [this] { return !arrivals_.empty(); })) {
        return std::nullopt;
    }
    TLinkArrival arrival = std::move(arrivals_.front());
    arrivals_.pop_front();
    return arrival;
}

int TLinkClient::Write(const std::vector<uint8_t>& frame) {
    if (fd_ < 0) {
        return EBADF;
    }
    size_t written = 0;
    // A stream socket may accept only part of the frame; the loop resumes after the bytes already
    // sent.
    while (written < frame.size()) {
        const ssize_t sent =
            send(fd_, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        written += static_cast<size_t>(sent);
    }
    return 0;
}

bool TLinkClient::ReadUntil(int timeoutMs, const std::function<bool()>& done) {
    // One deadline covers the whole wait, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done() && fd_ >= 0) {
        // Rounded up so that, say, 0.4 ms left becomes a 1 ms poll instead of ending the wait
        // early with 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) {
            break;
        }
    }
    // done() is checked again so that a frame which arrived in the last read still counts, even if
    // the socket closed afterwards.
    return done();
}

// False when nothing came in time or the connection ended.
bool TLinkClient::ReadSome(int waitMs) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = poll(&entry, 1, waitMs);
    // A signal during poll counts as progress; ReadUntil recomputes the time left and polls again.
    if (ready < 0 && errno == EINTR) {
        return true;
    }
    if (ready <= 0) {
        return false;
    }
    // Up to 64 KiB per read; TakeFrames splits it into frames and keeps any incomplete tail in
    // input_.
    uint8_t chunk[64 * 1024];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    // 0 means the program closed its end; any error other than EINTR ends the connection too.
    if (got <= 0) {
        if (got < 0 && errno == EINTR) {
            return true;
        }
        Close();
        return false;
    }
    input_.insert(input_.end(), chunk, chunk + got);
    if (!TakeFrames()) {
        Close();
        return false;
    }
    return true;
}

// False when the program sent something that is no frame.
bool TLinkClient::TakeFrames() {
    // used counts the bytes of the frames taken so far; they are erased in one step after the loop
    // instead of once per frame.
    size_t used = 0;
    for (;;) {
        TFrameHeader header;
        const auto rest = std::span<const uint8_t>(input_).subspan(used);
        const THeaderCheck check = DecodeHeader(rest, header);
        if (check == THeaderCheck::Malformed || check == THeaderCheck::Oversized) {
            return false;
        }
        // Stops at an incomplete header or payload; the rest waits in input_ for the next read.
        if (check == THeaderCheck::NeedMore || rest.size() < kHeaderSize + header.PayloadSize()) {
            break;
        }
        const auto end =
            rest.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + header.PayloadSize());
        // The payload is copied out of input_, so the frame stays valid after the erase below.
        Dispatch(TFrame{header, {rest.begin() + kHeaderSize, end}});
        used += kHeaderSize + header.PayloadSize();
    }
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
}

void TLinkClient::Dispatch(TFrame frame) {
    const TFrameHeader& header = frame.Header;
    switch (header.Kind) {
        case TFrameKind::Greeting:
            // The Greeting's Param carries the identity the program assigned to this connection,
            // which later frames send as Sender.
            if (const auto description = DecodeGreeting(frame.Payload)) {
                description_ = *description;
                identity_ = static_cast<uint32_t>(header.Param);
                programIdentity_ = header.Sender;
                greeted_ = true;
            } else {
                badGreeting_ = true;
            }
            return;
        case TFrameKind::Reply:
            // Filed by serial for the SendCommand or SendData call that waits on it.
            replies_[header.Serial] = header.Param;
            return;
        case TFrameKind::Status:
            statuses_[header.Serial].assign(frame.Payload.begin(), frame.Payload.end());
            return;
        case TFrameKind::Command:
        case TFrameKind::Data: {
            // The payload is moved into the arrival, so frame.Payload is empty afterwards.
            TLinkArrival arrival{header.Kind, header.Sender, header.Param, header.Wait(),
                                 std::move(frame.Payload)};
            int32_t result = 0;
            if (handler_) {
                result = handler_(arrival);
            } else {
                arrivals_.push_back(std::move(arrival));
            }
            // A waiting program gets a Reply under its own serial: the handler's result, or 0 when
            // the arrival was queued.
            if (header.Wait()) {
                Write(EncodeFrame(TFrameKind::Reply, 0, header.Serial, identity_, result));
            }
            return;
        }
        // Kinds that only a peer sends to a program are ignored here.
        case TFrameKind::Hello:
        case TFrameKind::Restore:
        case TFrameKind::StatusRequest:
            return;
    }
}

}  // namespace brivanta::link
