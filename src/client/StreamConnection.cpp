#include "client/StreamConnection.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace brivanta::client {

namespace {

// Starts the TCP handshake on a new socket that is non-blocking from its
// creation and stays so: 0 when connected at once, EINPROGRESS while the
// handshake runs, else the error.
int StartConnect(uint32_t address, uint16_t port, common::TcpSocket& socket) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return errno;
    }
    socket = common::TcpSocket(fd);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = address;
    remote.sin_port = htons(port);
    return connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0 ? 0 : errno;
}

// How the handshake stands, without waiting: EINPROGRESS, 0 or the error.
int FinishConnect(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, 0);
    if (ready < 0) {
        return errno == EINTR ? EINPROGRESS : errno;
    }
    if (ready == 0) {
        return EINPROGRESS;
    }
    int failure = 0;
    socklen_t length = sizeof(failure);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) < 0) {
        return errno;
    }
    return failure;
}

}  // namespace

void TStreamConnection::Start(const std::string& host, uint16_t port) {
    Close();
    port_ = port;
    lookup_.Start(host);
    lookingUp_ = true;
}

TStreamConnection::Progress TStreamConnection::PollConnect(int& error) {
    if (connected_) {
        return Progress::Connected;
    }
    if (lookingUp_) {
        const auto outcome = lookup_.Result();
        if (!outcome) {
            return Progress::Pending;
        }
        lookingUp_ = false;
        if (!outcome->found) {
            error = common::kUnknownHost;
            return Progress::Failed;
        }
        error = StartConnect(outcome->address, port_, socket_);
        if (error == EINPROGRESS) {
            error = FinishConnect(socket_.Fd());  // a near peer answers at once
        }
    } else if (socket_.IsOpen()) {
        error = FinishConnect(socket_.Fd());
    } else {
        error = EBADF;
    }
    if (error == EINPROGRESS) {
        return Progress::Pending;
    }
    if (error != 0) {
        socket_.Close();
        return Progress::Failed;
    }
    connected_ = true;
    return Progress::Connected;
}

void TStreamConnection::Close() {
    lookingUp_ = false;
    connected_ = false;
    socket_.Close();
    received_.clear();
    readFrom_ = 0;
}

int TStreamConnection::Fill() {
    constexpr size_t kChunk = 64 * 1024;
    while (received_.size() - readFrom_ < kMaxReceived) {
        const size_t kept = received_.size();
        received_.resize(kept + kChunk);
        size_t got = 0;
        const int rc = socket_.ReadAvailable(received_.data() + kept, kChunk, got);
        received_.resize(kept + got);
        if (rc != 0) {
            return rc;
        }
        if (got == 0) {
            break;
        }
    }
    return 0;
}

protocol::ByteView TStreamConnection::Received() const {
    return protocol::ByteView(received_).subspan(readFrom_);
}

void TStreamConnection::Consume(size_t size) {
    readFrom_ += size;
    if (readFrom_ == received_.size()) {
        received_.clear();
        readFrom_ = 0;
    } else if (readFrom_ > kMaxReceived / 2) {
        received_.erase(received_.begin(),
                        received_.begin() + static_cast<std::ptrdiff_t>(readFrom_));
        readFrom_ = 0;
    }
}

}  // namespace brivanta::client
