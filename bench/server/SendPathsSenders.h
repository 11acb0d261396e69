#pragma once

// The stream and the write methods of bench_send_paths: a ring of the last
// blocks of a 128 kbit/s stream, the listeners' positions in it, and the
// senders that write a round of it to every listener (writev, MSG_ZEROCOPY,
// io_uring). The sender thread only.

#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace brivanta::bench {

constexpr size_t kHeaderBytes = 12;
constexpr size_t kPayloadBytes = 420;
constexpr size_t kBlockBytes = kHeaderBytes + kPayloadBytes;
constexpr auto kBlockInterval = std::chrono::milliseconds(26);
// Blocks kept for listeners behind: about 6.6 s of stream. A zerocopy send
// reads its block until the completion, which comes well within that.
constexpr size_t kRingBlocks = 256;
// Blocks gathered into one write at most, as the server does.
constexpr size_t kMaxBlocksPerWrite = 32;
constexpr size_t kMaxIovecs = 2 * kMaxBlocksPerWrite;
// The server's send buffer: 4 s of a 16 000-byte/s stream (at least 32 KiB).
constexpr int kServerSendBuffer = 64000;

// --- The stream ---------------------------------------------------------------

// The last kRingBlocks blocks of the stream, numbered from 0; a listener's
// position is a byte offset into the endless stream of blocks.
class StreamRing {
  public:
    StreamRing() : headers_(kRingBlocks), payloads_(kRingBlocks) {}

    void Produce() {
        const size_t slot = produced_ % kRingBlocks;
        std::memcpy(headers_[slot].data(), &produced_, sizeof produced_);
        payloads_[slot].fill(static_cast<uint8_t>(produced_));
        ++produced_;
    }

    uint64_t EndOffset() const { return produced_ * kBlockBytes; }
    uint64_t OldestOffset() const {
        return produced_ > kRingBlocks ? (produced_ - kRingBlocks) * kBlockBytes : 0;
    }

    // The pieces from `from` to the end, header and payload of each block,
    // kMaxBlocksPerWrite blocks at most. Returns the number of iovecs.
    size_t Gather(uint64_t from, iovec* iov, size_t& bytes) const {
        size_t count = 0;
        bytes = 0;
        for (uint64_t block = from / kBlockBytes; block < produced_ && count + 2 <= kMaxIovecs;
             ++block) {
            const size_t slot = block % kRingBlocks;
            const size_t skip = block == from / kBlockBytes ? from % kBlockBytes : 0;
            if (skip < kHeaderBytes) {
                iov[count++] = {const_cast<uint8_t*>(headers_[slot].data()) + skip,
                                kHeaderBytes - skip};
            }
            const size_t payloadSkip = skip > kHeaderBytes ? skip - kHeaderBytes : 0;
            iov[count++] = {const_cast<uint8_t*>(payloads_[slot].data()) + payloadSkip,
                            kPayloadBytes - payloadSkip};
            bytes += kBlockBytes - skip;
        }
        return count;
    }

  private:
    uint64_t produced_ = 0;
    std::vector<std::array<uint8_t, kHeaderBytes>> headers_;
    std::vector<std::array<uint8_t, kPayloadBytes>> payloads_;
};

// One listener as the sender sees it.
struct Connection {
    int fd = -1;
    uint64_t sent = 0;      // bytes of the stream written
    bool inFlight = false;  // io_uring: a send submitted, its completion not reaped
};

// What the writes of one case returned.
struct Counters {
    uint64_t writes = 0;   // write calls, or io_uring sends
    uint64_t submits = 0;  // io_uring_submit calls
    uint64_t full = 0;     // EAGAIN: the socket was full
    uint64_t partial = 0;  // fewer bytes went out than asked
    uint64_t lagged = 0;   // a listener fell behind the ring and skipped ahead
    uint64_t errors = 0;   // any other failure
    int lastErrno = 0;
    uint64_t zcSends = 0;   // zerocopy sends whose completion was reaped
    uint64_t zcCopied = 0;  // ... of which the kernel reported a copy
    uint64_t errqueueReads = 0;

    void Failed(int error) {
        if (error == EAGAIN || error == EWOULDBLOCK) {
            ++full;
        } else {
            ++errors;
            lastErrno = error;
        }
    }
    void Wrote(Connection& connection, size_t result, size_t asked) {
        connection.sent += result;
        if (result < asked) {
            ++partial;
        }
    }
};

// --- Write methods ------------------------------------------------------------

struct Method {
    std::string name;
    int sendBuffer = kServerSendBuffer;
    bool noDelay = true;
    bool zerocopy = false;  // SO_ZEROCOPY on the sockets
};

// Writes one round: every listener gets what is due. Runs on the sender thread.
class Sender {
  public:
    virtual ~Sender() = default;
    virtual void WriteRound(std::vector<Connection>& connections, const StreamRing& ring,
                            Counters& counters) = 0;
    // epoll reported EPOLLERR or EPOLLHUP on the connection's socket.
    // Returns whether to keep watching the socket.
    virtual bool SocketError(Connection& connection, Counters& counters);
    // Between rounds: completions that came since.
    virtual void Reap(std::vector<Connection>&, Counters&) {}
};
// The methods this build can run, the uring ones only with liburing.
std::vector<Method> KnownMethods();
// nullptr with a message when the method cannot run here.
std::unique_ptr<Sender> MakeSender(const Method& method, size_t connectionCount);

}  // namespace brivanta::bench
