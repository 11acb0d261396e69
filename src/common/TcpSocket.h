#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "common/NetAddress.h"

namespace brivanta::common {

// The result of Connect for a host that is neither an address nor a known name.
inline constexpr int kUnknownHost = -1;

// A blocking TCP socket (IPv4 or IPv6) with a connect time-out and a read
// time-out.
// Operations return 0 or an errno value: ETIMEDOUT when a time-out ran out,
// ECONNRESET when the peer closed the connection, EBADF when not open.
// One thread owns the socket; only Shutdown() may be called from another
// thread while the owner is blocked in it (it wakes the owner with an error).
class TTcpSocket {
  public:
    TTcpSocket() = default;
    explicit TTcpSocket(int fd);  // takes ownership of a connected descriptor
    ~TTcpSocket();
    TTcpSocket(TTcpSocket&& other) noexcept;
    TTcpSocket& operator=(TTcpSocket&& other) noexcept;
    TTcpSocket(const TTcpSocket&) = delete;
    TTcpSocket& operator=(const TTcpSocket&) = delete;

    // Connects to host (an address literal or a name; each of its addresses
    // in turn) within timeoutMs in all (0 = the system's own limit). A
    // non-empty localAddress binds the local end first, e.g. to one of the
    // 127.x.y.z loopback addresses. The read time-out stays as it was set.
    int Connect(const std::string& host, uint16_t port, int timeoutMs,
                const std::string& localAddress = {});

    // A connect that does not wait, on a new socket that is non-blocking from
    // its creation and stays so (reads and writes then never wait either):
    // `local`, when given, binds the local end first. 0 when connected at
    // once, EINPROGRESS while the handshake runs, else the error.
    // FinishConnect then tells, without waiting, EINPROGRESS, 0 (connected)
    // or the error. TConnectAttempt walks a host's addresses with these.
    int StartConnect(const TNetEndpoint& remote, const std::optional<TNetAddress>& local = {});
    int FinishConnect();

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // Bounds each ReadExactly call; 0 = wait as long as it takes.
    void SetReadTimeout(int ms) { readTimeoutMs_ = ms; }
    int ReadTimeout() const { return readTimeoutMs_; }

    int ReadExactly(void* data, size_t size);
    // Takes what has arrived, up to `size` bytes, without waiting: 0 and the
    // count (0 when nothing has come), ECONNRESET at the end of the stream.
    int ReadAvailable(void* data, size_t size, size_t& got);
    int WriteAll(const void* data, size_t size);
    // Writes the parts back to back in one system call where the kernel allows.
    int WriteParts(std::initializer_list<std::span<const uint8_t>> parts);

    // Bounds how long a peer that stops reading or vanishes can hold up this
    // side: a write that makes no progress for ms fails (EAGAIN), data left
    // unacknowledged for ms resets the connection, and an idle connection is
    // probed with keep-alives. 0 or an errno value.
    int SetDeadPeerTimeout(int ms);

    // Ends the sending side after what was written, then reads and drops what
    // the peer still sends until it closes or lingerMs runs out. Closing with
    // unread input would answer the peer with a reset, which may destroy data
    // it has not read yet. 0 when the peer closed, else an errno value.
    int FinishSending(int lingerMs);

    // True when the peer has closed or reset the connection (does not block).
    bool PeerClosed() const;

    // Ends both directions; blocked reads and writes on other threads return.
    void Shutdown();
    void Close();

    // The peer's address and port; nothing when the socket has none.
    std::optional<TNetEndpoint> PeerEndpoint() const;
    uint16_t LocalPort() const;

  private:
    int fd_ = -1;
    int readTimeoutMs_ = 0;
};

// Whether the peer took bytes from the socket's send queue since the last
// look (lastUnsent, updated): the bytes not yet sent or not yet acknowledged
// (SIOCOUTQ) went down. A full socket is reported writable only once much of
// its queue is free, so a slow reader would otherwise look stalled between
// those reports.
bool TookQueuedBytes(int fd, int& lastUnsent);

// The system's text for an error code of TTcpSocket ("Unknown host" for
// kUnknownHost).
std::string SocketErrorText(int code);

// Why a port could not listen, naming where: "Cannot listen on
// 0.0.0.0:2102: Address already in use" (an IPv6 address in brackets).
std::string ListenFailureText(const std::string& bindAddress, uint16_t port, int code);

// Reads one line that ends at LF (a CR before it is dropped) within timeoutMs
// in all; 0 or an errno value (EMSGSIZE for a line longer than maxBytes).
int ReadLine(TTcpSocket& socket, std::string& line, int timeoutMs, size_t maxBytes);

// A listening socket on bindAddress:port (port 0: any free one), with
// SO_REUSEADDR; `nonBlocking` for an event loop. The IPv4 any-address
// "0.0.0.0" listens on both families (IPv6 "::" taking IPv4 peers as mapped
// addresses), or on IPv4 alone on a system without IPv6; another IPv4
// address listens on IPv4 only, an IPv6 address (brackets allowed) on IPv6
// only. 0 and the socket with the port it listens on, or an errno value
// (EINVAL for text that is no address).
int OpenListener(const std::string& bindAddress, uint16_t port, bool nonBlocking, int& fd,
                 uint16_t& localPort);

}  // namespace brivanta::common
