#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/TlsContext.h"

struct ssl_st;
struct x509_store_ctx_st;

namespace brivanta::common {

// One TLS 1.3 connection over a non-blocking socket that the caller owns
// and watches. Records go straight to the socket; what the socket does not
// take at once is kept (at most about one record while the socket is full)
// and goes first at the next write, so a write once accepted is never taken
// back and its caller's accounting stays in plaintext bytes.
//
// Threads: one owner thread at a time (the one that watches the socket).
class TTlsSession {
  public:
    enum class Progress { kDone, kPending, kFailed };

    ~TTlsSession();
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    // The server's end of a connection accepted on fd. Never nullptr: a
    // session that cannot be made (out of memory) fails its handshake, and
    // FailureText() says so.
    static std::unique_ptr<TTlsSession> Accept(std::shared_ptr<const TTlsContext> context, int fd);
    // The client's end, as Accept: serverName (a name or an address literal)
    // is checked against the certificate when the context trusts by CA.
    static std::unique_ptr<TTlsSession> Connect(std::shared_ptr<const TTlsContext> context, int fd,
                                                const std::string& serverName);

    // Takes the handshake as far as it goes without waiting. kPending: call
    // again when the socket is readable (or writable, WantsWrite()).
    // kFailed: FailureText() says why; the connection is of no further use.
    Progress Handshake();
    bool Established() const { return established_; }
    // Why the handshake or a later read or write failed.
    const std::string& FailureText() const { return failure_; }

    // The parts' bytes, up to one record (16 KiB), as one TLS record: the
    // plaintext bytes accepted, or -1 with errno EAGAIN (earlier records are
    // still waiting for the socket) or the connection's error.
    ssize_t Send(const iovec* parts, size_t count);
    // Sends what earlier records left over; true when nothing is left, else
    // false with errno EAGAIN (the socket is full) or the connection's error.
    bool Flush();
    // Record bytes accepted but not yet taken by the socket.
    size_t PendingBytes() const { return pending_.size() - pendingFrom_; }
    bool WantsWrite() const { return PendingBytes() > 0; }
    // As TTcpSocket::ReadAvailable: 0 and the plaintext count (0 when nothing
    // has come), ECONNRESET when the peer closed, another errno value
    // (EPROTO for a TLS fault) when the connection failed.
    int Receive(void* data, size_t size, size_t& got);
    // Says the end to the peer (close_notify), without waiting.
    void Shutdown();

    // The peer's certificate's fingerprint, once the handshake is done; all
    // zeros when it sent none.
    TlsFingerprint PeerFingerprint() const;

    // The socket side, for the record layer's callbacks.
    int TransportWrite(const char* data, int size);
    int TransportRead(char* data, int size, bool& wouldBlock);

  private:
    TTlsSession(std::shared_ptr<const TTlsContext> context, int fd);
    static int VerifyCertificate(int chainValid, x509_store_ctx_st* store);
    int ErrorFromResult(int result, const std::string& during);

    std::shared_ptr<const TTlsContext> context_;  // outlives ssl_
    ssl_st* ssl_;                                 // nullptr when the session could not be made
    int fd_;
    bool established_ = false;
    int transportError_ = 0;  // the socket's errno after a failed send or recv
    std::vector<uint8_t> pending_;
    size_t pendingFrom_ = 0;
    std::string failure_;
};

}  // namespace brivanta::common
