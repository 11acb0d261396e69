/*
 * Moves a connection's bytes through the TLS session when one is set, else straight through the
 * non-blocking socket, retrying calls that a signal cut short.
 */
#include "common/ByteChannel.h"

#include <sys/socket.h>

#include <cerrno>

namespace brivanta::common {

ssize_t TByteChannel::Send(const iovec* parts, size_t count) {
    if (tls_) {
        return tls_->Send(parts, count);
    }
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = count;
    for (;;) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE;
        // MSG_DONTWAIT keeps the call from blocking.
        const ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0 || errno != EINTR) {
            return sent;
        }
    }
}

bool TByteChannel::SendNow(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < size) {
        const iovec part{const_cast<uint8_t*>(bytes + sent), size - sent};
        const ssize_t n = Send(&part, 1);
        // Both 0 and -1 give up, EAGAIN included: a fresh connection is expected to take these
        // bytes at once.
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return Flush();
}

int TByteChannel::Receive(void* data, size_t size, size_t& got) {
    got = 0;
    if (tls_) {
        return tls_->Receive(data, size, got);
    }
    for (;;) {
        const ssize_t n = recv(fd_, data, size, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return 0;
        }
        if (n == 0) {
            // recv gives 0 at the peer's orderly close, which is reported as ECONNRESET. It also
            // gives 0 when asked for no bytes, and that is no error.
            return size == 0 ? 0 : ECONNRESET;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

}  // namespace brivanta::common
