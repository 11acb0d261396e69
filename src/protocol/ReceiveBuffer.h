#pragma once

#include <cstddef>

#include "common/ByteChannel.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::protocol {

// The bytes a peer has sent over a non-blocking socket (plain or TLS), kept from their
// arrival until the reader has used them: the client's stream connection
// and the relay's connection to its origin read through one of these. At
// most kMaxUnread bytes are kept unread; beyond that the peer waits (TCP
// flow control), and one Fill never holds up its loop for longer than that
// takes.
//
// Threads: the owner's only.
class TReceiveBuffer {
  public:
    static constexpr size_t kMaxUnread = 1 << 20;

    // Reads what has arrived: 0, or the error once the connection has ended
    // (ECONNRESET when the peer closed it). What came before the end stays
    // readable.
    int Fill(common::TByteChannel& channel);
    ByteView Unread() const { return ByteView(bytes_).subspan(readFrom_); }
    // The reader has used the first `size` bytes of Unread().
    void Consume(size_t size);
    void Clear();

  private:
    Bytes bytes_;
    size_t readFrom_ = 0;  // bytes of bytes_ already used
};

}  // namespace brivanta::protocol
