#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>

#include "common/TlsSession.h"

namespace brivanta::common {

// A connection's bytes over a non-blocking socket: the socket's own, or a
// TLS session's plaintext over it. The ports and the client write and read
// through this, so that the protocol code is the same in both modes.
//
// Threads: the thread that owns the socket.
class TByteChannel {
  public:
    TByteChannel() = default;
    explicit TByteChannel(int fd) : fd_(fd) {}

    void SetTls(std::unique_ptr<TTlsSession> tls) { tls_ = std::move(tls); }
    TTlsSession* Tls() const { return tls_.get(); }

    // As sendmsg without waiting: the bytes accepted, or -1 with errno
    // (EAGAIN when the socket is full).
    ssize_t Send(const iovec* parts, size_t count);
    // A few hundred bytes on a fresh connection: all of them out at once,
    // or false.
    bool SendNow(const void* data, size_t size);
    // As TTcpSocket::ReadAvailable.
    int Receive(void* data, size_t size, size_t& got);
    // Sends what earlier writes left waiting (TLS only); true when nothing
    // is, else false with errno (EAGAIN: the socket is full).
    bool Flush() { return !tls_ || tls_->Flush(); }
    // Bytes accepted but still waiting for the socket (TLS only).
    size_t PendingBytes() const { return tls_ ? tls_->PendingBytes() : 0; }

  private:
    int fd_ = -1;
    std::unique_ptr<TTlsSession> tls_;
};

}  // namespace brivanta::common
